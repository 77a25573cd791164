#pragma once
// Where the program's own files live. Two layouts, chosen once at start-up:
//  - portable: the executable's folder holds the profile (or the portable marker, which
//    scripts/run and the tests create): profile, keys, black list, pattern archive and the
//    default record folder are all that folder, as in a build tree;
//  - installed (otherwise): the profile is $XDG_CONFIG_HOME/ledgerbox/ledgerbox.ini; keys,
//    black list and pattern archive are looked for in $XDG_CONFIG_HOME/ledgerbox/ and then in
//    the system folder (/etc/ledgerbox/); records default to $XDG_DATA_HOME/ledgerbox/records.
//    Nothing is written beside an installed executable.
#include <filesystem>
#include <string>
#include <vector>

enum class FileLayout { Portable, Installed };

struct AppPaths {
    FileLayout layout = FileLayout::Portable;
    std::filesystem::path programDir;              // the executable's folder
    std::filesystem::path profile;                 // the ini file the settings live in
    std::vector<std::filesystem::path> configDirs; // searched in order for keys and data files
    std::filesystem::path recordDir;               // the default record folder
};

// An empty file of this name beside the executable asks for the portable layout.
inline constexpr const char* kPortableMarkerName = "ledgerbox.portable";
// The installed layout's folder name under the user's folders and its profile's name.
inline constexpr const char* kAppFolderName = "ledgerbox";
inline constexpr const char* kInstalledProfileName = "ledgerbox.ini";

// The layout for the executable at `exe`: portable when its folder holds "<name>.ini" or the
// marker. The installed layout takes the user's folders from QStandardPaths.
AppPaths MakeAppPaths(const std::filesystem::path& exe);
// The layout the program runs with; until SetAppPaths is called, the portable layout of the
// running executable's folder.
void SetAppPaths(AppPaths paths);
const AppPaths& GetAppPaths();

// Every place a file of this name is looked for, in order.
std::vector<std::filesystem::path> ConfigFileCandidates(const std::string& fileName);
// The first of them that exists; the first of them when none does.
std::filesystem::path FindConfigFile(const std::string& fileName);
// The candidates one per line, for messages that must say where the program looked.
std::string ListConfigFileCandidates(const std::string& fileName);

// The default record folder is made when first used; any other folder must exist already.
// True when `folder` is the default record folder and it exists now (made if it was missing).
bool CreateDefaultRecordFolder(const std::filesystem::path& folder);
