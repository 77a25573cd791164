/*
 * Moves the settings between g_settings and the profile. Loading sets the two flags that have no
 * key, reads eleven keys over the values in memory, then has the time-outs and delimiters checked.
 * Saving sets the same eleven keys and hands them to SaveProfile. Section and key names are
 * spelled out in both functions and must agree, or a saved value is not found again.
 */
#include "core/settings.h"

#include "core/ini_file.h"
#include "core/settings_ranges.h"

CSettings g_settings;

namespace {
constexpr const char* kAppearance = "Appearance";
constexpr const char* kBehavior = "Behavior";
constexpr const char* kFile = "File";
constexpr const char* kParsing = "Parsing";
} // namespace

void LoadSettings()
{
    CSettings& s = g_settings;
    // These two are put back to 1 by each load, while COMPort and COMPortSpeedIndex keep what they
    // held.
    s.MinimizeToTray = 1;
    s.StartOnLaunch = 1;
    // One read of the file for all eleven keys; the order is that of the save.
    const CIniFile ini(GetProfilePath());
    // The present value is the fallback: with RestartTimeout 2 in memory and no key, a second load
    // leaves 2, not the default 0.
    s.RunOnWindowsStart = ini.GetInt(kAppearance, "RunOnWindowsStart", s.RunOnWindowsStart);
    s.ShowVideo = ini.GetInt(kAppearance, "ShowVideo", s.ShowVideo);
    s.DoRegisterSerialNumbers = ini.GetInt(kBehavior, "DoRegisterSerialNumbers", s.DoRegisterSerialNumbers);
    s.AutoEnterVMode = ini.GetInt(kBehavior, "AutoEnterVMode", s.AutoEnterVMode);
    s.ValidationExitTimeout = ini.GetInt(kBehavior, "ValidationExitTimeout", s.ValidationExitTimeout);
    s.RestartTimeout = ini.GetInt(kBehavior, "RestartTimeout", s.RestartTimeout);
    s.Folder = ini.GetString(kFile, "Folder", s.Folder);
    s.ParYearDelimiter = ini.GetString(kParsing, "ParYearDelimiter", s.ParYearDelimiter);
    s.YearNumberDelimiter = ini.GetString(kParsing, "YearNumberDelimiter", s.YearNumberDelimiter);
    s.COMPortTimeout = ini.GetInt(kConnectionSection, "COMPortTimeout", s.COMPortTimeout);
    s.QueryTimeout = ini.GetInt(kConnectionSection, "QueryTimeout", s.QueryTimeout);
    // Must follow the reads, because it corrects the fields they fill.
    ReportOutOfRangeHiddenSettings(s, ini);
}

void SaveSettings()
{
    // Without a profile path nothing is written and no message appears.
    if (GetProfilePath().empty())
        return;
    const CSettings& s = g_settings;
    CIniFile ini(GetProfilePath());
    ini.SetInt(kAppearance, "RunOnWindowsStart", s.RunOnWindowsStart);
    ini.SetInt(kAppearance, "ShowVideo", s.ShowVideo);
    ini.SetInt(kBehavior, "DoRegisterSerialNumbers", s.DoRegisterSerialNumbers);
    ini.SetInt(kBehavior, "AutoEnterVMode", s.AutoEnterVMode);
    ini.SetInt(kBehavior, "ValidationExitTimeout", s.ValidationExitTimeout);
    ini.SetInt(kBehavior, "RestartTimeout", s.RestartTimeout);
    ini.SetString(kFile, "Folder", s.Folder);
    ini.SetString(kParsing, "ParYearDelimiter", s.ParYearDelimiter);
    ini.SetString(kParsing, "YearNumberDelimiter", s.YearNumberDelimiter);
    ini.SetInt(kConnectionSection, "COMPortTimeout", s.COMPortTimeout);
    ini.SetInt(kConnectionSection, "QueryTimeout", s.QueryTimeout);
    SaveProfile(ini); // a failure is shown, naming the file
}
