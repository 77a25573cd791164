// Runs discovery (FindDevices) the number of times given on its command line and prints how
// many scanners each run kept, one line each: the discovery cost test counts the files this
// process opens under strace, in the device tree it inherits from the test (umockdev).
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/device_search.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the port's removal watch reads its monitor through Qt
    const int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < runs; ++i) {
        std::vector<PortEntry> ports;
        FindDevices(&ports);
        std::printf("%zu\n", ports.size());
    }
    return 0;
}
