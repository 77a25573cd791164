#pragma once
// The record-signing key pair in the program's layout: looked for in each configuration
// folder in turn (the user's, then the system's; the executable's folder when portable).
// Registration needs the private key and the archive search the public one; without a usable
// key neither starts, and the user is told where the program looked and how to make a pair.
#include <string>

// Loads the private (or public) key from the first place that holds a usable one. True when
// one was loaded; otherwise *report (when given) lists every place with why it was not used.
bool LoadRecordKeyFromFiles(bool isPrivate, std::string* report = nullptr);

// Loads both keys, as at start-up. A public key that is not the private key's own would make
// every record signed now read as forged in the archive search: such a pair is told once,
// naming both files, and both stay in use. A missing key is told where it is needed instead.
void LoadRecordKeys();

// True when the key is kept or could be loaded now. Otherwise shows the message naming every
// place looked at and the command that makes the pair, and returns false.
bool EnsureRecordSigningKey();
bool EnsureRecordVerifyingKey();

// The command that makes the key pair where this layout looks first.
std::string MakeKeysCommand();

// The installed name of the key maker (scripts/make-keys).
inline constexpr const char* kMakeKeysToolName = "ledgerbox-make-keys";
