/*
 * Turns speed indexes into baud rates by table lookup.
 */
#include "link/baud_rates.h"

const int g_baudRates[kBaudRateCount] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

int BaudRateAt(int speedIndex)
{
    // Unchecked, index 10 would read past the table.
    if (speedIndex < 0 || speedIndex >= kBaudRateCount)
        speedIndex = kDefaultSpeedIndex;
    return g_baudRates[speedIndex];
}
