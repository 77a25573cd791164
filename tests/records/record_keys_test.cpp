// The record-signing keys in the program's layout: taken from the first folder that holds a
// usable key; without one, a message names every place looked at, why each was not used, and
// the command that makes the pair.
#include <gtest/gtest.h>

#include <cctype>

#include "core/app_paths.h"
#include "records/banknote_record.h"
#include "records/record_keys.h"
#include "records/record_signature.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;

class RecordKeysTest : public testing::Test {
protected:
    void SetUp() override
    {
        AppPaths p;
        p.layout = FileLayout::Installed;
        p.programDir = m_dir / "bin";
        p.configDirs = {m_dir / "user", m_dir / "system"};
        SetAppPaths(p);
        for (const char* d : {"bin", "user", "system"})
            fs::create_directories(m_dir / d);
        ClearRecordSigningKeys();
    }
    void TearDown() override
    {
        SetAppPaths(m_savedPaths);
        UseTestKeys();
    }
    std::string Place(const char* folder, const char* file) const { return (m_dir / folder / file).string(); }

    AppPaths m_savedPaths = GetAppPaths();
    TempDir m_dir;
    MessageRecorder m_messages;
};

TEST_F(RecordKeysTest, NoKeyAnywhereNamesEveryPlaceAndTheCommand)
{
    EXPECT_FALSE(EnsureRecordSigningKey());
    ASSERT_EQ(m_messages.Texts().size(), 1u);
    const std::string text = m_messages.Texts()[0];
    EXPECT_NE(text.find("регистрация банкнот невозможна"), std::string::npos) << text;
    EXPECT_NE(text.find(Place("user", kRecordPrivateKeyFileName) + " — нет файла"), std::string::npos) << text;
    EXPECT_NE(text.find(Place("system", kRecordPrivateKeyFileName) + " — нет файла"), std::string::npos) << text;
    EXPECT_NE(text.find("\nledgerbox-make-keys"), std::string::npos) << text;
    EXPECT_EQ(m_messages.Messages()[0].flags, static_cast<unsigned>(MB_OK | MB_ICONERROR));

    // The archive search's key, the same way.
    EXPECT_FALSE(EnsureRecordVerifyingKey());
    ASSERT_EQ(m_messages.Texts().size(), 2u);
    EXPECT_NE(m_messages.Texts()[1].find("поиск в архиве невозможен"), std::string::npos);
    EXPECT_NE(m_messages.Texts()[1].find(Place("system", kRecordPublicKeyFileName) + " — нет файла"), std::string::npos);
}

TEST_F(RecordKeysTest, AnUnusableKeyIsPassedOverForTheNextPlace)
{
    // The user's folder holds a DSA key of the wrong size (q of 224 bits) and a file that is no key.
    ASSERT_EQ(RunCommand("cd '" + (m_dir / "user").string() + "' && openssl dsaparam -out p.pem 1024 2>/dev/null"
                         " && openssl gendsa -out '" + kRecordPrivateKeyFileName + "' p.pem 2>/dev/null"),
              0);
    WriteFileBytes(m_dir / "user" / kRecordPublicKeyFileName, "-----BEGIN PUBLIC KEY-----\nnot a key\n");
    std::string report;
    EXPECT_FALSE(LoadRecordKeyFromFiles(true, &report));
    EXPECT_NE(report.find(Place("user", kRecordPrivateKeyFileName) + " — не ключ DSA"), std::string::npos) << report;
    EXPECT_NE(report.find(Place("system", kRecordPrivateKeyFileName) + " — нет файла"), std::string::npos) << report;
    EXPECT_NE(GetRecordKeyState(true), kCryptoOk);

    // The administrator's pair in the system folder serves every user.
    fs::copy_file(TestKeys().privatePem, m_dir / "system" / kRecordPrivateKeyFileName);
    fs::copy_file(TestKeys().publicPem, m_dir / "system" / kRecordPublicKeyFileName);
    EXPECT_TRUE(EnsureRecordSigningKey());
    EXPECT_TRUE(EnsureRecordVerifyingKey());
    EXPECT_TRUE(m_messages.Texts().empty());
    CBanknoteRecord r;
    r.m_strText = "1000RUB_1997_F_S,1234567";
    EXPECT_EQ(r.Sign(), kSignOk);
}

TEST_F(RecordKeysTest, CommandNamesTheToolBesideTheProgramAndAPortableFolder)
{
    EXPECT_EQ(MakeKeysCommand(), "ledgerbox-make-keys");
    WriteFileBytes(m_dir / "bin" / kMakeKeysToolName, "");
    EXPECT_EQ(MakeKeysCommand(), (m_dir / "bin" / kMakeKeysToolName).string());

    TempDir portable;
    fs::create_directories(portable / "my program");
    WriteFileBytes(portable / "my program" / kPortableMarkerName, "");
    SetAppPaths(MakeAppPaths(portable / "my program" / "ledgerbox"));
    EXPECT_EQ(MakeKeysCommand(), "ledgerbox-make-keys \"" + (portable / "my program").string() + "\"");
}

} // namespace

namespace {

// The key maker as installed (ledgerbox-make-keys): the user's folder by default, the system
// folder when asked (the private key then readable by the group named), a public key made
// from a private key that lacks one, and never a public key replaced.
TEST(MakeKeysTool, FoldersAndHalfPairs)
{
    TempDir dir;
    const std::string tool = "'" LEDGERBOX_SOURCE_DIR "/scripts/make-keys'";
    const auto run = [&](const std::string& args) {
        return RunCommand("XDG_CONFIG_HOME='" + (dir / "config").string() + "' LEDGERBOX_SYSTEM_CONFIG_DIR='"
                          + (dir / "etc").string() + "' " + tool + " " + args + " >/dev/null 2>&1");
    };
    const fs::path user = dir / "config" / "ledgerbox";
    ASSERT_EQ(run(""), 0);
    ASSERT_TRUE(fs::exists(user / kRecordPrivateKeyFileName));
    AppPaths paths;
    paths.configDirs = {user};
    const AppPaths saved = GetAppPaths();
    SetAppPaths(paths);
    EXPECT_TRUE(LoadRecordKeyFromFiles(true));
    EXPECT_TRUE(LoadRecordKeyFromFiles(false));

    // The public key lost: made again from the private key, the same as before.
    const std::string publicBefore = ReadFileBytes(user / kRecordPublicKeyFileName);
    fs::remove(user / kRecordPublicKeyFileName);
    ASSERT_EQ(run(""), 0);
    EXPECT_EQ(ReadFileBytes(user / kRecordPublicKeyFileName), publicBefore);

    // The private key lost: the public key, which verifies the records signed before, stays.
    fs::remove(user / kRecordPrivateKeyFileName);
    EXPECT_NE(run(""), 0);
    EXPECT_FALSE(fs::exists(user / kRecordPrivateKeyFileName));
    EXPECT_EQ(ReadFileBytes(user / kRecordPublicKeyFileName), publicBefore);

    // The administrator's pair for every user of the workstation.
    std::string group;
    ASSERT_EQ(RunCommand("id -gn", &group), 0);
    while (!group.empty() && std::isspace(static_cast<unsigned char>(group.back())))
        group.pop_back();
    ASSERT_EQ(run("--system --group '" + group + "'"), 0);
    const fs::perms perms = fs::status(dir / "etc" / kRecordPrivateKeyFileName).permissions() & fs::perms::all;
    EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    paths.configDirs = {dir / "etc"};
    SetAppPaths(paths);
    EXPECT_TRUE(LoadRecordKeyFromFiles(true));
    SetAppPaths(saved);
    UseTestKeys();
}

} // namespace
