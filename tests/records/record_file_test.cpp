// The daily record file: appending with CR LF, the change of day, the queue, the unavailable
// folder, write failures, records left at destruction, and the file check.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "records/record_file.h"
#include "records/record_signature.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

// The file's size at each fdatasync of this process (the test binary links with
// --wrap=fdatasync, so the record file's calls come here first).
std::vector<long long> g_syncedSizes;

// With --wrap the linker sends calls of fdatasync to __wrap_fdatasync and binds __real_fdatasync
// to the system's function. Both names are fixed by that option, and extern "C" keeps them
// unmangled.
extern "C" int __real_fdatasync(int fd);
extern "C" int __wrap_fdatasync(int fd)
{
    struct stat st {};
    // The size is taken before the real sync, so it tells what the file held when the sync was
    // asked for. A failed fstat still adds an entry, -1, which keeps the count of syncs right.
    g_syncedSizes.push_back(::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1);
    return __real_fdatasync(fd);
}

namespace {

// Compared letter for letter with the message shown to the user, so a change of wording in the
// program has to be made here too.
const char* const kUnavailable = "Каталог файлов для записи серийных номеров банкнот недоступен или не существует.";

// Gives each test a folder, test keys and a clock of its own. The settings are process-wide and
// are put back in TearDown.
class RecordFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // AddRecord signs the text at once, so keys must be loaded before a record can be queued.
        ASSERT_TRUE(UseTestKeys());
        m_saved = g_settings;
        g_settings.Folder = m_dir.path().string();
        m_now = LocalTime(2026, 3, 3, 9, 5, 7);
    }
    void TearDown() override { g_settings = m_saved; }

    RecordClock Clock()
    {
        // The clock reads m_now at each call, so a test moves time by assigning to m_now while a
        // record file is open.
        return [this] { return m_now; };
    }
    std::string FileOf(int year, int month, int day) const
    {
        // Noon stands for the day, well away from midnight, where a small shift would name another
        // file.
        return ReadFileBytes(m_dir / MakeRecordFileName(LocalTime(year, month, day, 12, 0, 0)));
    }
    // Seven digits, as the denomination 1000 requires: Text(0) ends in 1234500 and Text(12) in
    // 1234512.
    static std::string Text(int i) { return "1000RUB_1997_F_S," + std::to_string(1234500 + i); }

    // Declared first, so the zone is set before the other members are built and restored after
    // they are gone.
    ScopedTimeZone m_tz{kBerlinTz};
    TempDir m_dir;
    MessageRecorder m_messages;
    CSettings m_saved;
    int64_t m_now = 0;
};

std::string LineOf(const CBanknoteRecord& r)
{
    // The line without its CR LF, which the record file adds when it writes; the tests append it
    // themselves.
    return std::string(r.m_szLine, r.m_nLength);
}

TEST_F(RecordFileTest, FileNameIsTheLocalDate)
{
    EXPECT_EQ(MakeRecordFileName(LocalTime(2026, 3, 3, 0, 0, 0)), "kiv_validation_2026_03_03.log");
    EXPECT_EQ(MakeRecordFileName(LocalTime(2026, 12, 31, 23, 59, 59)), "kiv_validation_2026_12_31.log");
    // Without an argument the name follows the real date, so just its length can be compared.
    EXPECT_EQ(MakeRecordFileName().size(), std::string("kiv_validation_2026_03_03.log").size());
}

TEST_F(RecordFileTest, AppendsSignedLinesWithCrLf)
{
    const std::string earlier = "an earlier line\r\n";
    // Content from before the open must survive, since the file is appended to.
    WriteFileBytes(m_dir / MakeRecordFileName(m_now), earlier);
    std::string expected = earlier;
    {
        CRecordFile file(Clock());
        ASSERT_TRUE(file.OpenToday());
        EXPECT_FALSE(file.OpenToday());  // already open: nothing shown
        CBanknoteRecord record;
        for (int i = 0; i < 2; ++i) {
            record.Reset();
            ASSERT_TRUE(file.AddRecord(Text(i), &record));
            EXPECT_EQ(record.GetNumber(), std::to_string(1234500 + i));
            expected += LineOf(record) + "\r\n";
        }
        record.Reset();
        // A refused text is not queued, yet its parsed fields stay in the record, where the caller
        // can read them.
        EXPECT_FALSE(file.AddRecord("300RUB_1997_F_S,1234567", &record));
        EXPECT_EQ(record.GetDenomination(), "300");
        EXPECT_EQ(file.m_pending.size(), 2u);
        // Each successful Flush writes one record, so two waiting records take two calls and the
        // third finds nothing.
        EXPECT_TRUE(file.Flush(false));
        EXPECT_TRUE(file.Flush(true));
        EXPECT_FALSE(file.Flush(true));  // empty queue
        // Read while the file is still open: the lines are there without waiting for Close.
        EXPECT_EQ(FileOf(2026, 3, 3), expected);
        file.m_file.Close();
        EXPECT_FALSE(file.Flush(true));  // closed file
    }
    EXPECT_EQ(FileOf(2026, 3, 3), expected);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(RecordFileTest, BadLinesAreDroppedWithoutAMessage)
{
    CRecordFile file(Clock());
    ASSERT_TRUE(file.OpenToday());
    // The explicit length 6 keeps the zero byte at the start of the binary text. The last entry is
    // a good text spoilt by one trailing '|'.
    const std::string bad[] = {"", std::string(1000, '7'), std::string("\x00\xff\x01|\r\n", 6),
                               "no separators at all", "1000RUB_1997_F_S,1234567|"};
    for (const std::string& line : bad) {
        CBanknoteRecord r;
        EXPECT_FALSE(file.AddRecord(line, &r));
        // A length of zero shows that no line was made for the refused text.
        EXPECT_EQ(r.m_nLength, 0);
    }
    EXPECT_TRUE(file.m_pending.empty());
    EXPECT_FALSE(file.Flush(true));
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(RecordFileTest, RecordsQueuedBeforeMidnightGoToTheNewDaysFile)
{
    m_now = LocalTime(2026, 3, 3, 23, 59, 50);
    CRecordFile file(Clock());
    ASSERT_TRUE(file.OpenToday());
    CBanknoteRecord a, b;
    ASSERT_TRUE(file.AddRecord(Text(1), &a));
    ASSERT_TRUE(file.AddRecord(Text(2), &b));
    m_now = LocalTime(2026, 3, 4, 0, 0, 5);
    // False does not mean an empty queue here: the call that notices the new day spends itself on
    // changing the file, and both records still wait.
    EXPECT_FALSE(file.Flush(true));  // moves to the new file, writes nothing
    EXPECT_EQ(file.m_strFileName, "kiv_validation_2026_03_04.log");
    EXPECT_EQ(FileOf(2026, 3, 4), "");
    EXPECT_TRUE(file.Flush(true));
    EXPECT_TRUE(file.Flush(true));
    EXPECT_FALSE(file.Flush(true));
    EXPECT_EQ(FileOf(2026, 3, 4), LineOf(a) + "\r\n" + LineOf(b) + "\r\n");
    // The day of writing decides the file, not the day of the stamp. The line keeps the time of
    // AddRecord, as the date checked below shows.
    EXPECT_EQ(FileOf(2026, 3, 3), "");
    EXPECT_EQ(a.GetDate(), "03.03.2026 23:59:50");
}

TEST_F(RecordFileTest, TheEleventhWaitingRecordWritesTheOldest)
{
    CRecordFile file(Clock());
    ASSERT_TRUE(file.OpenToday());
    CBanknoteRecord first;
    ASSERT_TRUE(file.AddRecord(Text(0), &first));
    for (int i = 1; i < 10; ++i) {
        CBanknoteRecord r;
        ASSERT_TRUE(file.AddRecord(Text(i), &r));
    }
    // Ten records may wait in memory; none of them has reached the file yet.
    EXPECT_EQ(FileOf(2026, 3, 3), "");
    CBanknoteRecord eleventh;
    ASSERT_TRUE(file.AddRecord(Text(10), &eleventh));
    // The eleventh call wrote the oldest record itself, without a Flush, and so brought the queue
    // back to ten in the order of arrival.
    EXPECT_EQ(file.m_pending.size(), 10u);
    EXPECT_EQ(FileOf(2026, 3, 3), LineOf(first) + "\r\n");
}

TEST_F(RecordFileTest, UnavailableFolderIsReportedAndRecordsWait)
{
    g_settings.Folder = (m_dir / "not-there").string();
    CRecordFile file(Clock());
    EXPECT_FALSE(file.OpenToday());
    ASSERT_EQ(m_messages.Messages().size(), 1u);
    EXPECT_EQ(m_messages.Messages()[0].text, kUnavailable);
    EXPECT_EQ(m_messages.Messages()[0].caption, "Внимание");
    EXPECT_EQ(m_messages.Messages()[0].flags, unsigned(MB_OK | MB_ICONERROR));
    // Twelve is more than the ten that wait beside an open file: with no file to write to, the
    // queue grows past that limit and drops nothing.
    for (int i = 0; i < 12; ++i) {
        CBanknoteRecord r;
        EXPECT_TRUE(file.AddRecord(Text(i), &r));
    }
    EXPECT_EQ(file.m_pending.size(), 12u);
    EXPECT_FALSE(file.Flush(true));
    // The folder comes back: the next open writes everything that waited.
    std::filesystem::create_directory(m_dir / "not-there");
    ASSERT_TRUE(file.OpenToday());
    // Each true stands for one written record. The clock stands still, so no change of day can end
    // the loop early.
    while (file.Flush(true)) {
    }
    EXPECT_TRUE(file.m_pending.empty());
    // A signed line is longer than 100 bytes, so twelve of them exceed 1200.
    EXPECT_EQ(ReadFileBytes(m_dir / "not-there" / file.m_strFileName).size() > 12 * 100, true);
}

TEST_F(RecordFileTest, RecordsLeftAtDestructionAreWrittenWhenPossible)
{
    std::string expected;
    {
        CRecordFile file(Clock());
        ASSERT_TRUE(file.OpenToday());
        for (int i = 0; i < 3; ++i) {
            CBanknoteRecord r;
            ASSERT_TRUE(file.AddRecord(Text(i), &r));
            expected += LineOf(r) + "\r\n";
        }
        // Three records still wait when the file is closed, so the destructor at the end of the
        // block has to open it again to write them.
        file.m_file.Close();  // the owner closed it, as at the end of a run
    }
    EXPECT_EQ(FileOf(2026, 3, 3), expected);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(RecordFileTest, RecordsThatCannotBeWrittenAtDestructionAreReported)
{
    g_settings.Folder = (m_dir / "not-there").string();
    {
        CRecordFile file(Clock());
        EXPECT_FALSE(file.OpenToday());
        for (int i = 0; i < 3; ++i) {
            CBanknoteRecord r;
            ASSERT_TRUE(file.AddRecord(Text(i), &r));
        }
        // Drops the message from OpenToday, so that what is counted below comes from the
        // destructor.
        m_messages.Clear();
    }
    ASSERT_EQ(m_messages.Messages().size(), 1u);
    // One message covers the three records, giving their number and the reason, instead of one
    // message for each.
    EXPECT_EQ(m_messages.Messages()[0].text,
              std::string("Записи о банкнотах, не сохранённые в файле серийных номеров: 3. Причина: ") + kUnavailable);
    EXPECT_EQ(m_messages.Messages()[0].flags, unsigned(MB_OK | MB_ICONERROR));
}

TEST_F(RecordFileTest, WriteFailureKeepsTheRecordAndIsReportedAtTheEnd)
{
    // On Linux /dev/full opens normally and fails each write with ENOSPC, so the open succeeds and
    // the failure comes from the write alone.
    std::filesystem::create_symlink("/dev/full", m_dir / MakeRecordFileName(m_now));
    {
        CRecordFile file(Clock());
        ASSERT_TRUE(file.OpenToday());
        CBanknoteRecord r;
        ASSERT_TRUE(file.AddRecord(Text(0), &r));
        EXPECT_FALSE(file.Flush(true));
        // The record leaves the queue after a successful write, so a failed one can be tried
        // again.
        EXPECT_EQ(file.m_pending.size(), 1u);
        EXPECT_EQ(file.LastWriteError(), std::strerror(ENOSPC));
        // The check flushes first; a write that keeps failing does not hold it up.
        EXPECT_EQ(file.CheckFile((m_dir / "missing.log").string(), nullptr), 0);
        EXPECT_EQ(file.m_pending.size(), 1u);
    }
    ASSERT_EQ(m_messages.Messages().size(), 1u);
    const std::string& text = m_messages.Messages()[0].text;
    // Searched for and not compared whole, because the system's error text follows the reason.
    EXPECT_NE(text.find(": 1. Причина: Ошибка записи в файл серийных номеров банкнот: "), std::string::npos) << text;
}

// Each written line reaches the disk before the next banknote is read: one fdatasync per
// line, made once the whole line is in the file.
TEST_F(RecordFileTest, EveryWrittenLineIsSyncedToTheDisk)
{
    CRecordFile file(Clock());
    ASSERT_TRUE(file.OpenToday());
    // The list is shared by the whole process, so entries from earlier tests and from the open are
    // removed first.
    g_syncedSizes.clear();
    std::vector<long long> lineEnds;
    long long size = 0;
    for (int i = 0; i < 3; ++i) {
        CBanknoteRecord r;
        ASSERT_TRUE(file.AddRecord(Text(i), &r));
        ASSERT_TRUE(file.Flush(true));
        // The 2 is the CR LF after the line. A sync made before the line end was written would
        // record a size two bytes short.
        size += r.m_nLength + 2;
        lineEnds.push_back(size);
    }
    // Comparing the lists checks the number of syncs and their moment together: with lines of n
    // bytes the sizes would be n + 2, 2n + 4 and 3n + 6.
    EXPECT_EQ(g_syncedSizes, lineEnds);
    EXPECT_FALSE(file.Flush(true)); // nothing waits: nothing written, nothing synced
    EXPECT_EQ(g_syncedSizes.size(), 3u);
}

// A banknote text that cannot be signed is in no file; the owner gets it to tell the user.
// Texts that are no banknote are not among them.
TEST_F(RecordFileTest, TextsThatCannotBeSignedAreHandedToTheOwner)
{
    CRecordFile file(Clock());
    ASSERT_TRUE(file.OpenToday());
    CBanknoteRecord r;
    ASSERT_TRUE(file.AddRecord(Text(0), &r));
    // The first record was signed before the keys went, so it stays in the queue and is still
    // there at the end.
    ClearRecordSigningKeys();
    EXPECT_FALSE(file.AddRecord(Text(1), &r));
    EXPECT_FALSE(file.AddRecord("300RUB_1997_F_S,1234567", &r));
    EXPECT_FALSE(file.AddRecord(Text(2), &r));
    // The texts come back in the order they were read, without the 300 text, which is refused as a
    // banknote and not for want of a key. Taking them empties the list.
    EXPECT_EQ(file.TakeUnsignedTexts(), (std::vector<std::string> {Text(1), Text(2)}));
    EXPECT_TRUE(file.TakeUnsignedTexts().empty());
    EXPECT_EQ(file.m_pending.size(), 1u);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(RecordFileTest, FilesAreNotShared)
{
    CRecordFile first(Clock());
    ASSERT_TRUE(first.OpenToday());
    CRecordFile second(Clock());
    // While one object has the file open, another gets it neither for writing nor for reading, and
    // each attempt shows its own message.
    EXPECT_FALSE(second.OpenToday());
    EXPECT_FALSE(second.OpenForRead());
    EXPECT_EQ(m_messages.Messages().size(), 2u);
    first.m_file.Close();
    EXPECT_TRUE(second.OpenForRead());
    EXPECT_EQ(second.m_nMode, kRecordFileReadMode);
    // A file opened for reading takes no records, so Flush refuses.
    EXPECT_FALSE(second.Flush(true));
}

TEST_F(RecordFileTest, CheckFile)
{
    std::string lines[3];
    {
        CRecordFile writer(Clock());
        ASSERT_TRUE(writer.OpenToday());
        for (int i = 0; i < 3; ++i) {
            CBanknoteRecord r;
            ASSERT_TRUE(writer.AddRecord(Text(i), &r));
            lines[i] = LineOf(r);
        }
        // The check writes what waits before it reads.
        EXPECT_EQ(writer.CheckFile((m_dir / writer.m_strFileName).string(), nullptr), 3);
        // The three records had been queued without a Flush, so the count of 3 above could come
        // only from lines the check wrote itself.
        EXPECT_TRUE(writer.m_pending.empty());
    }
    std::string altered = lines[1];
    // Picks a digit that surely differs from the one there: '9' becomes '8', anything else becomes
    // '9'.
    altered[40] = altered[40] == '9' ? '8' : '9';
    const std::string line99 = lines[0].substr(0, 99);

    // The result is the number of lines when all are good and -1 when one is bad; the list names
    // each bad line by its index from 0 and its text. Lines are read in pieces of at most 1023
    // characters that count as lines of their own: 1500 characters give 1023 at index 0 and 477 at
    // index 1. A zero byte ends the reported text, so the binary line is listed as empty.
    struct Case {
        const char* what;
        std::string content;
        int expected;
        std::vector<std::pair<int, std::string>> bad;
    } cases[] = {
        {"three lines, CR LF", lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n", 3, {}},
        {"LF only", lines[0] + "\n" + lines[1] + "\n", 2, {}},
        {"last line without a line end", lines[0] + "\r\n" + lines[1], 2, {}},
        {"one line altered", lines[0] + "\r\n" + altered + "\r\n" + lines[2] + "\r\n", -1, {{1, altered}}},
        {"empty line", lines[0] + "\r\n\r\n" + lines[2] + "\r\n", -1, {{1, ""}}},
        {"99 characters", line99 + "\r\n" + lines[2] + "\r\n", -1, {{0, line99}}},
        {"lone CR stays in the line", "\r" + lines[0] + "\r\n", -1, {{0, "\r" + lines[0]}}},
        {"long line in pieces", std::string(1500, 'x') + "\n", -1, {{0, std::string(1023, 'x')}, {1, std::string(477, 'x')}}},
        {"empty file", "", 0, {}},
        {"binary", std::string("\x00\x01\xff|\r\n", 6) + lines[2] + "\n", -1, {{0, ""}}},
    };
    for (const Case& c : cases) {
        const auto path = m_dir / "check.log";
        WriteFileBytes(path, c.content);
        CRecordFile file(Clock());
        std::vector<std::pair<int, std::string>> bad;
        EXPECT_EQ(file.CheckFile(path.string(), &bad), c.expected) << c.what;
        EXPECT_EQ(bad, c.bad) << c.what;
        // The check closes the file after itself on good and bad content alike, which leaves the
        // file free for the next open.
        EXPECT_FALSE(file.m_file.IsOpen());
    }
    CRecordFile file(Clock());
    // A missing file gives 0 like an empty one, and without a message.
    EXPECT_EQ(file.CheckFile((m_dir / "missing.log").string(), nullptr), 0);
    EXPECT_TRUE(m_messages.Messages().empty());
    // A folder or a pipe is no record file: refused with the message, never waited on.
    ASSERT_EQ(mkfifo((m_dir / "pipe.log").c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until something writes to it, and nothing does
    // here, so a check that simply opened it would hang the test.
    EXPECT_EQ(file.CheckFile((m_dir / "pipe.log").string(), nullptr), 0);
    EXPECT_EQ(file.CheckFile(m_dir.path().string(), nullptr), 0);
    // One message each for the pipe and the folder, none from the cases before.
    EXPECT_EQ(m_messages.Messages().size(), 2u);
}

} // namespace
