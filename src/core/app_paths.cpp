/*
 * Chooses the folders for the profile, data files and records, and answers look-ups against that
 * choice. MakeAppPaths only computes a layout; SetAppPaths stores it in the single slot behind
 * Current(), which the look-ups read through GetAppPaths. A look-up made earlier fills the slot
 * with a portable fallback, which a later SetAppPaths overwrites.
 */
#include "core/app_paths.h"

#include <optional>

#include <QCoreApplication>
#include <QStandardPaths>

#ifndef LEDGERBOX_SYSTEM_CONFIG_DIR
#error "LEDGERBOX_SYSTEM_CONFIG_DIR must name the system-wide configuration folder"
#endif

namespace fs = std::filesystem;

namespace {

std::optional<AppPaths>& Current()
{
    static std::optional<AppPaths> paths;
    return paths;
}

fs::path UserFolder(QStandardPaths::StandardLocation location)
{
    return fs::path(QStandardPaths::writableLocation(location).toStdString()) / kAppFolderName;
}

AppPaths Portable(const fs::path& programDir, const fs::path& profile)
{
    AppPaths p;
    p.layout = FileLayout::Portable;
    p.programDir = programDir;
    p.profile = profile;
    p.configDirs = {programDir};
    p.recordDir = programDir;
    return p;
}

} // namespace

AppPaths MakeAppPaths(const fs::path& exe)
{
    const fs::path programDir = exe.parent_path();
    const fs::path besideProfile = programDir / (exe.stem().string() + ".ini");
    std::error_code ec;
    // For /opt/lb/box.bin this tests /opt/lb/box.ini, then the marker. With an error_code, a
    // folder that cannot be examined counts as holding neither instead of throwing.
    if (fs::exists(besideProfile, ec) || fs::exists(programDir / kPortableMarkerName, ec))
        return Portable(programDir, besideProfile);

    AppPaths p;
    p.layout = FileLayout::Installed;
    p.programDir = programDir;
    const fs::path userConfig = UserFolder(QStandardPaths::GenericConfigLocation);
    p.profile = userConfig / kInstalledProfileName;
    // Order is priority: FindConfigFile stops at the first match, so a user's copy hides the
    // system one.
    p.configDirs = {userConfig, fs::path(LEDGERBOX_SYSTEM_CONFIG_DIR)};
    p.recordDir = UserFolder(QStandardPaths::GenericDataLocation) / "records";
    return p;
}

void SetAppPaths(AppPaths paths)
{
    Current() = std::move(paths);
}

const AppPaths& GetAppPaths()
{
    std::optional<AppPaths>& paths = Current();
    if (!paths) {
        // applicationDirPath needs an application object; without one the current folder stands
        // in.
        const fs::path dir = QCoreApplication::instance()
            ? fs::path(QCoreApplication::applicationDirPath().toStdString())
            : fs::current_path();
        // Stored, so a later change of current folder does not move the paths. The profile stays
        // empty here.
        paths = Portable(dir, {});
    }
    return *paths;
}

std::vector<fs::path> ConfigFileCandidates(const std::string& fileName)
{
    std::vector<fs::path> out;
    for (const fs::path& dir : GetAppPaths().configDirs)
        out.push_back(dir / fileName);
    return out;
}

fs::path FindConfigFile(const std::string& fileName)
{
    const std::vector<fs::path> candidates = ConfigFileCandidates(fileName);
    std::error_code ec;
    for (const fs::path& p : candidates)
        if (fs::exists(p, ec))
            return p;
    // With no match the caller still gets a path, in the first folder, so a result does not prove
    // that the file exists.
    return candidates.empty() ? fs::path(fileName) : candidates.front();
}

std::string ListConfigFileCandidates(const std::string& fileName)
{
    std::string out;
    for (const fs::path& p : ConfigFileCandidates(fileName))
        out += (out.empty() ? "" : "\n") + p.string();
    return out;
}

bool CreateDefaultRecordFolder(const fs::path& folder)
{
    const fs::path defaultDir = GetAppPaths().recordDir;
    // Compared with one trailing separator each, so that "records" and "records/" are one folder.
    if (folder.empty() || defaultDir.empty() || (folder / "").lexically_normal() != (defaultDir / "").lexically_normal())
        return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories returns false for a folder that already exists, so success is judged by
    // the folder being there.
    return fs::is_directory(folder, ec);
}
