// The README's commands as a reader copies them: the key recipe and the command that verifies
// a record line are taken from the README itself (the indented block after each marking
// comment) and run with /bin/sh in fresh folders; and scripts/run without a graphical session.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "records/banknote_record.h"
#include "records/record_file.h"
#include "records/record_signature.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;

// The indented block that follows the README's comment "<!-- README test: NAME -->".
std::string ReadmeBlock(const std::string& name)
{
    std::istringstream readme(ReadFileBytes(LEDGERBOX_SOURCE_DIR "/README.md"));
    std::string line, block;
    while (std::getline(readme, line) && line != "<!-- README test: " + name + " -->") {
    }
    while (std::getline(readme, line) && (block.empty() ? line.empty() || line.rfind("    ", 0) == 0
                                                        : line.rfind("    ", 0) == 0))
        if (!line.empty())
            block += line.substr(4) + "\n";
    EXPECT_FALSE(block.empty()) << "no block after the README's mark " << name;
    return block;
}

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Sleeps past the coming local midnight when it is less than `seconds` away.
void WaitOutMidnight(int seconds)
{
    const std::int64_t toMidnight = TodayAt(24) - static_cast<std::int64_t>(std::time(nullptr));
    if (toMidnight < seconds)
        std::this_thread::sleep_for(std::chrono::seconds(toMidnight + 1));
}

// The by-hand pair in an empty folder leaves the two keys only; the program signs record lines
// with it, and the README's command verifies such a line and refuses it once altered.
TEST(ReadmeCommands, KeyRecipeAndVerifyCommand)
{
    TempDir dir;
    const fs::path keys = dir / "keys";
    fs::create_directories(keys);
    WriteFileBytes(dir / "recipe.sh", ReadmeBlock("key recipe"));
    std::string said;
    ASSERT_EQ(RunCommand("cd '" + keys.string() + "' && sh ../recipe.sh 2>&1", &said), 0) << said;
    EXPECT_EQ(Names(keys), (std::set<std::string>{"ledgerbox-private.pem", "ledgerbox-public.pem"}));
    EXPECT_EQ(fs::status(keys / "ledgerbox-private.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(LoadRecordSigningKeys(keys / "ledgerbox-private.pem", keys / "ledgerbox-public.pem"), kCryptoOk);

    // An installed program's files in a home of the test's own, the lines written by the
    // program's record file.
    const fs::path home = dir / "home";
    const fs::path records = home / ".local/share/ledgerbox/records";
    fs::create_directories(records);
    fs::create_directories(home / ".config/ledgerbox");
    fs::copy_file(keys / "ledgerbox-public.pem", home / ".config/ledgerbox/ledgerbox-public.pem");
    // The command reads today's file: the line is written and verified on one day.
    WaitOutMidnight(10);
    const CSettings saved = g_settings;
    g_settings.Folder = records.string();
    std::string line;
    {
        MessageRecorder messages;
        CRecordFile file;
        ASSERT_TRUE(file.OpenToday());
        for (const char* text : {"1000RUB_1997_F_S,4817263", "5000RUB_1997_F_S,7654321"}) {
            CBanknoteRecord record;
            ASSERT_TRUE(file.AddRecord(text, &record));
            if (line.empty())
                line = std::string(record.m_szLine, record.m_nLength);
            ASSERT_TRUE(file.Flush(true));
        }
        EXPECT_TRUE(messages.Texts().empty());
    }
    g_settings = saved;
    UseTestKeys();
    const fs::path recordFile = records / MakeRecordFileName();
    ASSERT_EQ(ReadFileBytes(recordFile).rfind(line + "\r\n", 0), 0u);

    const fs::path work = dir / "work";
    fs::create_directories(work);
    WriteFileBytes(dir / "verify.sh", ReadmeBlock("verify a record line"));
    const std::string verify = "cd '" + work.string() + "' && HOME='" + home.string() + "' sh ../verify.sh 2>&1";
    said.clear();
    EXPECT_EQ(RunCommand(verify, &said), 0) << said;
    EXPECT_EQ(said, "Verified OK\n");

    // One digit of the serial number changed.
    std::string bytes = ReadFileBytes(recordFile);
    bytes[line.find(",4817263") + 1] = '5';
    WriteFileBytes(recordFile, bytes);
    said.clear();
    EXPECT_NE(RunCommand(verify, &said), 0) << said;
    EXPECT_NE(said.find("Verification failure"), std::string::npos) << said;
}

// Without a display scripts/run says so at once: nothing installed, configured or built.
TEST(ReadmeCommands, RunWithoutADisplaySaysSoAtOnce)
{
    TempDir dir;
    const fs::path build = dir / "build";
    const auto start = std::chrono::steady_clock::now();
    std::string said;
    const int rc = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM BUILD_DIR='" + build.string()
                                  + "' timeout 10 '" LEDGERBOX_SOURCE_DIR "/scripts/run' 2>&1",
                              &said);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(rc, 0);
    EXPECT_EQ(said, "scripts/run: the program needs a graphical session, and there is none here"
                    " (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
    EXPECT_FALSE(fs::exists(build));
}

} // namespace
