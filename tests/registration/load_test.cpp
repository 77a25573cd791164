// The registration run under the loads a workstation meets: a backlog of texts waiting in
// the scanner, and a scanner on the bus that answers nothing.
#include "run_fixture.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <filesystem>

#include "core/settings.h"
#include "link/scanner_protocol.h"

namespace {

constexpr int kWorking = static_cast<int>(RegistrationStatus::Working);

// Banknote texts of the three lengths a scanner sends: 24 bytes with the terminator (100
// roubles), 25 (1000 roubles) and 27 (2000 roubles, a 9-digit number).
std::string Text(int length, int number)
{
    char text[40];
    switch (length) {
    case 24:
        std::snprintf(text, sizeof text, "100RUB_2004_B_R,%07d", number % 10000000);
        break;
    case 27:
        std::snprintf(text, sizeof text, "2000RUB_2017_F_S,%09d", number);
        break;
    default:
        return BanknoteText(number);
    }
    return text;
}

// Texts of the given lengths (terminator included), numbered from 1.
std::vector<std::string> TextsOfLengths(const std::vector<int>& lengths)
{
    std::vector<std::string> texts;
    for (int length : lengths)
        texts.push_back(Text(length, static_cast<int>(texts.size()) + 1));
    return texts;
}

std::vector<int> Repeat(std::initializer_list<std::pair<int, int>> runs)
{
    std::vector<int> lengths;
    for (const auto& [count, length] : runs)
        lengths.insert(lengths.end(), static_cast<std::size_t>(count), length);
    return lengths;
}

// The bytes one stream read takes at most: where a backlog is cut.
constexpr std::size_t kReadBound = static_cast<std::size_t>(kMaxStreamPiecesPerCall) * kMaxStreamPiece;

class LoadTest : public RegistrationTest {};

// A backlog waiting in the scanner is read a bounded piece at a time; a text that a read's
// bound cuts in two is completed by the next read, so every text is recorded once, in order.
TEST_F(LoadTest, BacklogIsRecordedWholeWhereverTheReadsAreCut)
{
    PlugScanner(false);
    std::vector<int> mixed;
    for (int i = 0; i < 1000; ++i)
        mixed.push_back(i % 7 == 3 ? 27 : i % 5 == 1 ? 24 : 25);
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
        backlog += std::string(kReadBound - backlog.size(), 'x') + Text(25, 9999999) + "(";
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
        if (c.backlog.empty()) {
            for (const std::string& text : c.texts)
                c.backlog += text + "(";
        }
        ASSERT_GT(c.backlog.size(), kReadBound);
        // The whole backlog waits in the scanner before the first text is read.
        bool queued = false;
        m_owner.onStatus = [&](int status) {
            if (status == kWorking && !queued) {
                m_emulator.QueueText(c.backlog);
                queued = true;
            }
        };
        QElapsedTimer settle;
        RunManager(
            [&] {
                if (!queued || m_emulator.PendingText() != 0)
                    return;
                // A few passes more, so that a line recorded late or twice would show.
                if (!settle.isValid())
                    settle.start();
                else if (settle.elapsed() > 200)
                    m_manager.RequestStop();
            },
            60000);
        const std::vector<std::string> recorded = RecordedTexts(); // each line verified
        EXPECT_EQ(recorded.size(), c.recordedTexts) << (recorded.empty() ? "" : recorded.back());
        EXPECT_EQ(recorded, c.texts);
        // The openssl CLI agrees on a sample of the lines.
        const std::vector<std::string> lines = RecordLines();
        for (std::size_t i = 0; i < lines.size(); i += std::max<std::size_t>(1, lines.size() / 8))
            EXPECT_TRUE(VerifiesWithOpenssl(lines[i])) << lines[i];
        EXPECT_TRUE(m_messages.Messages().empty());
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

} // namespace
