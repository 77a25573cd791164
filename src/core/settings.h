#pragma once
// The one settings record of the program and its profile storage.
#include <string>

struct CSettings {
    CSettings() = default;

    int MinimizeToTray = 1;          // not stored
    int RunOnWindowsStart = 0;       // "Appearance"/"RunOnWindowsStart"
    int StartOnLaunch = 1;           // not stored
    int ShowVideo = 1;               // "Appearance"/"ShowVideo"
    int DoRegisterSerialNumbers = 0; // "Behavior"/"DoRegisterSerialNumbers"
    int AutoEnterVMode = 0;          // "Behavior"/"AutoEnterVMode"
    std::string Folder;              // "File"/"Folder" (UTF-8 path)
    std::string COMPort;             // not stored
    int COMPortSpeedIndex = 2;       // not stored; index into g_baudRates (9600 baud)
    int COMPortTimeout = 3000;       // "Connection"/"COMPortTimeout", milliseconds
    int QueryTimeout = 300;          // "Connection"/"QueryTimeout", milliseconds
    std::string ParYearDelimiter = "_";     // "Parsing"/"ParYearDelimiter"
    std::string YearNumberDelimiter = ",";  // "Parsing"/"YearNumberDelimiter"
    int ValidationExitTimeout = 5;   // "Behavior"/"ValidationExitTimeout", seconds
    int RestartTimeout = 0;          // "Behavior"/"RestartTimeout", index of the pause choice
};

extern CSettings g_settings;

// The profile section of the two hidden numbers, COMPortTimeout and QueryTimeout.
inline constexpr const char* kConnectionSection = "Connection";

// Fills g_settings from the profile; a missing key keeps the field's current value. A
// setting no page shows that is out of range becomes its default (settings_ranges.h).
void LoadSettings();
// Writes the eleven stored fields of g_settings to the profile, every one every time.
void SaveSettings();
