/*
 * Checks two time-outs and two delimiters after a load and puts the default in place of a bad one.
 * The check helpers add one line per replacement to a shared report, so an empty report means
 * nothing was changed. The reporting function compares that text with the previous load's to
 * decide whether to show it.
 */
#include "core/settings_ranges.h"

#include "core/ini_file.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "resources/string_table.h"

namespace {

constexpr int kStrCaptionAttention = 21031;

// Reported once per program run for the same replacements.
std::string g_lastReport;

void Replace(std::string& report, const char* key, const std::string& value, const std::string& fallback)
{
    report += "В профиле недопустимое значение " + std::string(key) + "=" + value
              + "; используется значение по умолчанию " + fallback + ".\n";
}

void CheckInt(std::string& report, const CIniFile& profile, const char* key, int& value, int fallback, int min,
              int max)
{
    // Both bounds are allowed: a COMPortTimeout of 100 stays, 99 becomes 3000.
    if (value >= min && value <= max)
        return;
    // The text must be built before the value is overwritten.
    Replace(report, key, profile.GetString(kConnectionSection, key, std::to_string(value)), std::to_string(fallback));
    value = fallback;
}

// The scanner text parser takes each delimiter as one character wide.
void CheckDelimiter(std::string& report, const char* key, std::string& value, const std::string& fallback)
{
    // The size counts bytes, so an empty delimiter is replaced, and so is a single character that
    // takes several bytes in UTF-8.
    if (value.size() == 1)
        return;
    Replace(report, key, "\"" + value + "\"", "\"" + fallback + "\"");
    value = fallback;
}

} // namespace

std::string ReplaceOutOfRangeHiddenSettings(CSettings& settings, const CIniFile& profile)
{
    const CSettings defaults;
    std::string report;
    CheckInt(report, profile, "COMPortTimeout", settings.COMPortTimeout, defaults.COMPortTimeout, kPortTimeoutMin, kPortTimeoutMax);
    CheckInt(report, profile, "QueryTimeout", settings.QueryTimeout, defaults.QueryTimeout, kQueryTimeoutMin, kQueryTimeoutMax);
    CheckDelimiter(report, "ParYearDelimiter", settings.ParYearDelimiter, defaults.ParYearDelimiter);
    CheckDelimiter(report, "YearNumberDelimiter", settings.YearNumberDelimiter, defaults.YearNumberDelimiter);
    // Drops the last line break; pop_back on an empty string is undefined.
    if (!report.empty())
        report.pop_back();
    return report;
}

void ReportOutOfRangeHiddenSettings(CSettings& settings, const CIniFile& profile)
{
    const std::string report = ReplaceOutOfRangeHiddenSettings(settings, profile);
    if (report == g_lastReport)
        return;
    // Stored even when empty, so a good load between two identical bad ones lets the second be
    // shown again.
    g_lastReport = report;
    if (report.empty())
        return;
    ShowMessageBox(report, MB_OK | MB_ICONWARNING, LoadStringUtf8(kStrCaptionAttention));
}
