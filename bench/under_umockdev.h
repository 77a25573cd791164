#pragma once
// For benchmarks that run in a mocked device tree: the process starts itself again under
// umockdev-wrapper when it was started without it, so that it can be run as it is.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Returns only when the process runs under umockdev; otherwise it is replaced by the same
// command under umockdev-wrapper, or ends when that cannot be started.
inline void EnsureUnderUmockdev(int argc, char** argv)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && std::string(preload).find("umockdev") != std::string::npos)
        return;
    std::vector<char*> args {const_cast<char*>("umockdev-wrapper")};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("umockdev-wrapper", args.data());
    std::fprintf(stderr, "umockdev-wrapper is needed to run this benchmark\n");
    std::exit(1);
}
