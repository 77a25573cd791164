// The record-signing keys in the program's layout: taken from the first folder that holds a
// usable key; without one, a message names every place looked at, why each was not used, and
// the command that makes the pair.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include <grp.h>
#include <sys/stat.h>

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

// At start-up a private key beside another pair's public key is told once, naming both files;
// both stay in use. A pair, or half of one, is not told.
TEST_F(RecordKeysTest, KeysOfDifferentPairsAreToldNamingBothFiles)
{
    struct Case {
        const char* name;
        fs::path privateKey;       // put in the user's folder; empty for none
        fs::path publicKey;        // empty for none
        const char* publicFolder;  // "user" or "system"
        bool told;
    };
    const fs::path priv = TestKeys().privatePem, own = TestKeys().publicPem, other = OtherTestKeys().publicPem;
    const Case cases[] = {
        {"one pair", priv, own, "user", false},
        {"another pair's public key", priv, other, "user", true},
        {"another pair's public key in the system folder", priv, other, "system", true},
        {"no public key", priv, {}, "user", false},
        {"no private key", {}, other, "user", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {"user", "system"})
            for (const char* file : {kRecordPrivateKeyFileName, kRecordPublicKeyFileName})
                fs::remove(m_dir / folder / file);
        if (!c.privateKey.empty())
            fs::copy_file(c.privateKey, m_dir / "user" / kRecordPrivateKeyFileName);
        if (!c.publicKey.empty())
            fs::copy_file(c.publicKey, m_dir / c.publicFolder / kRecordPublicKeyFileName);
        ClearRecordSigningKeys();
        m_messages.Clear();
        LoadRecordKeys();
        if (!c.told) {
            EXPECT_EQ(m_messages.Texts(), std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(m_messages.Texts().size(), 1u);
        const std::string files = "\n" + Place("user", kRecordPrivateKeyFileName) + "\n"
                                  + Place(c.publicFolder, kRecordPublicKeyFileName) + "\n";
        EXPECT_NE(m_messages.Texts()[0].find(files), std::string::npos) << m_messages.Texts()[0];
        EXPECT_EQ(m_messages.Messages()[0].flags, static_cast<unsigned>(MB_OK | MB_ICONWARNING));
        // Nothing else changes: lines are signed, and read as forged with this public key.
        CBanknoteRecord r;
        r.m_strText = "1000RUB_1997_F_S,1234567";
        ASSERT_EQ(r.Sign(), kSignOk);
        EXPECT_EQ(r.ParseAndVerify(), kLineSignatureError);
    }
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

std::string GroupOf(const fs::path& file)
{
    struct stat st {};
    const group* g = ::stat(file.c_str(), &st) == 0 ? getgrgid(st.st_gid) : nullptr;
    return g ? g->gr_name : "";
}

// A group, a key maker's refusal and a pair that is not one: a group is checked before
// anything is made and, on a pair that is there already, takes its private key to it (mode
// 0640, and says so); a public key that is not the private key's own is refused naming both
// files. Every refusal leaves the folder as it was.
TEST(MakeKeysTool, GroupsAndPairsThatDoNotMatch)
{
    TempDir dir;
    const std::string tool = "LEDGERBOX_SYSTEM_CONFIG_DIR='" + (dir / "etc").string() + "' '" LEDGERBOX_SOURCE_DIR
                             "/scripts/make-keys'";
    // A group this user may give files to, other than their own where there is one.
    std::string group;
    ASSERT_EQ(RunCommand("{ { if [ \"$(id -u)\" = 0 ]; then getent group | cut -d: -f1; else id -Gn | tr ' ' '\\n'; fi; }"
                         " | grep -vx \"$(id -gn)\"; id -gn; } | head -n 1 | tr -d '\\n'", &group),
              0);
    const std::string privateKey = ReadFileBytes(TestKeys().privatePem);
    const std::string ownPublic = ReadFileBytes(TestKeys().publicPem);
    const std::string otherPublic = ReadFileBytes(OtherTestKeys().publicPem);
    const fs::path priv = dir / "etc" / kRecordPrivateKeyFileName;
    const fs::path pub = dir / "etc" / kRecordPublicKeyFileName;
    const std::string unknownGroup = "--system --group no-such-group-here";
    const std::string toGroup = "--system --group '" + group + "'";

    struct Case {
        const char* name;
        std::string privateKey, publicKey;  // empty: no file
        std::string args;
        bool shared;  // else refused, with every text of `said`
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"unknown group, no keys", "", "", unknownGroup, false, {"no-such-group-here"}},
        {"unknown group, a pair", privateKey, ownPublic, unknownGroup, false, {"no-such-group-here"}},
        {"a pair given to a group", privateKey, ownPublic, toGroup, true, {priv.string(), group, "0640"}},
        {"another pair's public key", privateKey, otherPublic, "'" + (dir / "etc").string() + "'", false,
         {priv.string(), pub.string()}},
        {"another pair's public key, with a group", privateKey, otherPublic, toGroup, false,
         {priv.string(), pub.string()}},
        {"a public key that is no key", privateKey, "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n",
         toGroup, false, {priv.string(), pub.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "etc");
        if (!c.privateKey.empty()) {
            fs::create_directories(dir / "etc");
            WriteFileBytes(priv, c.privateKey);
            fs::permissions(priv, fs::perms::owner_read | fs::perms::owner_write);
            WriteFileBytes(pub, c.publicKey);
        }
        const std::string groupBefore = GroupOf(priv);
        std::string said;
        const int rc = RunCommand(tool + " " + c.args + " 2>&1", &said);
        for (const std::string& text : c.said) {
            EXPECT_NE(said.find(text), std::string::npos) << text << " in: " << said;
        }
        EXPECT_EQ(rc == 0, c.shared) << said;
        if (c.privateKey.empty()) {
            EXPECT_FALSE(fs::exists(dir / "etc"));
            continue;
        }
        EXPECT_EQ(ReadFileBytes(priv), c.privateKey);
        EXPECT_EQ(ReadFileBytes(pub), c.publicKey);
        EXPECT_EQ(GroupOf(priv), c.shared ? group : groupBefore);
        EXPECT_EQ(fs::status(priv).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | (c.shared ? fs::perms::group_read : fs::perms::none));
    }
}

// The usage, and nothing of the script's code.
TEST(MakeKeysTool, HelpShowsTheUsageOnly)
{
    TempDir dir;
    std::string said;
    ASSERT_EQ(RunCommand("XDG_CONFIG_HOME='" + dir.path().string() + "' '" LEDGERBOX_SOURCE_DIR
                         "/scripts/make-keys' --help 2>&1", &said),
              0);
    EXPECT_NE(said.find("ledgerbox-make-keys --system [--group G]"), std::string::npos) << said;
    // It is the script's opening comment, and ends where the code begins.
    std::istringstream script(ReadFileBytes(LEDGERBOX_SOURCE_DIR "/scripts/make-keys"));
    std::string line, usage;
    std::getline(script, line);  // #!
    while (std::getline(script, line) && line.rfind('#', 0) == 0)
        usage += line.substr(line.rfind("# ", 0) == 0 ? 2 : 1) + "\n";
    EXPECT_EQ(said, usage);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace

namespace {

// Private keys the program cannot use, beside a public key or without one. The key maker
// refuses each, naming the files in the way and changing nothing (an empty file holds no key: a pair made
// in its place is as good); the program's message names the files to move aside and the
// command, and following it gives a usable pair while the files moved keep their bytes.
TEST(MakeKeysTool, UnusablePrivateKeysAreRefusedAndTheProgramsAdviceWorks)
{
    TempDir dir;
    const fs::path keys = dir / "keys";
    fs::create_directories(keys);
    const std::string openssl = "cd '" + keys.string() + "' && ";
    ASSERT_EQ(RunCommand(openssl + "openssl genrsa -out rsa.pem 1024 2>/dev/null"
                         " && openssl dsaparam -out p1024.pem 1024 2>/dev/null && openssl gendsa -out q224.pem p1024.pem 2>/dev/null"
                         " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048"
                         " -pkeyopt dsa_paramgen_q_bits:224 -out p2048.pem 2>/dev/null"
                         " && openssl gendsa -out p2048key.pem p2048.pem 2>/dev/null"
                         " && openssl dsa -in '" + TestKeys().privatePem.string() + "' -aes128 -passout pass:secret"
                         " -out secret.pem 2>/dev/null"),
              0);
    struct Case {
        const char* name;
        std::string privateKey;
    };
    const Case cases[] = {
        {"RSA", ReadFileBytes(keys / "rsa.pem")},
        {"DSA with a 224-bit q", ReadFileBytes(keys / "q224.pem")},
        {"DSA with a 2048-bit p", ReadFileBytes(keys / "p2048key.pem")},
        {"DSA with a pass phrase", ReadFileBytes(keys / "secret.pem")},
        {"garbage", "-----BEGIN DSA PRIVATE KEY-----\nnot a key\n-----END DSA PRIVATE KEY-----\n"},
        {"empty file", ""},
    };
    const std::string publicPem = ReadFileBytes(TestKeys().publicPem);

    // A portable program's folder with the key maker beside it, as the build lays it out.
    const fs::path program = dir / "program";
    fs::create_directories(program);
    fs::copy_file(LEDGERBOX_SOURCE_DIR "/scripts/make-keys", program / kMakeKeysToolName);
    WriteFileBytes(program / kPortableMarkerName, "");
    const AppPaths saved = GetAppPaths();
    SetAppPaths(MakeAppPaths(program / "ledgerbox"));
    const fs::path priv = program / kRecordPrivateKeyFileName;
    const fs::path pub = program / kRecordPublicKeyFileName;
    const fs::path aside = dir / "aside";
    const auto setUp = [&](const Case& c, bool withPublic) {
        fs::remove_all(aside);
        fs::remove(priv);
        fs::remove(pub);
        WriteFileBytes(priv, c.privateKey);
        if (withPublic)
            WriteFileBytes(pub, publicPem);
    };

    for (const Case& c : cases) {
        for (const bool withPublic : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withPublic ? ", with a public key" : ", alone"));
            // The key maker.
            setUp(c, withPublic);
            std::string said;
            const int rc = RunCommand(MakeKeysCommand() + " 2>&1", &said);
            if (c.privateKey.empty() && !withPublic) {
                EXPECT_EQ(rc, 0) << said;
                EXPECT_TRUE(LoadRecordKeyFromFiles(true));
                EXPECT_TRUE(LoadRecordKeyFromFiles(false));
            } else {
                EXPECT_NE(rc, 0);
                EXPECT_NE(said.find((c.privateKey.empty() ? pub : priv).string()), std::string::npos) << said;
                // Both in the way are named in one run: moving them aside once is enough.
                if (withPublic) {
                    EXPECT_NE(said.find(pub.string()), std::string::npos) << said;
                }
                EXPECT_EQ(ReadFileBytes(priv), c.privateKey);
                EXPECT_EQ(fs::exists(pub), withPublic);
                EXPECT_EQ(ReadFileBytes(pub), withPublic ? publicPem : "");
            }

            // The program's message, and its advice followed.
            setUp(c, withPublic);
            ClearRecordSigningKeys();
            MessageRecorder messages;
            EXPECT_FALSE(EnsureRecordSigningKey());
            ASSERT_EQ(messages.Texts().size(), 1u);
            const std::string step = "Переместите в другую папку, не удаляя (записи, подписанные ключом, могут его "
                                     "потребовать):\n" + priv.string() + (withPublic ? "\n" + pub.string() : "")
                                     + "\nзатем создайте ключи командой:\n" + MakeKeysCommand();
            EXPECT_NE(messages.Texts()[0].find(step), std::string::npos) << messages.Texts()[0];
            fs::create_directories(aside);
            fs::rename(priv, aside / kRecordPrivateKeyFileName);
            if (withPublic)
                fs::rename(pub, aside / kRecordPublicKeyFileName);
            EXPECT_EQ(RunCommand(MakeKeysCommand() + " >/dev/null 2>&1"), 0);
            EXPECT_TRUE(LoadRecordKeyFromFiles(true));
            EXPECT_TRUE(LoadRecordKeyFromFiles(false));
            EXPECT_EQ(ReadFileBytes(aside / kRecordPrivateKeyFileName), c.privateKey);
        }
    }
    SetAppPaths(saved);
    UseTestKeys();
}

} // namespace
