#pragma once
// The denominations the scanner reports, "100" to "5000", and their serial-number lengths.
#include <string>

constexpr int kDenominationCount = 6;
extern const char* const g_denominations[kDenominationCount]; // "100", "200", "500", "1000", "2000", "5000"

// Writes the table index (0..5) of an exact denomination text and returns true; false and
// *index unchanged otherwise.
bool GetDenominationIndex(std::string denomination, int* index);
// 9 for 200 and 2000, 7 for the others; defined for indices 0..5.
int GetSerialNumberLength(int index);
