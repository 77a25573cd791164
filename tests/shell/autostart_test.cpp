// The autostart entry follows the setting; only its existence counts.
#include <QCoreApplication>
#include <filesystem>

#include "core/settings.h"
#include "shell/autostart.h"
#include "shell_fixture.h"

using AutostartTest = ShellTest;

TEST_F(AutostartTest, EntryIsCreatedWithTheQuotedProgramPathAndRemoved)
{
    ASSERT_FALSE(std::filesystem::exists(AutostartEntry().parent_path())); // folder missing at first
    EXPECT_EQ(GetAutorunEntryPath(), AutostartEntry().string());
    EXPECT_FALSE(IsAutorunEnabled());

    ASSERT_TRUE(SetAutorun(true));
    EXPECT_TRUE(IsAutorunEnabled());
    const std::string text = ReadFileBytes(AutostartEntry());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    const std::string exec = "\nExec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\"\n";
    // The newlines at both ends of the searched text pin the whole line: nothing may stand before
    // Exec or follow the closing quote.
    EXPECT_NE(text.find(exec), std::string::npos) << text;

    ASSERT_TRUE(SetAutorun(false));
    EXPECT_FALSE(IsAutorunEnabled());
    EXPECT_TRUE(SetAutorun(false)); // nothing to delete is no failure
}

TEST_F(AutostartTest, ApplyKeepsAnEntryThatPointsElsewhere)
{
    // The Exec path differs from the running program's, so an entry written anew would not match
    // these bytes.
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=\"/opt/old place/ledgerbox\"\n";
    std::filesystem::create_directories(AutostartEntry().parent_path());
    WriteFileBytes(AutostartEntry(), foreign);

    g_settings.RunOnWindowsStart = 1;
    EXPECT_TRUE(ApplyAutorun());
    EXPECT_EQ(ReadFileBytes(AutostartEntry()), foreign);
}

// The steps build on each other: off with no entry must succeed without even creating the folder,
// on writes the entry, and off again deletes the one just written.
TEST_F(AutostartTest, ApplyFollowsTheSetting)
{
    g_settings.RunOnWindowsStart = 0;
    EXPECT_TRUE(ApplyAutorun());
    EXPECT_FALSE(std::filesystem::exists(AutostartEntry().parent_path())); // nothing written

    g_settings.RunOnWindowsStart = 1;
    EXPECT_TRUE(ApplyAutorun());
    EXPECT_TRUE(std::filesystem::exists(AutostartEntry()));

    g_settings.RunOnWindowsStart = 0;
    EXPECT_TRUE(ApplyAutorun());
    EXPECT_FALSE(std::filesystem::exists(AutostartEntry()));
}

// A relative XDG_CONFIG_HOME is passed over and the path is built from HOME, which points into the
// test's own folder here.
TEST_F(AutostartTest, RelativeConfigHomeFallsBackToTheHomeConfigFolder)
{
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(m_dir.path().string()));
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(GetAutorunEntryPath(), (m_dir / ".config/autostart/Ledgerbox.desktop").string());
    // HOME belongs to the whole process, so later tests would see the temporary folder without
    // this. The check before it is an EXPECT, which lets the test go on to this line after a
    // mismatch.
    qputenv("HOME", oldHome);
}

TEST_F(AutostartTest, UnwritableFolderFailsWithoutAnEntry)
{
    // A file where the autostart folder belongs.
    std::filesystem::create_directories(AutostartEntry().parent_path().parent_path());
    // With its name taken by a plain file, the folder can neither be created nor hold an entry.
    // Unlike withdrawn write permission, this also stops a test run as root.
    WriteFileBytes(AutostartEntry().parent_path(), "not a folder");
    EXPECT_FALSE(SetAutorun(true));
    EXPECT_FALSE(IsAutorunEnabled());
}
