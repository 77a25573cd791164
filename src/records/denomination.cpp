/*
 * Looks up a denomination text by exact comparison and derives the serial-number length from its
 * position, so the table's order must not change.
 */
#include "records/denomination.h"

const char* const g_denominations[kDenominationCount] = {"100", "200", "500", "1000", "2000", "5000"};

bool GetDenominationIndex(std::string denomination, int* index)
{
    for (int i = 0; i < kDenominationCount; ++i) {
        if (denomination == g_denominations[i]) {
            *index = i;
            return true;
        }
    }
    return false;
}

int GetSerialNumberLength(int index)
{
    return (index == 1 || index == 4) ? 9 : 7;
}
