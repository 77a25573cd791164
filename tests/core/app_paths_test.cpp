// The two layouts of the program's files: portable beside an executable that holds its profile
// (or the marker), installed in the user's and the system's folders otherwise.
#include <gtest/gtest.h>

#include <QByteArray>
#include <vector>

#include "core/app_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Points the two XDG variables into a temporary folder and puts them and the global paths back
// afterwards, since both belong to the whole process and would leak into later tests.
class AppPathsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // qgetenv gives an empty value both for an unset and for an empty variable, so being set
        // is recorded separately.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            m_saved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((m_dir / "config").string()));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((m_dir / "data").string()));
        // The folder is left empty: with neither a profile nor a marker in it, an executable there
        // counts as installed.
        fs::create_directories(m_dir / "bin");
    }
    void TearDown() override
    {
        SetAppPaths(m_savedPaths);
        for (const auto& v : m_saved) {
            if (v.set)
                qputenv(v.name, v.value);
            else
                qunsetenv(v.name);
        }
    }
    struct SavedVariable {
        const char* name;
        QByteArray value;
        bool set;
    };
    std::vector<SavedVariable> m_saved;
    // Read while the fixture is constructed, before SetUp and the test body, so it holds the paths
    // from before the test.
    AppPaths m_savedPaths = GetAppPaths();
    TempDir m_dir;
};

TEST_F(AppPathsTest, ProfileOrMarkerBesideTheExecutableKeepsEverythingThere)
{
    // Either file is enough by itself, even empty. A new folder per round keeps the first file
    // from deciding the second round.
    for (const char* beside : {"ledgerbox.ini", kPortableMarkerName}) {
        TempDir dir;
        WriteFileBytes(dir / beside, "");
        // The executable is never created; the layout follows from what lies in its folder.
        const AppPaths p = MakeAppPaths(dir / "ledgerbox");
        EXPECT_EQ(p.layout, FileLayout::Portable) << beside;
        EXPECT_EQ(p.profile, dir / "ledgerbox.ini") << beside;
        EXPECT_EQ(p.configDirs, std::vector<fs::path> {dir.path()}) << beside;
        EXPECT_EQ(p.recordDir, dir.path()) << beside;
    }
}

TEST_F(AppPathsTest, InstalledProgramUsesTheUsersFoldersThenTheSystems)
{
    const AppPaths p = MakeAppPaths(m_dir / "bin" / "ledgerbox");
    EXPECT_EQ(p.layout, FileLayout::Installed);
    EXPECT_EQ(p.programDir, m_dir / "bin");
    EXPECT_EQ(p.profile, m_dir / "config" / "ledgerbox" / "ledgerbox.ini");
    // The order is the order of search: the user's folder comes before the system's.
    EXPECT_EQ(p.configDirs, (std::vector<fs::path> {m_dir / "config" / "ledgerbox", "/etc/ledgerbox"}));
    EXPECT_EQ(p.recordDir, m_dir / "data" / "ledgerbox" / "records");
    for (const fs::path& place : {p.profile, p.recordDir, p.configDirs[0]})
        EXPECT_NE(place.parent_path(), p.programDir) << place;
}

TEST_F(AppPathsTest, FilesAreTakenFromTheFirstFolderThatHoldsThem)
{
    // Filled in by hand, so the lookup is tested apart from how MakeAppPaths chooses the folders.
    AppPaths p;
    p.layout = FileLayout::Installed;
    p.configDirs = {m_dir / "user", m_dir / "system"};
    p.recordDir = m_dir / "data" / "records";
    SetAppPaths(p);
    fs::create_directories(m_dir / "user");
    fs::create_directories(m_dir / "system");
    // One file lies only in the second folder and the other in both, which covers falling through
    // as well as precedence.
    WriteFileBytes(m_dir / "system" / "black.lst", "");
    WriteFileBytes(m_dir / "system" / "ir-patterns.dat", "");
    WriteFileBytes(m_dir / "user" / "ir-patterns.dat", "");

    EXPECT_EQ(FindConfigFile("black.lst"), m_dir / "system" / "black.lst");
    EXPECT_EQ(FindConfigFile("ir-patterns.dat"), m_dir / "user" / "ir-patterns.dat");
    // None anywhere: the first place, where the user would put it.
    EXPECT_EQ(FindConfigFile("ir-patterns.pwd"), m_dir / "user" / "ir-patterns.pwd");
    // The candidates are listed in search order, one per line with no line break at the end,
    // though neither file exists.
    EXPECT_EQ(ListConfigFileCandidates("ir-patterns.pwd"),
              (m_dir / "user" / "ir-patterns.pwd").string() + "\n" + (m_dir / "system" / "ir-patterns.pwd").string());
}

TEST_F(AppPathsTest, OnlyTheDefaultRecordFolderIsMadeWhenMissing)
{
    AppPaths p;
    p.recordDir = m_dir / "data" / "ledgerbox" / "records";
    SetAppPaths(p);
    // A folder other than the default is refused and not created.
    EXPECT_FALSE(CreateDefaultRecordFolder(m_dir / "chosen"));
    EXPECT_FALSE(fs::exists(m_dir / "chosen"));
    // Joining with "" adds a trailing separator; the path must still count as the default, and its
    // missing parents are made too.
    EXPECT_TRUE(CreateDefaultRecordFolder((p.recordDir / "").string()));
    EXPECT_TRUE(fs::is_directory(p.recordDir));
}

} // namespace
