// The registration run under the loads a workstation meets: a backlog of texts waiting in
// the scanner, and a scanner on the bus that answers nothing.
#include "run_fixture.h"

#include <QElapsedTimer>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/settings.h"
#include "core/stop_haste.h"
#include "core/waits.h"
#include "link/scanner_protocol.h"
#include "records/record_file.h"
#include "shell/scanner_state.h"
#include "support/scanner_texts.h"

namespace {

constexpr int kWorking = static_cast<int>(RegistrationStatus::Working);

std::vector<int> Repeat(std::initializer_list<std::pair<int, int>> runs)
{
    std::vector<int> lengths;
    for (const auto& [count, length] : runs)
        lengths.insert(lengths.end(), static_cast<std::size_t>(count), length);
    return lengths;
}

// The bytes one stream read takes at most: where a backlog is cut.
constexpr std::size_t kReadBound = static_cast<std::size_t>(kMaxStreamPiecesPerCall) * kMaxStreamPiece;

class LoadTest : public RegistrationTest {
protected:
    // Runs the manager until the scanner has handed out all its text, and a few passes more,
    // so that a line recorded late or twice would show; `tick` (when given) runs first at
    // every tick.
    void ReadToTheEnd(const std::function<void()>& tick = nullptr)
    {
        QElapsedTimer settle;
        RunManager(
            [&] {
                if (tick)
                    tick();
                if (m_emulator.PendingText() != 0)
                    return;
                if (!settle.isValid())
                    settle.start();
                else if (settle.elapsed() > 200)
                    m_manager.RequestStop();
            },
            60000);
    }
    // Every text once, in order, signed (the openssl CLI agreeing on a sample), nothing told.
    void ExpectRecordedOnce(const std::vector<std::string>& texts)
    {
        EXPECT_EQ(RecordedTexts(), texts);
        const std::vector<std::string> lines = RecordLines();
        for (std::size_t i = 0; i < lines.size(); i += std::max<std::size_t>(1, lines.size() / 8))
            EXPECT_TRUE(VerifiesWithOpenssl(lines[i])) << lines[i];
        EXPECT_TRUE(m_messages.Messages().empty());
    }
    // The start of a cut text, as it waits between two runs in the run's state file.
    std::string HeldText() const
    {
        const StateFileRead read = ReadScannerRunState(std::filesystem::path(g_settings.Folder) / kScannerStateFileName);
        EXPECT_NE(read.outcome, StateFileOutcome::Missing);
        return std::string(read.state.unfinished.begin(), read.state.unfinished.end());
    }
};

// A backlog waiting in the scanner is read a bounded piece at a time; a text that a read's
// bound cuts in two is completed by the next read, so every text is recorded once, in order.
TEST_F(LoadTest, BacklogIsRecordedWholeWhereverTheReadsAreCut)
{
    PlugScanner(false);
    const std::vector<int> mixed = MixedLengths(1000);
    const std::vector<int> hundred(mixed.begin(), mixed.begin() + 100);
    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::string backlog; // empty: the texts, each with its terminator
        std::size_t recordedTexts;
    };
    std::vector<Case> cases = {
        {"100 texts at once", TextsOfLengths(hundred), "", 100},
        {"1,000 texts at once", TextsOfLengths(mixed), "", 1000},
        // 40 texts of 25 bytes: the bound falls right after a terminator.
        {"a read ends after a terminator", TextsOfLengths(Repeat({{40, 25}, {5, 24}})), "", 45},
        // 38 x 25 + 24 + 27 = 1001: the bound falls right before a terminator.
        {"a read ends before a terminator", TextsOfLengths(Repeat({{38, 25}, {1, 24}, {1, 27}, {5, 25}})), "", 45},
        // 39 x 25 + 24 = 999: the bound takes the first byte of the next text.
        {"a read ends one byte into a text", TextsOfLengths(Repeat({{39, 25}, {1, 24}, {5, 27}})), "", 45},
        // 30 x 25 + 9 x 27 = 993: the bound falls inside the 40th text.
        {"a read ends inside a text", TextsOfLengths(Repeat({{30, 25}, {10, 27}, {5, 24}})), "", 45},
    };
    // A line too long for the line buffer spans the bound; its end, which reads as a banknote
    // text on its own, is no text of the scanner's and must not be recorded.
    {
        const std::vector<std::string> texts = TextsOfLengths(Repeat({{12, 25}, {3, 24}}));
        std::string backlog;
        for (std::size_t i = 0; i < 12; ++i)
            backlog += texts[i] + "(";
        backlog += std::string(kReadBound - backlog.size(), 'x') + ScannerText(25, 9999999) + "(";
        for (std::size_t i = 12; i < texts.size(); ++i)
            backlog += texts[i] + "(";
        cases.push_back({"an over-long line spans the bound", texts, backlog, texts.size()});
    }

    int caseIndex = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = m_dir / ("case" + std::to_string(caseIndex++));
        std::filesystem::create_directory(folder);
        g_settings.Folder = folder.string();
        if (c.backlog.empty())
            c.backlog = Backlog(c.texts);
        ASSERT_GT(c.backlog.size(), kReadBound);
        // The whole backlog waits in the scanner before the first text is read.
        m_emulator.QueueText(c.backlog);
        ReadToTheEnd();
        EXPECT_EQ(RecordLines().size(), c.recordedTexts);
        ExpectRecordedOnce(c.texts);
    }
}

// A scanner on the bus that answers nothing: discovery searches it at every speed once, then
// asks it at the configured speed each pass, so the window is served at least every 500 ms
// (the query pause and one probe) but for that one search; a close request ends the run at
// once.
TEST_F(LoadTest, SilentScannerNeitherFreezesTheWindowNorHoldsTheExit)
{
    g_settings.QueryTimeout = 300;
    m_emulator.SetSilent(true);
    PlugScanner(false);

    constexpr qint64 kSilentMs = 10000;
    QElapsedTimer clock, sinceLoop, sinceStop;
    std::vector<qint64> longWaits; // event-loop waits over 500 ms
    qint64 longestWait = 0;
    QTimer loop; // runs whenever the event loop does
    loop.setInterval(0);
    QObject::connect(&loop, &QTimer::timeout, [&] {
        const qint64 wait = sinceLoop.restart();
        longestWait = std::max(longestWait, wait);
        if (wait > 500)
            longWaits.push_back(wait);
        if (clock.elapsed() > kSilentMs && !sinceStop.isValid()) {
            // What the window's close does to a running registration.
            sinceStop.start();
            m_manager.RequestStop();
        }
    });
    clock.start();
    sinceLoop.start();
    loop.start();
    RunManager(nullptr, 30000);
    const qint64 stopMs = sinceStop.elapsed();
    loop.stop();

    RecordProperty("longest_event_loop_wait_ms", std::to_string(longestWait));
    RecordProperty("stop_ms", std::to_string(stopMs));
    EXPECT_LE(longWaits.size(), 1u);
    EXPECT_LT(longestWait, 1200);
    ASSERT_TRUE(sinceStop.isValid());
    EXPECT_LT(stopMs, 1000);
    EXPECT_EQ(m_manager.GetState(), Stopped);
    // Discovery went on asking all along: the scanner is found as soon as it answers.
    EXPECT_GT(RequestsOf(emulator::kCmdIdentify), static_cast<int>(kSilentMs / 1000));
}

// The one search of a silent scanner is made again after it leaves and comes back: a scanner
// that comes back at another speed is found and switched back to the configured one.
TEST_F(LoadTest, ScannerBackAtAnotherSpeedIsFoundAfterASilentSpell)
{
    g_settings.QueryTimeout = 100;
    m_emulator.SetSilent(true);
    PlugScanner(false);
    enum class Phase { Silent, Replugged } phase = Phase::Silent;
    QElapsedTimer clock;
    clock.start();
    m_owner.onStatus = [&](int status) {
        if (status == kWorking)
            m_manager.RequestStop();
    };
    RunManager([&] {
        if (phase == Phase::Silent && clock.elapsed() > 1500) {
            UnplugScanner();
            m_emulator.SetSilent(false);
            m_emulator.SetSpeedIndex(6);
            PlugScanner(true);
            phase = Phase::Replugged;
        }
    });
    EXPECT_EQ(phase, Phase::Replugged);
    EXPECT_EQ(m_owner.statuses.back(), static_cast<int>(RegistrationStatus::Stopped));
    EXPECT_NE(std::find(m_owner.statuses.begin(), m_owner.statuses.end(), kWorking), m_owner.statuses.end());
    EXPECT_EQ(m_emulator.SpeedIndex(), 2);
}

// The tray's Stop in the middle of a backlog, and its Start later: a stop first completes the
// text in hand; a start of the next text that the completing piece brought waits for the next
// run. Over the four runs every text is recorded once.
TEST_F(LoadTest, StopsInTheMiddleOfABacklogLoseNoText)
{
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(400));
    const std::string backlog = Backlog(texts);
    m_emulator.QueueText(backlog);
    PlugScanner(false);
    for (int stop = 1; stop <= 3; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        const std::size_t stopAt = backlog.size() * static_cast<std::size_t>(stop) / 4;
        std::size_t readAtStop = 0;
        RunManager([&] {
            if (!readAtStop && backlog.size() - m_emulator.PendingText() >= stopAt) {
                readAtStop = backlog.size() - m_emulator.PendingText();
                m_manager.RequestStop();
            }
        });
        const std::size_t read = backlog.size() - m_emulator.PendingText();
        ASSERT_GT(m_emulator.PendingText(), 0u);
        // The text in hand at the stop was read to its end and recorded by this run.
        const auto begunAtStop = static_cast<std::size_t>(std::count(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(readAtStop), '(')) + 1;
        const std::vector<std::string> recorded = RecordedTexts();
        EXPECT_GE(recorded.size(), begunAtStop) << readAtStop;
        EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), texts.begin()));
        // The run ended on a piece's end: a text cut there waits for the next run, and only then.
        const std::size_t textStart = backlog.rfind('(', read - 1) + 1;
        EXPECT_EQ(HeldText(), backlog.substr(textStart, read - textStart)) << read;
    }
    ReadToTheEnd();
    EXPECT_EQ(HeldText(), "");
    ExpectRecordedOnce(texts);
}

// A stop while the rest of a block is being dropped (an empty line came early in it) reads on to
// the block's end within the stop's time, recording nothing of it. A scanner silent from the stop
// on keeps what it has not handed out, and the next start cuts that afresh.
TEST_F(LoadTest, StopWhileABlockIsDroppedReadsToTheBlocksEnd)
{
    PlugScanner(false);
    m_emulator.SetStreamPieceLengths({50});
    const std::string first = ScannerText(25, 1);
    // Just past the bound of one pass (1,000 bytes in pieces of 50), so that the stop comes
    // between two passes with two pieces of the block left, the first of them inside a text.
    const std::string block = first + "((" + Backlog(TextsOfLengths(Repeat({{38, 27}})));
    ASSERT_EQ((block.size() - kReadBound + 49) / 50, 2u);
    ASSERT_NE(block[kReadBound], '(');
    const std::vector<std::string> next = {ScannerText(24, 7000001), ScannerText(27, 7000002)};
    int caseIndex = 0;
    for (bool silentAfterStop : {false, true}) {
        SCOPED_TRACE(silentAfterStop ? "the scanner silent after the stop" : "the scanner answering");
        const std::filesystem::path folder = m_dir / ("case" + std::to_string(caseIndex++));
        std::filesystem::create_directory(folder);
        g_settings.Folder = folder.string();
        m_emulator.QueueText(block);
        std::size_t takenAtStop = 0;
        RunManager([&] {
            const std::size_t served = block.size() - m_emulator.PendingText();
            if (!takenAtStop && served > first.size() + 2 && m_emulator.PendingText() > 0) {
                takenAtStop = served;
                m_manager.RequestStop();
                if (silentAfterStop)
                    m_emulator.SetSilent(true);
            }
        });
        ASSERT_NE(takenAtStop, 0u);
        EXPECT_EQ(RecordedTexts(), std::vector<std::string> {first});
        EXPECT_EQ(HeldText(), "");
        std::string rest;
        if (silentAfterStop) {
            rest = block.substr(takenAtStop);
        } else {
            EXPECT_EQ(m_emulator.PendingText(), 0u);
        }

        m_emulator.SetSilent(false);
        m_emulator.QueueText(Backlog(next));
        ReadToTheEnd();
        std::vector<std::string> expected = {first};
        for (const std::string& text : BanknoteTextsOf(LinesOfBlock(rest + Backlog(next))))
            expected.push_back(text);
        ExpectRecordedOnce(expected);
        // The silent case recorded the rest of the block's texts: a start does not know the block.
        if (silentAfterStop) {
            EXPECT_GT(expected.size(), 1 + next.size());
        }
    }
}

// A stop in the middle of a backlog, with the scanner silent from then on, ends the run within a
// second with the link time-out as shipped (3 s): the stop's exchanges that only tell whether the
// scanner still answers wait a short while. The text in hand waits for the next run.
TEST_F(LoadTest, StopWithTheScannerThenSilentIsPrompt)
{
    g_settings.COMPortTimeout = CSettings {}.COMPortTimeout;
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(400));
    const std::string backlog = Backlog(texts);
    m_emulator.QueueText(backlog);
    PlugScanner(false);
    QElapsedTimer sinceStop;
    RunManager([&] {
        if (!sinceStop.isValid() && m_emulator.PendingText() < backlog.size() / 2) {
            sinceStop.start();
            m_manager.RequestStop();
            m_emulator.SetSilent(true);
        }
    });
    ASSERT_TRUE(sinceStop.isValid());
    RecordProperty("stop_ms", std::to_string(sinceStop.elapsed()));
    EXPECT_LT(sinceStop.elapsed(), 1000);
    EXPECT_EQ(m_manager.GetState(), Stopped);
    const std::size_t read = backlog.size() - m_emulator.PendingText();
    const std::size_t textStart = backlog.rfind('(', read - 1) + 1;
    EXPECT_EQ(HeldText(), backlog.substr(textStart, read - textStart));

    m_emulator.SetSilent(false);
    ReadToTheEnd();
    ExpectRecordedOnce(texts);
}

// A text reply lost in the middle of a backlog (a wrong check byte; the scanner sends that piece
// again when asked with the same number) ends the banknote passes; the start of a text that was
// in hand waits across the wind-down and the new connection for its rest.
TEST_F(LoadTest, LostRepliesInTheMiddleOfABacklogLoseNoText)
{
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(300));
    const std::string backlog = Backlog(texts);
    const auto insideText = [&](std::size_t pieces) { return backlog[pieces * kMaxStreamPiece - 1] != '('; };
    emulator::ReplyScript lost;
    lost.corruptCheck = true;
    lost.ForCommand(emulator::kCmdReadStream);
    const emulator::ReplyScript answer = emulator::ReplyScript().ForCommand(emulator::kCmdReadStream);
    // Piece 9, the first of the second read, right after a read that stopped at its bound
    // inside a text.
    ASSERT_TRUE(insideText(kMaxStreamPiecesPerCall));
    m_emulator.QueueScripts(kMaxStreamPiecesPerCall, answer);
    m_emulator.QueueScript(lost);
    // Piece 19, after pieces 17 and 18 of the third read had come, the second ending inside a text.
    ASSERT_TRUE(insideText(18));
    m_emulator.QueueScripts(10, answer);
    m_emulator.QueueScript(lost);
    // Piece 40, the last of the fifth read.
    m_emulator.QueueScripts(21, answer);
    m_emulator.QueueScript(lost);
    m_emulator.QueueText(backlog);
    PlugScanner(false);
    ReadToTheEnd();
    EXPECT_EQ(m_emulator.PendingScripts(), 0u);
    EXPECT_EQ(std::count(m_owner.statuses.begin(), m_owner.statuses.end(), kWorking), 4);
    ExpectRecordedOnce(texts);
}

// The start of a cut text is in hand when the scanner is switched off and on again, its stream
// emptied: the first text of the new connection is recorded on its own, nothing merged into it.
TEST_F(LoadTest, CutTextIsDroppedWhenTheScannerStartsAfresh)
{
    // The first read's bound falls inside the 40th text.
    const std::vector<std::string> before = TextsOfLengths(Repeat({{30, 25}, {10, 27}, {5, 24}}));
    ASSERT_NE(Backlog(before)[kReadBound - 1], '(');
    const std::vector<std::string> after = {ScannerText(25, 7000001), ScannerText(24, 7000002), ScannerText(27, 7000003)};
    m_emulator.QueueText(Backlog(before));
    PlugScanner(false);
    bool cycled = false;
    ReadToTheEnd([&] {
        if (!cycled && RequestsOf(emulator::kCmdReadStream) >= kMaxStreamPiecesPerCall) {
            ASSERT_EQ(RequestsOf(emulator::kCmdReadStream), kMaxStreamPiecesPerCall);
            UnplugScanner();
            m_emulator.ClearStream();
            m_emulator.QueueText(Backlog(after));
            PlugScanner(true);
            cycled = true;
        }
    });
    EXPECT_TRUE(cycled);
    std::vector<std::string> expected(before.begin(), before.begin() + 39);
    expected.insert(expected.end(), after.begin(), after.end());
    ExpectRecordedOnce(expected);
}

// The run's state file is taken only when it is a plain file of the user's own that nobody else
// may write, since what it holds is signed as the scanner's text and sent to the scanner. Any
// other is told once, naming it, and nothing of it is recorded or sent; the same state in a file
// of the user's own is taken whole: its texts recorded but for the one a killed program had
// written, its number asked with, and the settings it keeps for a scanner holding the pushed
// block put back at the end.
TEST_F(LoadTest, OnlyTheUsersOwnStateFileIsTaken)
{
    PlugScanner(false);
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
    ScannerSettings own = ScannerBlockSettings();
    own.detectorExitTimeout = static_cast<BYTE>(own.detectorExitTimeout ^ 0x55);
    ScannerRunState planted;
    planted.sequence = static_cast<BYTE>(g_streamSequence + 100);
    planted.recordFile = MakeRecordFileName(RunClock());
    planted.pending = {BanknoteText(99), BanknoteText(98)};
    PushedSettings pushed;
    std::memcpy(pushed.held, blockBefore.data(), kSettingsBlockLength);
    pushed.own = own;
    planted.pushed = {pushed};

    const auto writePlanted = [&](const std::filesystem::path& file, std::filesystem::perms mode) {
        ASSERT_TRUE(WriteScannerRunState(file, planted, nullptr));
        std::filesystem::permissions(file, mode);
    };
    using std::filesystem::perms;
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        bool taken;
    };
    // The user's own first: a sequence number is taken from a file only until the program has
    // taken pieces with its own.
    const std::vector<Case> cases = {
        {"the user's own", [&](const std::filesystem::path& file) {
             writePlanted(file, perms::owner_read | perms::owner_write);
             // The program that left it wrote the first of the two records before it was killed.
             CRecordFile written([this] { return RunClock(); });
             CBanknoteRecord record;
             ASSERT_TRUE(written.OpenToday());
             ASSERT_TRUE(written.AddRecord(planted.pending.front(), &record));
             ASSERT_TRUE(written.Flush(true));
         }, true},
        {"a link to a state file", [&](const std::filesystem::path& file) {
             writePlanted(file.parent_path() / "elsewhere", perms::owner_read | perms::owner_write);
             std::filesystem::create_symlink("elsewhere", file);
         }, false},
        {"a pipe", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        {"another user's", [&](const std::filesystem::path& file) {
             writePlanted(file, perms::owner_read | perms::owner_write);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
             }
         }, false},
        {"group-writable", [&](const std::filesystem::path& file) {
             writePlanted(file, perms::owner_read | perms::owner_write | perms::group_write);
         }, false},
        {"world-writable", [&](const std::filesystem::path& file) {
             writePlanted(file, perms::owner_read | perms::owner_write | perms::others_write);
         }, false},
        {"a damaged one", [](const std::filesystem::path& file) {
             WriteFileBytes(file, "ledgerbox scanner state 1\nsequence 300\n");
             std::filesystem::permissions(file, perms::owner_read | perms::owner_write);
         }, false},
    };
    int caseIndex = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && ::geteuid() != 0)
            continue; // only root can give a file away
        const std::filesystem::path folder = m_dir / ("case" + std::to_string(caseIndex++));
        std::filesystem::create_directory(folder);
        g_settings.Folder = folder.string();
        const std::filesystem::path file = folder / kScannerStateFileName;
        c.make(file);
        if (HasFatalFailure())
            return;
        m_messages.Clear();
        m_emulator.ClearRequests();
        const std::vector<std::string> texts = {BanknoteText(caseIndex * 10 + 1), BanknoteText(caseIndex * 10 + 2)};
        m_emulator.QueueText(Backlog(texts));
        ReadToTheEnd();

        std::vector<std::string> expected = texts;
        if (c.taken) {
            expected.insert(expected.begin(), planted.pending.begin(), planted.pending.end());
            ASSERT_FALSE(StreamNumbersAsked().empty());
            EXPECT_EQ(StreamNumbersAsked().front(), *planted.sequence);
            EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), SettingsBlockOf(own));
            EXPECT_TRUE(m_messages.Messages().empty());
            m_emulator.SetSettingsBlock(blockBefore);
        } else {
            EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
            ASSERT_EQ(m_messages.Texts().size(), 1u);
            EXPECT_NE(m_messages.Texts().front().find(file.string()), std::string::npos) << m_messages.Texts().front();
        }
        EXPECT_EQ(RecordedTexts(), expected);
    }
}

// A piece whose state cannot be saved (here its fresh file cannot be made) is not taken: the run
// stops, told once, and records nothing of it; the next start asks for the same piece again, and
// every text is recorded once.
TEST_F(LoadTest, PieceWhoseStateCannotBeSavedIsGivenBack)
{
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(40));
    const std::vector<std::string> first(texts.begin(), texts.begin() + 10);
    const std::vector<std::string> rest(texts.begin() + 10, texts.end());
    m_emulator.QueueText(Backlog(first));
    PlugScanner(false);
    const std::filesystem::path blocker = m_dir / (std::string(kScannerStateFileName) + ".new");
    RunManager([&] {
        // The first texts taken: the rest come once the state can no longer be saved.
        if (!std::filesystem::exists(blocker) && m_emulator.PendingText() == 0 && RecordLines().size() == first.size()) {
            std::filesystem::create_directories(blocker / "in the way");
            m_emulator.QueueText(Backlog(rest));
        }
    });
    EXPECT_EQ(m_manager.GetState(), Stopped);
    ASSERT_EQ(m_messages.Texts().size(), 1u);
    EXPECT_NE(m_messages.Texts().front().find(kScannerStateFileName), std::string::npos) << m_messages.Texts().front();
    EXPECT_EQ(RecordedTexts(), first);
    // The last request brought the piece that was given back.
    const std::vector<BYTE> asked = StreamNumbersAsked();
    ASSERT_FALSE(asked.empty());

    std::filesystem::remove_all(blocker);
    m_messages.Clear();
    m_emulator.ClearRequests();
    ReadToTheEnd();
    ASSERT_FALSE(StreamNumbersAsked().empty());
    EXPECT_EQ(StreamNumbersAsked().front(), asked.back());
    ExpectRecordedOnce(texts);
}

// The session's end (SIGTERM) while a scanner that answers at its real pace unloads a backlog: the
// signal reaches the link at once, the run asks for no further piece of the pass, and it ends
// within a second of the signal with the link time-out as shipped, its text in hand completed.
TEST_F(LoadTest, SignalWhileAPacedBacklogIsReadEndsTheRunWithinASecond)
{
    g_settings.COMPortTimeout = CSettings {}.COMPortTimeout;
    const std::vector<std::string> texts = TextsOfLengths(MixedLengths(400));
    const std::string backlog = Backlog(texts);
    m_emulator.QueueText(backlog);
    PlugScanner(false);
    m_server->SetPacedAtLineSpeed(true);
    std::thread signal;
    std::atomic<std::int64_t> signalledAt {0};
    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    RunManager(
        [&] {
            // A pass or two in, the signal comes in the middle of the next one's pieces; once the
            // event loop is reached, its handler asks the run to stop, as the exit does.
            if (!signal.joinable() && m_emulator.PendingText() < backlog.size() - 2 * kReadBound)
                signal = std::thread([&] {
                    SleepMs(200);
                    signalledAt = now();
                    HastenWaits();
                });
            if (signalledAt != 0)
                m_manager.RequestStop();
        },
        60000);
    const auto endedAt = now();
    signal.join();
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::duration(endedAt - signalledAt.load()))
                            .count();
    RecordProperty("stop_ms", std::to_string(stopMs));
    EXPECT_LT(stopMs, 1000);
    ASSERT_GT(m_emulator.PendingText(), 0u);

    m_server->SetPacedAtLineSpeed(false);
    ReadToTheEnd();
    ExpectRecordedOnce(texts);
}

} // namespace
