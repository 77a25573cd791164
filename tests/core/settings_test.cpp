#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include "core/ini_file.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_settings = CSettings();
        SetProfilePath((m_dir / "ledgerbox.ini").string());
    }
    void TearDown() override { SetProfilePath({}); }
    TempDir m_dir;
};

TEST_F(SettingsTest, MissingProfileKeepsDefaults)
{
    g_settings.MinimizeToTray = 0;
    g_settings.StartOnLaunch = 0;
    LoadSettings();
    const CSettings d;
    EXPECT_EQ(g_settings.MinimizeToTray, 1);
    EXPECT_EQ(g_settings.StartOnLaunch, 1);
    EXPECT_EQ(g_settings.COMPortTimeout, d.COMPortTimeout);
    EXPECT_EQ(g_settings.QueryTimeout, 300);
    EXPECT_EQ(g_settings.Folder, "");
    EXPECT_EQ(g_settings.ParYearDelimiter, "_");
    EXPECT_EQ(g_settings.YearNumberDelimiter, ",");
    EXPECT_EQ(g_settings.COMPortSpeedIndex, 2);
}

TEST_F(SettingsTest, OnlyQueryTimeoutAndUnstoredKeysIgnored)
{
    WriteFileBytes(m_dir / "ledgerbox.ini",
                   "[Connection]\r\nQueryTimeout=1000\r\nCOMPort=COM7\r\nCOMPortSpeedIndex=6\r\n"
                   "[Appearance]\r\nMinimizeToTray=0\r\nStartOnLaunch=0\r\n");
    LoadSettings();
    EXPECT_EQ(g_settings.QueryTimeout, 1000);
    EXPECT_EQ(g_settings.COMPortTimeout, 3000);
    EXPECT_EQ(g_settings.COMPort, "");
    EXPECT_EQ(g_settings.COMPortSpeedIndex, 2);
    EXPECT_EQ(g_settings.MinimizeToTray, 1);
    EXPECT_EQ(g_settings.StartOnLaunch, 1);
    EXPECT_EQ(g_settings.ShowVideo, 1);
}

TEST_F(SettingsTest, FirstSaveWritesElevenKeysInSectionOrder)
{
    SaveSettings();
    EXPECT_EQ(ReadFileBytes(m_dir / "ledgerbox.ini"),
              "[Appearance]\r\nRunOnWindowsStart=0\r\nShowVideo=1\r\n"
              "[Behavior]\r\nDoRegisterSerialNumbers=0\r\nAutoEnterVMode=0\r\nValidationExitTimeout=5\r\nRestartTimeout=0\r\n"
              "[File]\r\nFolder=\r\n"
              "[Parsing]\r\nParYearDelimiter=_\r\nYearNumberDelimiter=,\r\n"
              "[Connection]\r\nCOMPortTimeout=3000\r\nQueryTimeout=300\r\n");
}

TEST_F(SettingsTest, SaveKeepsOtherContentAndRoundTrips)
{
    WriteFileBytes(m_dir / "ledgerbox.ini",
                   "; kept comment\n[Tests]\nWidth=800\n[Connection]\nQueryTimeout=1000\nExtra=yes\n");
    LoadSettings();
    g_settings.Folder = "/home/user/Записи";
    g_settings.COMPortTimeout = 5000;
    SaveSettings();
    const std::string text = ReadFileBytes(m_dir / "ledgerbox.ini");
    EXPECT_NE(text.find("; kept comment"), std::string::npos);
    EXPECT_NE(text.find("[Tests]\r\nWidth=800"), std::string::npos);
    EXPECT_NE(text.find("QueryTimeout=1000\r\nExtra=yes\r\nCOMPortTimeout=5000"), std::string::npos);

    CSettings saved = g_settings;
    g_settings = CSettings();
    LoadSettings();
    EXPECT_EQ(g_settings.Folder, saved.Folder);
    EXPECT_EQ(g_settings.COMPortTimeout, 5000);
    EXPECT_EQ(g_settings.QueryTimeout, 1000);
    LoadSettings(); // a second load with the same profile changes nothing
    EXPECT_EQ(g_settings.Folder, saved.Folder);
}

TEST_F(SettingsTest, FailedSaveLeavesTheProfileAsItWas)
{
    const std::string before = "[Maker]\r\nWebAddress=https://example.org/\r\n[File]\r\nFolder=/records\r\n";
    WriteFileBytes(m_dir / "ledgerbox.ini", before);
    g_settings.Folder = std::string(400, 'x');
    // Files of this process may not grow beyond 128 bytes: the save's write fails part way,
    // as on a full disk.
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    MessageRecorder messages;
    SaveSettings();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(ReadFileBytes(m_dir / "ledgerbox.ini"), before);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "ledgerbox.ini.tmp"));
    // Not lost silently: the user hears which file and why.
    ASSERT_EQ(messages.Messages().size(), 1u);
    const std::string& text = messages.Messages()[0].text;
    EXPECT_NE(text.find((m_dir / "ledgerbox.ini").string()), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(EFBIG)), std::string::npos) << text;
}

// A profile that cannot be written is told once per failure: saving again the same way (the
// next tab change, the image window's two sizes) adds nothing, until a save has succeeded.
TEST_F(SettingsTest, ProfileThatCannotBeSavedIsToldOncePerFailure)
{
    MessageRecorder messages;
    // A folder that is a file: the profile can be made neither beside nor in place.
    WriteFileBytes(m_dir / "folder", "");
    const std::string blocked = (m_dir / "folder" / "ledgerbox.ini").string();
    SetProfilePath(blocked);
    SaveSettings();
    SaveSettings();
    WriteProfileInt("Tests", "Width", 10);
    ASSERT_EQ(messages.Texts().size(), 1u);
    EXPECT_NE(messages.Texts()[0].find(blocked), std::string::npos) << messages.Texts()[0];
    EXPECT_NE(messages.Texts()[0].find(std::strerror(ENOTDIR)), std::string::npos) << messages.Texts()[0];
    EXPECT_EQ(messages.Messages()[0].flags, static_cast<unsigned>(MB_OK | MB_ICONERROR));

    SetProfilePath((m_dir / "ledgerbox.ini").string());
    SaveSettings();
    EXPECT_EQ(messages.Texts().size(), 1u);
    SetProfilePath(blocked);
    SaveSettings();
    EXPECT_EQ(messages.Texts().size(), 2u);
}

// A folder the user may not write to (the installed program's own, for instance), and a profile
// the user may not write in a folder the user may: nothing is written (an existing profile stays
// the same file with the same bytes), and the refusal is told once, naming the file.
TEST_F(SettingsTest, ProfileTheUserCannotWriteIsKeptAndNamed)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes every file and folder; the install test checks this as a plain user";
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        fs::perms folder;
        bool profileExists;  // read-only when it does
    };
    const Case cases[] = {
        {"read-only folder", fs::perms::owner_read | fs::perms::owner_exec, false},
        {"read-only profile in a writable folder", fs::perms::owner_all, true},
    };
    const std::string before = "[File]\r\nFolder=/records\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageRecorder messages;
        const fs::path folder = m_dir / c.name;
        const fs::path profile = folder / "ledgerbox.ini";
        fs::create_directories(folder);
        struct stat old {};
        if (c.profileExists) {
            WriteFileBytes(profile, before);
            fs::permissions(profile, fs::perms::owner_read);
            ASSERT_EQ(::stat(profile.c_str(), &old), 0);
        }
        fs::permissions(folder, c.folder);
        SetProfilePath(profile.string());
        g_settings.Folder = "/elsewhere";
        SaveSettings();
        SaveSettings();
        fs::permissions(folder, fs::perms::owner_all);
        if (c.profileExists) {
            struct stat now {};
            ASSERT_EQ(::stat(profile.c_str(), &now), 0);
            EXPECT_EQ(now.st_ino, old.st_ino);
            EXPECT_EQ(ReadFileBytes(profile), before);
        } else {
            EXPECT_FALSE(fs::exists(profile));
        }
        ASSERT_EQ(messages.Texts().size(), 1u);
        EXPECT_NE(messages.Texts()[0].find(profile.string()), std::string::npos) << messages.Texts()[0];
        EXPECT_NE(messages.Texts()[0].find(std::strerror(EACCES)), std::string::npos) << messages.Texts()[0];
    }
}

TEST_F(SettingsTest, ValueWithALineBreakAddsNoKeys)
{
    g_settings.Folder = "/home/user/records";
    SaveSettings();
    g_settings.Folder = "/tmp/x\r\nCOMPortTimeout=1\n[Tests]\nWidth=1";
    SaveSettings();
    const std::string text = ReadFileBytes(m_dir / "ledgerbox.ini");
    EXPECT_EQ(text.find("COMPortTimeout=1\r"), std::string::npos);
    EXPECT_EQ(text.find("[Tests]"), std::string::npos);
    g_settings = CSettings();
    LoadSettings();
    EXPECT_EQ(g_settings.Folder, "/home/user/records");
    EXPECT_EQ(g_settings.COMPortTimeout, 3000);
}

TEST_F(SettingsTest, HiddenSettingsOutOfRangeAreReplacedByTheirDefaultsWithOneMessage)
{
    struct Case {
        std::string profile;
        std::string expected; // the message, empty when every value is in range
    };
    const Case cases[] = {
        // The ends of each range are in range; a delimiter is one character.
        {"[Parsing]\r\nParYearDelimiter=-\r\nYearNumberDelimiter=;\r\n"
         "[Connection]\r\nCOMPortTimeout=100\r\nQueryTimeout=0\r\n", ""},
        {"[Connection]\r\nCOMPortTimeout=300000\r\nQueryTimeout=10000\r\n", ""},
        {"[Connection]\r\nCOMPortTimeout=-5\r\n",
         "В профиле недопустимое значение COMPortTimeout=-5; используется значение по умолчанию 3000."},
        {"[Connection]\r\nCOMPortTimeout=300001\r\nQueryTimeout=-1\r\n",
         "В профиле недопустимое значение COMPortTimeout=300001; используется значение по умолчанию 3000.\n"
         "В профиле недопустимое значение QueryTimeout=-1; используется значение по умолчанию 300."},
        // Numbers past the int range are quoted as the profile holds them, not as they wrap.
        {"[Connection]\r\nCOMPortTimeout=999999999999\r\nQueryTimeout=-99999999999\r\n",
         "В профиле недопустимое значение COMPortTimeout=999999999999; используется значение по умолчанию 3000.\n"
         "В профиле недопустимое значение QueryTimeout=-99999999999; используется значение по умолчанию 300."},
        {"[Parsing]\r\nParYearDelimiter=\r\nYearNumberDelimiter=,,\r\n[Connection]\r\nQueryTimeout=10001\r\n",
         "В профиле недопустимое значение QueryTimeout=10001; используется значение по умолчанию 300.\n"
         "В профиле недопустимое значение ParYearDelimiter=\"\"; используется значение по умолчанию \"_\".\n"
         "В профиле недопустимое значение YearNumberDelimiter=\",,\"; используется значение по умолчанию \",\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        WriteFileBytes(m_dir / "ledgerbox.ini", c.profile);
        g_settings = CSettings();
        std::vector<std::string> messages;
        const MessageBoxHandler previous = SetMessageBoxHandler([&](const MessageBoxRequest& r) {
            messages.push_back(r.caption + ": " + r.text);
            return int(IDOK);
        });
        // The page loads the profile again at start-up: the same finding is told once.
        LoadSettings();
        LoadSettings();
        SetMessageBoxHandler(previous);
        if (c.expected.empty()) {
            EXPECT_TRUE(messages.empty());
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{"Внимание: " + c.expected});
        }
        // What is left is in range, and what was in range is as read.
        EXPECT_GE(g_settings.COMPortTimeout, 100);
        EXPECT_LE(g_settings.COMPortTimeout, 300000);
        EXPECT_GE(g_settings.QueryTimeout, 0);
        EXPECT_LE(g_settings.QueryTimeout, 10000);
        EXPECT_EQ(g_settings.ParYearDelimiter.size(), 1u);
        EXPECT_EQ(g_settings.YearNumberDelimiter.size(), 1u);
    }
    EXPECT_EQ(g_settings.QueryTimeout, 300);
    EXPECT_EQ(g_settings.ParYearDelimiter, "_");
    EXPECT_EQ(g_settings.YearNumberDelimiter, ",");
}

TEST(IniFileTest, ValuesWithOuterBlanksOrQuotesReadBackExactly)
{
    TempDir dir;
    const std::string path = (dir / "p.ini").string();
    const std::string values[] = {"/srv/records ", " /srv/records", "\t/srv\t", "\"quoted\"", "ends\"",
                                  "\"", "\"\"", " ", "in \"the\" middle", "plain", ""};
    for (const std::string& value : values) {
        CIniFile ini(path);
        ini.SetString("File", "Folder", value);
        ASSERT_TRUE(ini.Save());
        EXPECT_EQ(CIniFile(path).GetString("File", "Folder", "(missing)"), value) << '[' << value << ']';
    }
    // Values with nothing at either end are written as they are, as older profiles hold them.
    CIniFile ini(path);
    ini.SetString("File", "Folder", "in \"the\" middle");
    ASSERT_TRUE(ini.Save());
    EXPECT_NE(ReadFileBytes(dir / "p.ini").find("Folder=in \"the\" middle\r\n"), std::string::npos);
    // The reader's rule is unchanged: blanks around a value and one pair of quotes go.
    WriteFileBytes(dir / "p.ini", "[File]\nFolder=  \"/old/records\"  \n");
    EXPECT_EQ(CIniFile(path).GetString("File", "Folder", ""), "/old/records");
}

TEST(IniFileTest, IntegersReadLikeProfileFunctions)
{
    TempDir dir;
    WriteFileBytes(dir / "p.ini", "[S]\nA=  42abc\nB=-7\nC=x1\nD=\n");
    CIniFile ini((dir / "p.ini").string());
    EXPECT_EQ(ini.GetInt("S", "A", 1), 42);
    EXPECT_EQ(ini.GetInt("S", "B", 1), -7);
    EXPECT_EQ(ini.GetInt("S", "C", 1), 0);
    EXPECT_EQ(ini.GetInt("S", "D", 1), 0);
    EXPECT_EQ(ini.GetInt("s", "a", 1), 42); // names are not case-sensitive
    EXPECT_EQ(ini.GetInt("S", "Missing", 9), 9);
}

} // namespace
