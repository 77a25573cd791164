#pragma once
// The infrared pattern archive: reference pictures for each denomination, year, side and
// orientation, the blank picture and the logo, read once at start-up from a
// password-protected ZIP file of the program's configuration into g_irPatterns.
#include <filesystem>
#include <string>
#include <vector>

#include "link/basic_device.h"

// One entry of the table; a plain value, copies are deep.
struct IrPattern {
    std::vector<BYTE> picture;  // the entry's whole content, still encoded (JPEG, PNG or BMP)
    std::string denomination;   // "100" ... "5000" from the entry name
    std::string year;           // four digits from the entry name
    int side = 'F';             // 'F' front or 'B' back
    int orientation = 'S';      // 'S' straight or 'R' rotated
    bool blank = false;
    bool checkMark = false;
    bool logo = false;
};

// In archive order; equal keys may coexist and every lookup takes the first.
extern std::vector<IrPattern> g_irPatterns;

// File names in the layout's configuration folders (beside a portable executable).
inline constexpr const char* kPatternArchiveName = "ir-patterns.dat";
inline constexpr const char* kPatternPasswordName = "ir-patterns.pwd";

// Entries larger than this, or an entry that takes the sizes claimed by the entries so far past
// the archive's bound, are refused: the loading ends there as for a failed read. The sample
// archive of every denomination is a few megabytes; the bounds leave room for far larger ones.
inline constexpr std::uint64_t kMaxPatternEntrySize = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxPatternArchiveSize = 256ull * 1024 * 1024;
// Names must fit a 256-byte buffer with its terminating zero; longer ones are skipped.
inline constexpr std::size_t kMaxPatternNameLength = 255;

// Loads "ir-patterns.dat" with the password in "ir-patterns.pwd", each the first found in
// the layout's configuration folders. False without an application object, without the
// executable's path, or when the archive cannot be opened or counted (with a message box
// where the user must know); a missing or unreadable password file is shown too, and so is a
// password with which not one entry opens (naming the archive and the password file).
bool LoadIrPatterns();
// Loads the archive at archivePath, opening every entry with password, and appends one
// pattern per entry to g_irPatterns. True once the archive is open and counted, even when
// loading stopped early at a bad entry. Running out of memory is a failed load: the entries
// this call added are dropped, the open-failure message is shown, and the result is false.
bool LoadIrPatterns(const std::filesystem::path& archivePath, const std::string& password);

// The first line of the password file without its line end; empty when it cannot be read.
std::string ReadPatternPassword(const std::filesystem::path& passwordFile);

// Classifies an entry name; an empty name changes nothing.
void ParsePatternEntryName(const std::string& name, std::string* denomination, std::string* year,
                           int* side, int* orientation, bool* blank, bool* checkMark, bool* logo);

// Copies of the first matching entry; an empty pattern (empty picture) when none matches.
IrPattern FindIrPattern(const std::string& denomination, const std::string& year, int side,
                        int orientation);
IrPattern GetBlankPattern();
IrPattern GetLogoPattern();
