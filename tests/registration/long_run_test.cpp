// Ten thousand banknotes in one registration run at the emulator's fastest pace: every text
// recorded exactly once and in order, and the program's memory not growing with the count.
#include "run_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

constexpr int kBanknotes = 10000;
constexpr int kEarlyMark = 2000;
// What the process may grow by between the early mark and the end: a leak of a hundred bytes
// per banknote would show.
constexpr std::size_t kAllowedGrowth = 512 * 1024;

// The record folder in memory where there is one: every line and every piece's state wait for
// the disk (fdatasync), which would make this run the disk's test; each sync is checked by the
// record tests and measured by the registration bench. The folder is reached through a link
// beside the test's files: umockdev's preload takes every path under /dev/ for a device of its
// testbed, and its bookkeeping of such files races with its own thread.
class MemoryFolder {
public:
    explicit MemoryFolder(const std::filesystem::path& link)
    {
        char pattern[] = "/dev/shm/ledgerbox-long-run-XXXXXX";
        std::error_code ec;
        if (!::mkdtemp(pattern))
            return;
        m_memory = pattern;
        std::filesystem::create_directory_symlink(m_memory, link, ec);
        if (!ec)
            m_path = link;
    }
    ~MemoryFolder()
    {
        std::error_code ec;
        if (!m_memory.empty())
            std::filesystem::remove_all(m_memory, ec);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_memory;
    std::filesystem::path m_path;
};

TEST_F(RegistrationTest, TenThousandBanknotesAreEachRecordedOnceWithoutGrowingMemory)
{
    const MemoryFolder memory(m_dir / "records");
    if (!memory.Path().empty())
        g_settings.Folder = memory.Path().string();
    g_settings.QueryTimeout = 0;
    PlugScanner(false);
    std::vector<std::string> texts;
    texts.reserve(kBanknotes);
    for (int i = 0; i < kBanknotes; ++i)
        texts.push_back(BanknoteText(i + 1) + "(");
    FeedBlocks(texts);

    std::size_t rssEarly = 0;
    std::size_t rssLate = 0;
    const std::uint64_t ms = RunManager(
        [&] {
            FeedNext();
            // The emulator keeps every request it saw; that log is the test's, not the program's.
            if (m_emulator.RequestCount() > 1000)
                m_emulator.ClearRequests();
            if (rssEarly == 0 && m_nextBlock == kEarlyMark)
                rssEarly = ResidentBytes();
            if (AllFed() && m_manager.m_recordFile.m_pending.empty()) {
                if (rssLate == 0)
                    rssLate = ResidentBytes();
                m_manager.RequestStop();
            }
        },
        400000, 0);

    std::printf("%d banknotes in %llu ms; resident %zu KiB after %d, %zu KiB after %d\n", kBanknotes,
                static_cast<unsigned long long>(ms), rssEarly / 1024, kEarlyMark, rssLate / 1024, kBanknotes);
    const std::vector<std::string> recorded = RecordedTexts();
    ASSERT_EQ(recorded.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(recorded[i] + "(", texts[i]) << "line " << i;
    ASSERT_GT(rssEarly, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed memory back (its quarantine), so the resident size says
    // nothing there; its leak check at exit stands in for this one.
    EXPECT_LT(rssLate, rssEarly + kAllowedGrowth);
#endif
}

} // namespace
