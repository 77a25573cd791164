#pragma once
// What the registration run keeps on the disk so that no end of the program, a kill included,
// loses what only it knows. The scanner lets a text piece go when it is asked with another
// sequence number, so the run asks for the next piece only once this state and the records of
// the last piece are on the disk:
// - the sequence number of the next text request;
// - the start of a text that the last piece left unfinished;
// - the banknote texts of the last piece, with the record file they go to and its length
//   before them: a start finds there which of them a killed program wrote, and writes the rest;
// - while the program's settings are pushed into a scanner, that scanner's own settings and the
//   block pushed into it, so that the scanner is known when it comes back.
//
// One small file beside the record files, private to the user like them. It is replaced whole
// (a fresh file, synced, renamed into place), so a crash leaves its old or its new content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "link/basic_device.h"
#include "link/scanner_settings.h"

// The file's name in the record folder.
constexpr const char* kScannerStateFileName = "scanner-text.part";

// A scanner this program pushed its settings into: the block it holds since, byte for byte, and
// the settings it had before.
struct PushedSettings {
    BYTE held[kSettingsBlockLength] = {};
    ScannerSettings own {};
};

struct ScannerRunState {
    std::optional<BYTE> sequence;        // the next text request's number; none: as the program has it
    std::vector<BYTE> unfinished;        // the start of a text not yet complete
    std::string recordFile;              // the record file the pending texts go to (a name in the folder)
    std::uint64_t recordFileLength = 0;  // its length before them
    std::vector<std::string> pending;    // the banknote texts of the last piece
    std::vector<PushedSettings> pushed;  // scanners holding this program's settings

    bool operator==(const ScannerRunState& other) const;
};

// How reading the file went.
enum class StateFileOutcome {
    Missing,          // no file: nothing to take
    Taken,
    NotPlain,         // a link, a pipe, a folder...
    NotOwn,           // another user's
    WritableByOthers, // group or others may write it
    Damaged,          // unreadable or not in this form
};

struct StateFileRead {
    StateFileOutcome outcome = StateFileOutcome::Missing;
    ScannerRunState state;  // when taken
    // The file as it was found, when there is one: its inode and the last change of its inode
    // (a file made in the place of a removed one may get the same inode, never the same change).
    std::string identity;
};

// Reads the state. Only a plain file of the user's own that nobody else may write is taken:
// what it holds is signed as the scanner's text and sent to the scanner. Nothing blocks on a
// pipe and no link is followed. A file of the earlier form, the bare start of a text, is taken
// as such.
StateFileRead ReadScannerRunState(const std::filesystem::path& file);

// Replaces the file with the state, mode 0600, durably; false with the reason in *error.
bool WriteScannerRunState(const std::filesystem::path& file, const ScannerRunState& state, std::string* error);

// The pending texts of the state that its record file, past the length it names, does not hold
// (in the folder of the record files): what a program ended in between did not write.
std::vector<std::string> UnrecordedTexts(const std::filesystem::path& folder, const ScannerRunState& state);
