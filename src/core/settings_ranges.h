#pragma once
// The ranges of the settings the user cannot see. No page shows them, so a bad value in the
// profile could never be mended from the window: the load replaces it by its default and
// says so once.
#include <string>

class CIniFile;
struct CSettings;

// The port time-out's range, which the registration page also checks.
inline constexpr int kPortTimeoutMin = 100;
inline constexpr int kPortTimeoutMax = 300000;
// The pause between two polls of the scanner is a sleep that dispatches nothing: longer than
// this would freeze the window.
inline constexpr int kQueryTimeoutMin = 0;
inline constexpr int kQueryTimeoutMax = 10000;

// Replaces every hidden setting of `settings` that is out of range by its default; the text
// names each key, the value as `profile` holds it and the default (empty when all were in
// range). The profile's text is quoted because a number past the int range reads wrapped.
std::string ReplaceOutOfRangeHiddenSettings(CSettings& settings, const CIniFile& profile);

// The same, then one message box with the text, unless the same replacements were already
// reported (the profile is loaded twice at start-up).
void ReportOutOfRangeHiddenSettings(CSettings& settings, const CIniFile& profile);
