#pragma once
// A straightforward archive search, step by step as the search is described: every line of
// every file of the period is read through a 1024-byte text-mode line buffer, parsed and
// verified before its number is compared, with events dispatched after every line. Used only
// to check the real search against it and to measure what it saves.
#include <cstdint>
#include <string>
#include <vector>

#include "records/search_manager.h"

struct ReferenceOptions {
    // Parse the public key afresh before every line, as a verification that keeps no key does.
    std::string rereadPublicKeyPem;
    bool pumpEachLine = true;
    size_t maxFiles = SIZE_MAX; // stop after this many files of the period (for timing a subset)
};

struct ReferenceCounters {
    int64_t files = 0;
    int64_t lines = 0; // lines given to the matcher
};

// Runs the search with the parameters into *results and the box; false when the folder cannot
// be listed.
bool ReferenceSearch(const CSearchParams& params, SearchOutput* output, std::vector<CSearchResult>* results,
                     const ReferenceOptions& options = {}, ReferenceCounters* counters = nullptr);
