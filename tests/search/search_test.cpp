/*
 * Runs the archive search on small folders of signed record files and compares the global hit list
 * and the recorded output with the expected ones. A test writes files into its own temporary
 * folder, builds parameters for it and runs the search in its own thread; hits are reduced to
 * short strings so that whole lists can be compared. Some cases stop a search from its event
 * dispatch or by the stop signal, and others check file name dates and digit counting without a
 * search.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "records/record_file.h"
#include "records/search_manager.h"
#include "search_fixture.h"
#include "core/waits.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// All digits differ, so this number shifted by one place differs from itself in every position and
// cannot also pass for a near match.
const std::string N = "1234567";

class SearchTest : public ::testing::Test {
protected:
    // The keys are installed once for the suite; every Line call signs with them.
    static void SetUpTestSuite()
    {
        InstallTestKeys();
    }
    void SetUp() override
    {
        m.SetOutput(&box);
        m.Attach(nullptr);
    }

    // The denomination and its index are separate parameters and have to be changed together: 1000
    // goes with 3, 2000 with 4.
    CSearchParams Params(const std::string& number, int64_t from, int64_t to, const std::string& denomination = "1000",
                         int index = 3)
    {
        CSearchParams p;
        p.strNumber = number;
        p.strDenomination = denomination;
        p.nDenominationIndex = index;
        p.strFolder = dir.path().string() + "/";
        p.timeFrom = from;
        p.timeTo = to;
        return p;
    }

    // Runs one search to its end in the calling thread, going through Starting first as a started
    // search does. The result is that of Run; the manager must be Stopped afterwards whether the
    // search succeeded, failed or was aborted. It does not suit a search that ends by an
    // exception.
    bool Search(const CSearchParams& p)
    {
        EXPECT_TRUE(m.SetParams(p));
        m.SetState(Starting);
        const bool result = m.Run();
        EXPECT_EQ(m.GetState(), Stopped);
        return result;
    }

    // "kind/shift/diffs@time" of every hit, in list order.
    static std::vector<std::string> Hits()
    {
        std::vector<std::string> out;
        for (const auto& h : g_searchResults)
            out.push_back(std::to_string(h.m_nKind) + "/" + std::to_string(h.m_nShift) + "/"
                          + std::to_string(h.m_nDiffCount) + " " + h.m_strNumber + "@" + std::to_string(h.m_time));
        return out;
    }
    // Builds the same string as Hits does for one entry, so the two formats must be changed
    // together.
    static std::string Hit(int kind, int shift, int diffs, const std::string& number, int64_t time)
    {
        return std::to_string(kind) + "/" + std::to_string(shift) + "/" + std::to_string(diffs) + " " + number + "@"
            + std::to_string(time);
    }
    std::string Line(const std::string& number, int64_t time, const std::string& denomination = "1000")
    {
        return SignedLine(BanknoteText(denomination, number), time);
    }

    TempDir dir;
    CSearchManager m;
    SearchSegmentRecorder box;
};

TEST_F(SearchTest, DateOfFileNames)
{
    struct Case {
        const char* name;
        bool valid;
        int64_t midnight;
    };
    // A month or day outside its general range is refused, but a day past the end of its month
    // rolls over: February 2026 has 28 days, so its 31st is 3 March, while in 2024 it has 29 and
    // the 31st is 2 March.
    const Case cases[] = {
        {"kiv_validation_2026_03_03.log", true, LocalTime(2026, 3, 3)},
        {"any prefix-2026_03_04.txt", true, LocalTime(2026, 3, 4)},
        {"2026_03_05.abc", true, LocalTime(2026, 3, 5)},
        {"2026_03_06", true, LocalTime(2026, 3, 6)},
        {"kiv_validation_2026_02_31.log", true, LocalTime(2026, 3, 3)},  // rolls over
        {"kiv_validation_2024_02_31.log", true, LocalTime(2024, 3, 2)},  // leap year
        {"kiv_validation_2026_13_01.log", false, 0},
        {"kiv_validation_2026_03_00.log", false, 0},
        {"kiv_validation_2026_03_32.log", false, 0},
        {"kiv_validation_1850_03_03.log", false, 0},
        {"kiv_validation_2026_03.log", false, 0},
        {"notes.txt", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // The starting value equals no expected midnight, so a call that returns true without
        // storing a date fails. After a refusal the value is not checked.
        int64_t midnight = -7;
        EXPECT_EQ(GetRecordFileDate(c.name, &midnight), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(midnight, c.midnight) << c.name;
        }
    }
}

TEST_F(SearchTest, ReadsDatedFilesUnderAnyPrefixAndSkipsTheRest)
{
    // Every line would be a hit by its number and time, so only the file name decides. The
    // differing seconds tell which file a hit came from.
    const int64_t t = LocalTime(2026, 3, 3, 10);
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line(N, t)});
    WriteRecordFile(dir / "any prefix-2026_03_04.txt", {Line(N, t + 1)});
    WriteRecordFile(dir / "2026_03_05.abc", {Line(N, t + 2)});
    WriteRecordFile(dir / "kiv_validation_2026_13_04.log", {Line(N, t + 3)});
    WriteRecordFile(dir / "kiv_validation_2026_03_00.log", {Line(N, t + 4)});
    WriteRecordFile(dir / "kiv_validation_1850_03_04.log", {Line(N, t + 5)});
    WriteRecordFile(dir / "notes.txt", {Line(N, t + 6)});
    // A directory whose name carries a date in the period must be passed over and not counted
    // among the files.
    std::filesystem::create_directory(dir / "kiv_validation_2026_03_04.log");

    EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
    // Name order: "2026_03_05.abc" < "any prefix-..." < "kiv_validation_...".
    EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 0, 0, N, t + 2), Hit(0, 0, 0, N, t + 1), Hit(0, 0, 0, N, t)}));
    EXPECT_EQ(m.GetCounters().files, 3);
}

TEST_F(SearchTest, PeriodBoundsForFilesAndRecords)
{
    // Files and records are bounded differently. The file dated exactly at the start is read, but
    // records at exactly the first or last second give no hit, while those one second inside do.
    const int64_t from = LocalTime(2026, 3, 3), to = LocalTime(2026, 3, 5, 23, 59, 59);
    WriteRecordFile(dir / "kiv_validation_2026_03_02.log", {Line(N, from - 60)});
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line(N, from), Line("1234560", from + 1)});
    WriteRecordFile(dir / "kiv_validation_2026_03_05.log", {Line(N, to), Line("1234561", to - 1)});
    // Registered on the last day, written after midnight: its file lies outside the period.
    WriteRecordFile(dir / "kiv_validation_2026_03_06.log", {Line("1234562", to - 30)});

    EXPECT_TRUE(Search(Params(N, from, to)));
    EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 0, 1, "1234560", from + 1), Hit(0, 0, 1, "1234561", to - 1)}));
}

TEST_F(SearchTest, RepeatsAreComparedOncePerRunOfVerifiedLines)
{
    const int64_t t = LocalTime(2026, 3, 3, 9);
    // The replacement always differs from the old character, so the signature near the end of the
    // line is surely broken while the number stays readable.
    std::string tampered = Line(N, t + 3);
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == '0' ? '1' : '0';
    WriteRecordFile(dir / "a_2026_03_03.log", {
        Line(N, t),                                     // hit
        "short garbage",                                // ignored
        std::string(120, 'x'),                          // format error
        tampered,                                       // bad signature: kind 1
        Line(N, t + 4),                                 // repeat of the verified line before
        Line("7654321", LocalTime(2020, 1, 1), "5000"), // another number, any time or denomination
        Line(N, t + 6),                                 // hit again
        Line(N, t + 7),                                 // repeat
    });
    // The same number of another denomination is a repeat too: numbers are compared alone.
    WriteRecordFile(dir / "b_2026_03_03.log", {Line(N, t + 8, "100"), Line(N, t + 9)});
    WriteRecordFile(dir / "c_2026_03_03.log", {Line(N, t + 10)}); // another file: hit again

    EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
    EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 0, 0, N, t), Hit(1, 0, 0, N, t + 3), Hit(0, 0, 0, N, t + 6),
                                                Hit(0, 0, 0, N, t + 10)}));

    // The per-line step gives the same with its memo.
    g_searchResults.clear();
    for (const char* name : {"a_2026_03_03.log", "b_2026_03_03.log", "c_2026_03_03.log"}) {
        // A new memo for each file keeps a repeat from reaching across files; with one memo for
        // all, the line of the third file would count as a repeat.
        CBanknoteRecord memo;
        std::string bytes = ReadFileBytes(dir / name);
        for (size_t p = 0; p < bytes.size();) {
            // The loop relies on every line ending in CR LF, as WriteRecordFile leaves it. The
            // pair is replaced by a single LF, which is what a text-mode read would hand over.
            size_t e = bytes.find("\r\n", p);
            std::string line = bytes.substr(p, e - p) + "\n";
            m.MatchLine(line.data(), static_cast<int>(line.size()), &memo);
            p = e + 2;
        }
    }
    EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 0, 0, N, t), Hit(1, 0, 0, N, t + 3), Hit(0, 0, 0, N, t + 6),
                                                Hit(0, 0, 0, N, t + 10)}));
}

TEST_F(SearchTest, AllEqualDigitsGiveThreeHitsInOrder)
{
    // A number of equal digits is unchanged by a shift, so this one line is a full match and both
    // shifts at once.
    const int64_t t = LocalTime(2026, 3, 3, 9, 30);
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line("7777777", t)});
    EXPECT_TRUE(Search(Params("7777777", LocalTime(2026, 3, 3), LocalTime(2026, 3, 4))));
    // The list and the box differ in order: the list has the right shift, the left shift, then the
    // full match, while the box shows the full match first.
    EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 2, 0, "7777777", t), Hit(0, 1, 0, "7777777", t),
                                                Hit(0, 0, 0, "7777777", t)}));
    const std::string text = box.Text();
    const size_t full = text.find("полное совпадение"), left = text.find("сдвигом влево"),
                 right = text.find("сдвигом вправо");
    ASSERT_NE(full, std::string::npos);
    EXPECT_LT(full, left);
    EXPECT_LT(left, right);
    // npos is the largest size_t, so with the two comparisons above this also proves that the left
    // shift was found.
    EXPECT_NE(right, std::string::npos);
}

TEST_F(SearchTest, ThreeDifferingDigitsGiveOnlyShifts)
{
    const int64_t t = LocalTime(2026, 3, 3, 9);
    // Against 1234567, 1299967 differs in the third to fifth digits, one too many for a near
    // match. 9123456 is a new digit before the first six, a left shift; 2345670 is the last six
    // with a new digit after them, a right shift. The list puts the right shift first although its
    // line comes later.
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log",
                    {Line("1299967", t), Line("9123456", t + 1), Line("2345670", t + 2)});
    EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 3), LocalTime(2026, 3, 4))));
    EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 2, 0, "2345670", t + 2), Hit(0, 1, 0, "9123456", t + 1)}));
    // Nine-digit numbers mark their last digit in a right shift.
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line("234567890", t, "2000")});
    EXPECT_TRUE(Search(Params("123456789", LocalTime(2026, 3, 3), LocalTime(2026, 3, 4), "2000", 4)));
    ASSERT_EQ(g_searchResults.size(), 1u);
    // Bit 8 is the ninth digit, the 0 that came in at the right end.
    EXPECT_EQ(g_searchResults[0].m_nDiffMask, 1u << 8);
}

TEST_F(SearchTest, AbortLeavesOnlyTheHeadings)
{
    const int64_t t = LocalTime(2026, 3, 3, 9);
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line(N, t)});
    WriteRecordFile(dir / "kiv_validation_2026_03_04.log", {Line(N, t + 86400)});
    // The page's abort arrives through the search's own event dispatch, once the walk has begun.
    class AbortingBox : public SearchSegmentRecorder {
    public:
        explicit AbortingBox(CSearchManager* m) : m_m(m) {}
        void Append(const std::string& text, SearchColour colour) override
        {
            // The segment is recorded before the count is tested, so 2 means that both headings
            // are in the box.
            SearchSegmentRecorder::Append(text, colour);
            if (m_segments.size() == 2)
                QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { m_m->RequestStop(); },
                                          Qt::QueuedConnection);
        }
        CSearchManager* m_m;
    } aborting(&m);
    m.SetOutput(&aborting);
    EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
    ASSERT_EQ(aborting.m_segments.size(), 2u);
    EXPECT_EQ(aborting.m_segments[0].text, "Поиск банкноты 1000 рублей с серийным номером №1234567\r\n");
    EXPECT_EQ(aborting.m_segments[1].text, "За период: с 01.03.2026 по 10.03.2026\r\n");
}

TEST_F(SearchTest, UnlistableFolderPrintsTheHeadingsAndReturnsFalse)
{
    WriteFileBytes(dir / "plain_file", "x");
    for (const std::string& folder : {(dir / "missing").string() + "/", (dir / "plain_file").string()}) {
        CSearchParams p = Params(N, 0, LocalTime(2030, 1, 1));
        p.strFolder = folder;
        EXPECT_FALSE(Search(p)) << folder;
        // Both rounds print into the same box and each expects two segments, so a search must
        // begin by clearing the earlier output.
        EXPECT_EQ(box.m_segments.size(), 2u);
        EXPECT_TRUE(g_searchResults.empty());
    }
}

TEST_F(SearchTest, IntegrityOnlyShowsTheNoticeAndSearchesNothing)
{
    MessageRecorder messages;
    // This text must survive: the integrity mode neither clears the box nor prints headings, which
    // leaves one segment at the end.
    box.Append("earlier output", kSearchBlack);
    CSearchParams p = Params(N, 0, LocalTime(2030, 1, 1));
    p.bIntegrityOnly = 1;
    EXPECT_TRUE(Search(p));
    ASSERT_EQ(messages.Messages().size(), 1u);
    EXPECT_EQ(messages.Messages()[0].text, "Проверка целостности в процессе разработки");
    EXPECT_EQ(messages.Messages()[0].caption, "Предупреждение");
    EXPECT_EQ(messages.Messages()[0].flags, static_cast<unsigned>(MB_ICONINFORMATION));
    EXPECT_EQ(box.m_segments.size(), 1u);
}

TEST_F(SearchTest, ParamsChangeOnlyWhileStopped)
{
    EXPECT_TRUE(m.SetParams(Params(N, 0, 1)));
    // The state is set by hand, with no search running; it alone makes SetParams refuse.
    m.SetState(Running);
    EXPECT_FALSE(m.SetParams(Params("7654321", 0, 1)));
}

TEST_F(SearchTest, PipesAndDevicesAreSkippedNotWaitedOn)
{
    const int64_t t = LocalTime(2026, 3, 3, 9);
    // Opening a pipe for reading normally blocks until a writer comes, so a search that treated it
    // as a file would hang here. Its name carries a date in the period, which leaves the file type
    // as the reason to skip it.
    ASSERT_EQ(RunCommand("mkfifo '" + (dir / "fifo_2026_03_03.log").string() + "'"), 0);
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line(N, t)});
    EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
    EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 0, 0, N, t)}));
}

TEST_F(SearchTest, EventsFlowDuringTheSearchAndAStopEndsItWithinASlice)
{
    // Many candidate lines with a bad signature: every one is verified, so the walk takes long.
    std::string bad = Line(N, LocalTime(2026, 3, 3, 9));
    // A badly signed line is not remembered as a verified one, so the identical lines after it are
    // not repeats and each costs a verification, 6000 over the four files.
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    for (int day = 3; day <= 6; ++day)
        WriteRecordFile(dir / ("kiv_validation_2026_03_0" + std::to_string(day) + ".log"),
                        std::vector<std::string>(1500, bad));
    // Several workers would share the lines and might finish before the stop is due.
    m.SetWorkerCount(1);
    // A zero timer fires at every dispatch: it measures the gaps and stops the search after 100 ms.
    QTimer timer;
    timer.setInterval(0);
    uint64_t start = 0, last = 0, maxGap = 0, stopAt = 0;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const uint64_t now = TickCountMs();
        // Zero means that no tick has come yet, so the time before the first dispatch is not
        // counted as a gap. stopAt is likewise zero until the stop is requested, which keeps the
        // request to one.
        if (last)
            maxGap = std::max(maxGap, now - last);
        last = now;
        if (!stopAt && now - start >= 100) {
            stopAt = now;
            m.RequestStop();
        }
    });
    start = TickCountMs();
    timer.start();
    EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
    const uint64_t end = TickCountMs();
    timer.stop();
    // Had the search ended before 100 ms, no stop would have been requested and the limit on the
    // stopping time would prove nothing.
    ASSERT_NE(stopAt, 0u);
    EXPECT_LT(maxGap, 50u);
    EXPECT_LT(end - stopAt, 50u);
    // Hits for bad signatures print nothing, so the headings are all that the box may hold.
    EXPECT_EQ(box.m_segments.size(), 2u);
    std::printf("longest gap between dispatches %llu ms, stopped %llu ms after the request\n",
                static_cast<unsigned long long>(maxGap), static_cast<unsigned long long>(end - stopAt));
}

TEST_F(SearchTest, StopSignalEndsTheSearchAndLeavesItStopped)
{
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line(N, LocalTime(2026, 3, 3, 9))});
    class StoppingBox : public SearchSegmentRecorder {
    public:
        void Append(const std::string& text, SearchColour colour) override
        {
            SearchSegmentRecorder::Append(text, colour);
            if (m_segments.size() == 2)
                PostStopMessage();
        }
    } stopping;
    m.SetOutput(&stopping);
    ASSERT_TRUE(m.SetParams(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
    m.SetState(Starting);
    // Unlike RequestStop, the stop signal leaves Run by an exception, which is why the Search
    // helper is not used. The state still has to be reset on that way out, since SetParams refuses
    // while it is not Stopped.
    EXPECT_THROW(m.Run(), stop_exception);
    EXPECT_EQ(m.GetState(), Stopped); // a later search can start
    EXPECT_EQ(stopping.m_segments.size(), 2u);
}

TEST_F(SearchTest, FileHeldByItsWriterIsSkipped)
{
    const int64_t t = LocalTime(2026, 3, 3, 9);
    WriteRecordFile(dir / "kiv_validation_2026_03_03.log", {Line(N, t)});
    WriteRecordFile(dir / "kiv_validation_2026_03_04.log", {Line(N, t + 86400)});
    {
        // The writer keeps the second file open during the first search, which must still succeed
        // and return the hit of the other file. The end of the scope releases the file.
        CRecordStream writer;
        ASSERT_TRUE(writer.Open(dir / "kiv_validation_2026_03_04.log", CRecordStream::Mode::Append));
        EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
        EXPECT_EQ(Hits(), (std::vector<std::string>{Hit(0, 0, 0, N, t)}));
    }
    EXPECT_TRUE(Search(Params(N, LocalTime(2026, 3, 1), LocalTime(2026, 3, 10))));
    // Two hits and not three: the file is readable again, and the list was started afresh.
    EXPECT_EQ(g_searchResults.size(), 2u);
}

TEST(CountDigitDiffsTest, CountsCapsAndMasks)
{
    // The starting value shows that the mask is overwritten even when nothing differs.
    uint32_t mask = 99;
    EXPECT_EQ(CountDigitDiffs("1234567", "1234567", &mask), 0);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(CountDigitDiffs("1234500", "1234567", &mask), 2);
    // The last two of seven digits differ, bits 5 and 6, which make 0x20 + 0x40.
    EXPECT_EQ(mask, 0x60u);
    EXPECT_EQ(CountDigitDiffs("7654321", "1234567", &mask), 3);
    // Only the middle 4 agrees, so bit 3 alone is clear among the seven.
    EXPECT_EQ(mask, 0x77u); // every differing position, though the count stops at 3
    EXPECT_EQ(CountDigitDiffs("12", "1234", &mask), 2);
    // The digits missing from the shorter number count as differing: positions 2 and 3 give 4 + 8.
    EXPECT_EQ(mask, 0xCu);
}

} // namespace
