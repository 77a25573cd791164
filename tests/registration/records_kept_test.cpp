// No banknote is read and then dropped without a word: without a usable signing key the run
// does not start (and reads nothing from the scanner); a text that cannot be signed, or a record
// that cannot be written, during a run is told once and the run stops before it reads more.
#include "run_fixture.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/app_paths.h"
#include "records/record_file.h"
#include "records/record_keys.h"
#include "records/record_signature.h"

namespace {

namespace fs = std::filesystem;

// One banknote text to a block, so that each stream read meets one text.
std::vector<std::string> OneTextBlocks(const std::vector<std::string>& texts)
{
    std::vector<std::string> blocks;
    for (const std::string& t : texts)
        blocks.push_back(t + "(");
    return blocks;
}

class RecordsKeptTest : public RegistrationTest {
protected:
    RecordsKeptTest()
    {
        texts = {BanknoteText(11), BanknoteText(12), BanknoteText(13), BanknoteText(14), BanknoteText(15)};
        // The program's key folder for these tests: empty until a test puts a pair there.
        AppPaths paths;
        paths.configDirs = {m_dir / "keys"};
        SetAppPaths(paths);
    }
    ~RecordsKeptTest() override { SetAppPaths(m_savedPaths); }

    // The private key gone; the public one stays, so the test can verify what was written.
    void RemoveSigningKey() { LoadRecordPrivateKeyFile(m_dir / "no such key"); }
    std::size_t SignedCount() const { return m_manager.m_recordFile.m_pending.size() + RecordLines().size(); }

    // The scanner handed out texts[last] and nothing after it: the next text, if the test
    // queued it before the run stopped, is still in the scanner.
    void ExpectNothingReadAfter(std::size_t last) const
    {
        EXPECT_TRUE(m_nextBlock == last + 1 || (m_nextBlock == last + 2 && m_emulator.PendingText() == texts[last + 1].size() + 1))
            << m_nextBlock << " blocks fed, " << m_emulator.PendingText() << " bytes left in the scanner";
    }

    std::vector<std::string> texts;
    AppPaths m_savedPaths = GetAppPaths();
};

TEST_F(RecordsKeptTest, WithoutASigningKeyStartIsRefusedAndTheScannerIsNotRead)
{
    PlugScanner(false);
    RemoveSigningKey();
    FeedBlocks(OneTextBlocks(texts));
    FeedNext();
    m_manager.Start();

    EXPECT_EQ(m_manager.GetState(), Stopped);
    EXPECT_TRUE(m_owner.states.empty()); // never Starting
    EXPECT_EQ(m_emulator.RequestCount(), 0u);
    EXPECT_FALSE(fs::exists(RecordFilePath(0)));
    ASSERT_EQ(m_messages.Texts().size(), 1u);
    const std::string message = m_messages.Texts()[0];
    EXPECT_NE(message.find((m_dir / "keys" / kRecordPrivateKeyFileName).string()), std::string::npos) << message;
    EXPECT_NE(message.find(kMakeKeysToolName), std::string::npos) << message;

    // Once the pair is where the program looks, the next Start registers without a restart.
    fs::create_directories(m_dir / "keys");
    fs::copy_file(LoadRegistrationKeys().privatePem, m_dir / "keys" / kRecordPrivateKeyFileName);
    RemoveSigningKey();
    RunManager([&] {
        FeedNext();
        if (AllFed() && RecordLines().size() == texts.size())
            m_manager.RequestStop();
    });
    EXPECT_EQ(RecordedTexts(), texts);
    EXPECT_EQ(m_messages.Texts().size(), 1u);
}

TEST_F(RecordsKeptTest, KeyThatVanishesMidRunIsToldOnceAndTheRunStops)
{
    PlugScanner(false);
    FeedBlocks(OneTextBlocks(texts));
    bool vanished = false;
    RunManager([&] {
        if (!vanished && SignedCount() == 2) {
            RemoveSigningKey();
            vanished = true;
        }
        if (vanished || m_nextBlock < 2)
            FeedNext();
    });

    EXPECT_EQ(m_manager.GetState(), Stopped);
    ASSERT_EQ(m_messages.Texts().size(), 1u);
    EXPECT_NE(m_messages.Texts()[0].find("Регистрация остановлена"), std::string::npos) << m_messages.Texts()[0];
    EXPECT_NE(m_messages.Texts()[0].find(texts[2]), std::string::npos) << m_messages.Texts()[0];
    // Every text read before is in the file; nothing after the failing one was read.
    EXPECT_EQ(RecordedTexts(), std::vector<std::string>(texts.begin(), texts.begin() + 2));
    ExpectNothingReadAfter(2);
    // The scanner is left as a Stop leaves it.
    EXPECT_EQ(m_emulator.DeviceState()[2] & 0x08, 0);
}

TEST_F(RecordsKeptTest, RecordThatCannotBeWrittenIsToldOnceAndTheRunStops)
{
    PlugScanner(false);
    // A full disk under today's record file.
    fs::create_symlink("/dev/full", RecordFilePath(0));
    FeedBlocks(OneTextBlocks(texts));
    RunManager([&] { FeedNext(); });

    EXPECT_EQ(m_manager.GetState(), Stopped);
    ASSERT_EQ(m_messages.Texts().size(), 1u);
    const std::string message = m_messages.Texts()[0];
    EXPECT_NE(message.find(RecordFilePath(0).string()), std::string::npos) << message;
    EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
    // The banknote stays queued for a later write; no further banknote was read.
    EXPECT_EQ(m_manager.m_recordFile.m_pending.size(), 1u);
    ExpectNothingReadAfter(0);
}

} // namespace
