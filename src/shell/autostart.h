#pragma once
// Starting the program when the user logs on: an XDG autostart entry
// ($XDG_CONFIG_HOME or ~/.config)/autostart/Ledgerbox.desktop whose Exec is the quoted path
// of the running executable. Only the entry's existence counts.
#include <string>

// The entry's full path.
std::string GetAutorunEntryPath();
// Writes (enable) or deletes (not enable) the entry; true on success.
bool SetAutorun(bool enable);
// True when the entry exists, whatever it holds.
bool IsAutorunEnabled();
// The autostart half of ApplyTrayAndAutorun: the entry follows
// CSettings::RunOnWindowsStart; nothing is shown on failure.
bool ApplyAutorun();
