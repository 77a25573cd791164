// The registration run end to end: the emulated scanner behind a mocked USB serial port,
// hot-plug events from umockdev, the record file of the day signed with a key pair made by
// openssl, and the test acting from inside the run's own event dispatches.
#include "run_fixture.h"

#include <QElapsedTimer>

#include <filesystem>
#include <map>

#include "core/message_box.h"
#include "core/waits.h"
#include "link/com_device.h"
#include "link/device_models.h"
#include "link/hotplug.h"
#include "link/scanner_protocol.h"
#include "records/black_list.h"
#include "resources/string_table.h"
#include "shell/black_list_box.h"
#include "support/scanner_texts.h"

namespace {

using emulator::ReplyScript;

constexpr int kStopped = static_cast<int>(RegistrationStatus::Stopped);
constexpr int kWorking = static_cast<int>(RegistrationStatus::Working);
constexpr int kNotConnected = static_cast<int>(RegistrationStatus::NotConnected);

const std::vector<int> kUndisturbedStatuses {kNotConnected, kWorking, kNotConnected, kStopped};

std::string Join(const std::vector<std::string>& texts, std::size_t from, std::size_t to)
{
    std::string block;
    for (std::size_t i = from; i < to; ++i)
        block += texts[i] + "(";
    return block;
}

std::vector<std::string> Texts(int count, int first = 1)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back(BanknoteText(first + i));
    return texts;
}

// No port is held and no hot-plug watch is left: the run's port is closed.
void ExpectPortReleased(const std::string& devnode)
{
    EXPECT_EQ(GetPortRemovalWatchDevice(), nullptr);
    EXPECT_EQ(GetUsbArrivalWatchDevice(), nullptr);
    CComDevice probe;
    EXPECT_EQ(probe.Open(devnode, 9600, 100, true), CComDevice::openOk);
}

TEST_F(RegistrationTest, UndisturbedRunRecordsSignedLinesAndWindsDownOnStop)
{
    PlugScanner(false);
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
    ASSERT_EQ(ScannerBlockSettings().registrationFlag, 0); // the run has to push it

    // One text to a block, three, six (150 bytes: two stream pieces) and the rest.
    const std::vector<std::string> texts = Texts(20);
    FeedBlocks({Join(texts, 0, 1), Join(texts, 1, 4), Join(texts, 4, 10), Join(texts, 10, 11), Join(texts, 11, 20)});

    std::string port, number, model;
    bool pushedSeen = false;
    m_owner.onStatus = [&](int status) {
        if (status != kWorking)
            return;
        port = m_manager.m_strPort;
        number = m_manager.m_strDeviceNumber;
        model = m_manager.m_strModel;
        pushedSeen = ScannerBlockSettings().registrationFlag == 1 && m_emulator.RegistrationModeOn();
    };
    RunManager([&] {
        FeedNext();
        // Stop is pressed inside a banknote pass's dispatch once every text is in the file.
        if (AllFed() && RecordLines().size() == texts.size())
            m_manager.RequestStop();
    });

    EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
    EXPECT_EQ(m_owner.states, (std::vector<int> {Starting, Running, Stopping, Stopped}));
    EXPECT_EQ(port, m_port.devnode);
    EXPECT_EQ(number, "123456");
    EXPECT_EQ(model, GetDeviceModelName(157, true));
    EXPECT_TRUE(m_manager.m_strPort.empty()); // a scanner that is gone is named nowhere

    const std::vector<std::string> lines = RecordLines();
    EXPECT_EQ(RecordedTexts(), texts);
    for (const std::string& line : lines)
        EXPECT_TRUE(VerifiesWithOpenssl(line)) << line;

    // The wind-down: registration mode cleared, the pushed settings restored, port closed.
    EXPECT_TRUE(pushedSeen);
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
    EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
    EXPECT_EQ(m_manager.m_pDevice, nullptr);
    EXPECT_FALSE(m_manager.m_recordFile.m_file.IsOpen());
    ExpectPortReleased(m_port.devnode);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(RegistrationTest, ScannerPluggedInAfterTheStartIsFoundAtTheNextDiscovery)
{
    g_settings.QueryTimeout = 300;
    constexpr qint64 kArrivalPauseMs = 2000; // the pause after a USB arrival
    bool workingBeforePlug = false;
    QElapsedTimer clock;
    qint64 pluggedAt = -1;
    qint64 workingAt = -1;
    m_owner.onStatus = [&](int status) {
        if (status != kWorking)
            return;
        workingBeforePlug = !IsPlugged();
        workingAt = clock.elapsed();
        m_manager.RequestStop();
    };
    clock.start();
    RunManager([&] {
        // Meanwhile the empty discoveries repeat, a query interval apart.
        if (!IsPlugged() && clock.elapsed() > 1000) {
            PlugScanner(true);
            pluggedAt = clock.elapsed();
        }
    });
    EXPECT_FALSE(workingBeforePlug);
    EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
    EXPECT_EQ(m_manager.GetState(), Stopped);
    // Registered within one pass of the plug, as the waiting's rhythm promises.
    ASSERT_GE(pluggedAt, 0);
    EXPECT_LT(workingAt - pluggedAt, g_settings.QueryTimeout + kArrivalPauseMs);
}

TEST_F(RegistrationTest, UnplugDuringPassesReconnectsWithoutLosingOrDoublingALine)
{
    PlugScanner(false);
    const std::vector<std::string> texts = Texts(30);
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < texts.size(); ++i)
        blocks.push_back(Join(texts, i, i + 1));
    FeedBlocks(blocks);

    enum class Phase { Feeding, Unplugged, Replugged } phase = Phase::Feeding;
    QElapsedTimer sinceUnplug;
    bool lostSeen = false;
    RunManager(
        [&] {
            FeedNext();
            if (m_manager.m_pDevice && m_manager.m_pDevice->m_nLinkStatus != LinkStatus::Connected)
                lostSeen = true;
            switch (phase) {
            case Phase::Feeding:
                if (m_nextBlock == 12) {
                    UnplugScanner();
                    sinceUnplug.start();
                    phase = Phase::Unplugged;
                }
                break;
            case Phase::Unplugged:
                if (m_manager.GetStatus() == kNotConnected && sinceUnplug.elapsed() > 300) {
                    PlugScanner(true);
                    phase = Phase::Replugged;
                }
                break;
            case Phase::Replugged:
                if (AllFed() && RecordLines().size() >= texts.size())
                    m_manager.RequestStop();
                break;
            }
        },
        30000);

    EXPECT_EQ(phase, Phase::Replugged);
    EXPECT_TRUE(lostSeen);
    EXPECT_EQ(RecordedTexts(), texts);
    EXPECT_EQ(m_owner.statuses,
              (std::vector<int> {kNotConnected, kWorking, kNotConnected, kWorking, kNotConnected, kStopped}));
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
    ExpectPortReleased(m_port.devnode);
}

TEST_F(RegistrationTest, RemovalBetweenPassesArmsTheArrivalWatchAndReconnects)
{
    // Each unanswered exchange takes this long: the first dispatch more than 300 ms after the
    // scanner fell silent is the one at the top of the next outer pass.
    g_settings.COMPortTimeout = 500;
    PlugScanner(false);
    const std::vector<std::string> texts = Texts(20);
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < texts.size(); ++i)
        blocks.push_back(Join(texts, i, i + 1));
    FeedBlocks(blocks);

    // The scanner falls silent first; its removal reaches the program only after the failed
    // passes and wind-down, at the top of the next outer pass. While it is away the port is
    // Lost and the arrival watch is armed; its return reopens the same port.
    enum class Phase { Feeding, Silent, Removed, Returned } phase = Phase::Feeding;
    QElapsedTimer sinceSilent;
    RunManager(
        [&] {
            FeedNext();
            CComDevice* device = m_manager.m_pDevice;
            switch (phase) {
            case Phase::Feeding:
                if (m_nextBlock == 8) {
                    m_server.reset();
                    sinceSilent.start();
                    phase = Phase::Silent;
                }
                break;
            case Phase::Silent:
                if (sinceSilent.elapsed() > 300) {
                    m_bed.Uevent(m_port.ttySyspath, "remove");
                    EXPECT_TRUE(PollUntil([&](bool*) { return device->m_nLinkStatus == LinkStatus::Lost; }, 5, 2000));
                    phase = Phase::Removed;
                }
                break;
            case Phase::Removed:
                if (GetUsbArrivalWatchDevice() == device && m_manager.GetStatus() == kNotConnected) {
                    EXPECT_EQ(device->m_nWatchMode, WatchMode::WaitForArrival);
                    m_server = std::make_unique<emulator::PtyScannerServer>(m_emulator);
                    EXPECT_TRUE(m_server->ServeMasterFd(m_bed.MasterFd(m_port.devnode), false));
                    m_bed.Uevent(m_port.usbSyspath, "add");
                    phase = Phase::Returned;
                }
                break;
            case Phase::Returned:
                if (AllFed() && RecordLines().size() >= texts.size())
                    m_manager.RequestStop();
                break;
            }
        },
        30000);

    EXPECT_EQ(phase, Phase::Returned);
    EXPECT_EQ(RecordedTexts(), texts);
    EXPECT_EQ(m_owner.statuses,
              (std::vector<int> {kNotConnected, kWorking, kNotConnected, kWorking, kNotConnected, kStopped}));
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
    ExpectPortReleased(m_port.devnode);
}

TEST_F(RegistrationTest, StreamReadFailingAfterAPieceKeepsThePieceAndReconnects)
{
    PlugScanner(false);
    // Six texts of 25 bytes: the first stream piece holds five whole texts, the second the
    // sixth. The scanner moves past the first piece when asked for the second, which then
    // gets no answer: the read fails after the first piece arrived.
    const std::vector<std::string> texts = Texts(6);
    bool queued = false;
    RunManager([&] {
        if (!queued && m_manager.GetStatus() == kWorking) {
            queued = true;
            m_emulator.QueueScript(ReplyScript().ForCommand(emulator::kCmdReadStream));
            m_emulator.QueueScript(ReplyScript::Silent().ForCommand(emulator::kCmdReadStream));
            m_emulator.QueueText(Join(texts, 0, 6));
        }
        if (queued && AllFed() && RecordLines().size() >= texts.size())
            m_manager.RequestStop();
    });
    EXPECT_EQ(RecordedTexts(), texts);
    EXPECT_EQ(m_owner.statuses,
              (std::vector<int> {kNotConnected, kWorking, kNotConnected, kWorking, kNotConnected, kStopped}));
}

TEST_F(RegistrationTest, ReenumerationRequestWaitsForTheScannerToLeaveAndComeBack)
{
    PlugScanner(false);
    for (int byte : {0, 1}) {
        SCOPED_TRACE(byte);
        std::uint8_t state[4] = {};
        state[byte] = 0x02;
        m_emulator.SetDeviceState(state);
        m_emulator.ClearRequests();
        m_owner.statuses.clear();

        int phase = 0;
        m_owner.onStatus = [&](int status) {
            if (status == kWorking)
                m_manager.RequestStop();
        };
        RunManager(
            [&] {
                CComDevice* device = m_manager.m_pDevice;
                if (!device)
                    return;
                if (phase == 0 && device->m_nLinkStatus == LinkStatus::WaitingForDevice) {
                    // Armed for the removal and then the arrival, the port still open, and
                    // the request bits written back cleared.
                    EXPECT_EQ(device->m_nWatchMode, WatchMode::WatchRemovalThenArrival);
                    EXPECT_TRUE(device->IsOpen());
                    EXPECT_EQ(m_emulator.DeviceState(), emulator::Bytes(4, 0));
                    m_bed.Uevent(m_port.ttySyspath, "remove");
                    phase = 1;
                } else if (phase == 1 && !device->IsOpen() && GetUsbArrivalWatchDevice() == device) {
                    m_bed.Uevent(m_port.usbSyspath, "add");
                    phase = 2;
                }
            },
            15000);
        EXPECT_EQ(phase, 2);
        EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
        // The first state write is the one that cleared the request.
        std::vector<emulator::Bytes> stateWrites;
        for (const emulator::Request& r : m_emulator.Requests())
            if (r.command() == emulator::kCmdDeviceState && r.payload.size() > 1)
                stateWrites.emplace_back(r.payload.begin() + 1, r.payload.end());
        ASSERT_FALSE(stateWrites.empty());
        EXPECT_EQ(stateWrites.front(), emulator::Bytes(4, 0));
        EXPECT_FALSE(m_emulator.RegistrationModeOn());
    }
}

// While it waits for a re-enumerating scanner to leave, the run keeps the window alive
// without keeping a core busy.
TEST_F(RegistrationTest, WaitingForTheScannerToLeaveDoesNotSpin)
{
    PlugScanner(false);
    std::uint8_t state[4] = {0x02, 0, 0, 0};
    m_emulator.SetDeviceState(state);
    QElapsedTimer wall;
    double cpuAtStart = 0;
    double cpuShare = -1;
    m_owner.onStatus = [&](int status) {
        if (status == kWorking)
            m_manager.RequestStop();
    };
    RunManager(
        [&] {
            CComDevice* device = m_manager.m_pDevice;
            if (!device || device->m_nLinkStatus != LinkStatus::WaitingForDevice || cpuShare >= 0)
                return;
            if (!wall.isValid()) {
                wall.start();
                cpuAtStart = ThreadCpuMs();
            } else if (wall.elapsed() >= 500) {
                cpuShare = (ThreadCpuMs() - cpuAtStart) / double(wall.elapsed());
                m_manager.RequestStop();
            }
        },
        15000);
    ASSERT_GE(cpuShare, 0.0);
    EXPECT_LT(cpuShare, 0.5);
}

TEST_F(RegistrationTest, FirmwareOlderThan6_239IsRefusedWithItsMessage)
{
    PlugScanner(false);
    struct Case {
        std::uint8_t major, minor;
        bool accepted;
    };
    for (const Case& c : {Case {6, 238, false}, Case {6, 239, true}, Case {5, 255, false}, Case {7, 0, true}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        m_emulator.SetFirmware(c.major, c.minor);
        m_emulator.ClearRequests();
        m_messages.Clear();
        m_owner.statuses.clear();
        m_owner.onStatus = [&](int status) {
            if (status == kWorking)
                m_manager.RequestStop();
        };
        RunManager(nullptr, 5000);
        EXPECT_EQ(m_manager.GetState(), Stopped);
        if (c.accepted) {
            EXPECT_TRUE(m_messages.Messages().empty());
            EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
            continue;
        }
        // Stopped before anything was pushed or switched on.
        ASSERT_EQ(m_messages.Messages().size(), 1u);
        EXPECT_EQ(m_messages.Messages()[0].text,
                  "Для корректной работы Леджербокса необходимо обновить прошивку сканера до версии 6.239 "
                  "(текущая версия "
                      + std::to_string(c.major) + "." + std::to_string(c.minor) + "). ");
        EXPECT_EQ(m_messages.Messages()[0].caption, "Внимание");
        EXPECT_EQ(m_messages.Messages()[0].flags, unsigned {MB_ICONERROR});
        EXPECT_EQ(m_owner.statuses, (std::vector<int> {kNotConnected, kStopped}));
        EXPECT_EQ(RequestsOf(emulator::kCmdWriteMemory), 0);
        EXPECT_FALSE(m_emulator.RegistrationModeOn());
        ExpectPortReleased(m_port.devnode);
    }
}

TEST_F(RegistrationTest, InterfaceModesNot2AskTheQuestionAndStop)
{
    PlugScanner(false);
    const std::string question = "Для корректной работы Леджербокса необходимо\n"
                                 "изменить настройки интерфейсов для связи сканера с ПК.\nВыполнить изменения?";
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer);
        ScannerSettings settings = ScannerBlockSettings();
        settings.interfaceMode1 = 2;
        settings.interfaceMode2 = 1;
        SetScannerSettings(settings);
        const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
        m_emulator.ClearRequests();
        m_messages.Clear();
        m_messages.SetAnswer(answer);
        m_owner.statuses.clear();

        RunManager(nullptr, 5000);
        EXPECT_EQ(m_manager.GetState(), Stopped);
        EXPECT_EQ(m_owner.statuses, (std::vector<int> {kNotConnected, kStopped}));
        EXPECT_FALSE(m_emulator.RegistrationModeOn());
        ASSERT_GE(m_messages.Messages().size(), 1u);
        EXPECT_EQ(m_messages.Messages()[0].text, question);
        EXPECT_EQ(m_messages.Messages()[0].caption, "Внимание");
        EXPECT_EQ(m_messages.Messages()[0].flags, unsigned {MB_YESNO | MB_ICONERROR});
        if (answer == IDNO) {
            EXPECT_EQ(m_messages.Messages().size(), 1u);
            EXPECT_EQ(RequestsOf(emulator::kCmdWriteMemory), 0);
            EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
        } else {
            ASSERT_EQ(m_messages.Messages().size(), 2u);
            EXPECT_EQ(m_messages.Messages()[1].text, "Для применения новых настроек перезагрузите сканер");
            EXPECT_EQ(m_messages.Messages()[1].caption, "Внимание");
            EXPECT_EQ(m_messages.Messages()[1].flags, unsigned {MB_ICONWARNING});
            const ScannerSettings after = ScannerBlockSettings();
            EXPECT_EQ(after.interfaceMode1, 2);
            EXPECT_EQ(after.interfaceMode2, 2);
            EXPECT_EQ(after.registrationFlag, settings.registrationFlag); // nothing else pushed
        }
    }
}

TEST_F(RegistrationTest, SettingsAlreadyAsPushedAreNeverWritten)
{
    PlugScanner(false);
    struct Case {
        int registerSerialNumbers, autoEnterVMode, exitTimeout;
        BYTE doubleTrigger;
    };
    for (const Case& c : {Case {0, 0, 5, 1}, Case {1, 1, 9, 0}, Case {0, 0, 7, 3}}) {
        SCOPED_TRACE(c.exitTimeout);
        g_settings.DoRegisterSerialNumbers = c.registerSerialNumbers;
        g_settings.AutoEnterVMode = c.autoEnterVMode;
        g_settings.ValidationExitTimeout = c.exitTimeout;
        ScannerSettings settings = ScannerBlockSettings();
        settings.registrationFlag = 1;
        settings.registerSerialNumbers = static_cast<BYTE>(c.registerSerialNumbers);
        settings.detectorModeByDoubleTrigger = c.doubleTrigger;
        settings.detectorExitTimeout = static_cast<BYTE>(c.exitTimeout);
        SetScannerSettings(settings);
        m_emulator.ClearRequests();
        m_owner.statuses.clear();
        bool modeOnWhileWorking = false;
        m_owner.onStatus = [&](int status) {
            if (status != kWorking)
                return;
            modeOnWhileWorking = m_emulator.RegistrationModeOn();
            m_manager.RequestStop();
        };
        RunManager(nullptr, 5000);
        EXPECT_TRUE(modeOnWhileWorking);
        EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
        EXPECT_EQ(RequestsOf(emulator::kCmdWriteMemory), 0);
        EXPECT_FALSE(m_emulator.RegistrationModeOn());
    }
}

TEST_F(RegistrationTest, StreamBlocksAreCutAtTheTerminator)
{
    PlugScanner(false);
    const std::vector<std::string> t = Texts(4);
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::vector<std::string> recorded;
    };
    const Case cases[] = {
        {"a text, the terminator and an unterminated piece",
         {t[0] + "(" + "1000RUB_19", "97_F_S,0000009(", t[2] + "("},
         {t[0], t[2]}},
        {"a block that starts with the terminator", {"(" + t[0] + "(", t[1] + "("}, {t[1]}},
        {"two terminators in a row", {t[0] + "((" + t[1] + "(", t[2] + "("}, {t[0], t[2]}},
        {"lines too long for the line buffer",
         {std::string(600, '7') + "(" + t[0] + "(", std::string(512, 'A') + "(" + t[1] + "(",
          std::string(511, 'B') + "(" + t[2] + "(", std::string(700, 'x'), t[3] + "("},
         {t[0], t[1], t[2], t[3]}},
    };
    int caseIndex = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes a record file of its own.
        const std::filesystem::path folder = m_dir / ("case" + std::to_string(caseIndex++));
        std::filesystem::create_directory(folder);
        g_settings.Folder = folder.string();
        FeedBlocks(c.blocks);
        QElapsedTimer settle;
        RunManager([&] {
            FeedNext();
            if (!AllFed())
                return;
            // A few passes more, so that a line recorded wrongly late would show.
            if (!settle.isValid())
                settle.start();
            else if (settle.elapsed() > 150)
                m_manager.RequestStop();
        });
        EXPECT_EQ(RecordedTexts(), c.recorded);
    }
}

// A scanner model that hands its blocks out in shorter pieces: what is recorded is what cutting
// each whole block gives, wherever the pieces end. The block after is cut on its own.
TEST_F(RegistrationTest, BlocksAreCutWholeHoweverTheScannerPiecesThem)
{
    PlugScanner(false);
    const std::string t0 = ScannerText(25, 1);
    const std::string t1 = ScannerText(24, 2);
    const std::string t2 = ScannerText(27, 3);
    const std::string after = ScannerText(25, 9);
    struct Case {
        std::string block;
        std::vector<std::vector<int>> pieceLengths;
        std::vector<std::string> recorded;
    };
    const Case cases[] = {
        {t0 + "((" + t1 + "(" + t2 + "(", {{125}, {1}, {7}, {24}, {26}, {27}, {50}}, {t0}},
        {t0 + "(" + t1 + "((" + t2 + "(", {{1}, {7}, {24}, {25}, {26}, {27}}, {t0, t1}},
        {"(" + t0 + "(" + t1 + "(", {{1}, {7}, {24}, {25}, {26}, {27}, {50}}, {}},
        {"9" + t0 + "(" + t1 + "(", {{1, 25}}, {t1}},
    };
    int caseIndex = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(BanknoteTextsOf(LinesOfBlock(c.block)), c.recorded);
        for (const std::vector<int>& lengths : c.pieceLengths) {
            SCOPED_TRACE(c.block + " in pieces of " + ::testing::PrintToString(lengths));
            const std::filesystem::path folder = m_dir / ("case" + std::to_string(caseIndex++));
            std::filesystem::create_directory(folder);
            g_settings.Folder = folder.string();
            m_emulator.SetStreamPieceLengths(lengths);
            FeedBlocks({c.block, after + "("});
            int asked = -1;
            RunManager([&] {
                FeedNext();
                if (!AllFed())
                    return;
                // Once every piece has gone, the next request for text comes only after the last
                // piece's records are on the disk.
                const int now = RequestsOf(emulator::kCmdReadStream);
                if (asked < 0)
                    asked = now;
                else if (now > asked)
                    m_manager.RequestStop();
            });
            std::vector<std::string> expected = c.recorded;
            expected.push_back(after);
            EXPECT_EQ(RecordedTexts(), expected);
        }
    }
}

TEST_F(RegistrationTest, RefusedSettingsWriteIsReportedAndTheRunStopsCleanly)
{
    PlugScanner(false);
    m_emulator.QueueScript(ReplyScript::WithStatus(resFlashWriteError).ForCommand(emulator::kCmdWriteMemory));
    RunManager(nullptr, 5000);

    const std::string expected = "(" + std::to_string(int {resFlashWriteError}) + ") "
        + GetDeviceResultText(resFlashWriteError);
    EXPECT_EQ(m_messages.Texts(), std::vector<std::string> {expected});
    EXPECT_EQ(m_owner.statuses, (std::vector<int> {kNotConnected, kNotConnected, kStopped}));
    EXPECT_EQ(m_manager.GetState(), Stopped);
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
    ExpectPortReleased(m_port.devnode);

    // Nothing is left stuck: the next start runs.
    m_messages.Clear();
    m_owner.statuses.clear();
    m_owner.onStatus = [&](int status) {
        if (status == kWorking)
            m_manager.RequestStop();
    };
    RunManager(nullptr, 5000);
    EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(RegistrationTest, ExceptionInsideThePassesIsReportedAfterAFullWindDown)
{
    PlugScanner(false);
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
    const std::vector<std::string> texts = Texts(3);
    FeedBlocks({Join(texts, 0, 3)});

    // Three kinds: a failure of the owner's handler, a stop request met by a pump, and a
    // restore of the settings that the scanner refuses.
    enum class Kind { OwnerThrows, StopMessage, RestoreRefused };
    for (Kind kind : {Kind::OwnerThrows, Kind::StopMessage, Kind::RestoreRefused}) {
        SCOPED_TRACE(static_cast<int>(kind));
        m_messages.Clear();
        m_owner.statuses.clear();
        bool modeWasOn = false;
        bool acted = false;
        m_owner.onStatus = [&](int status) {
            if (status != kWorking || acted)
                return;
            acted = true;
            modeWasOn = m_emulator.RegistrationModeOn() && ScannerBlockSettings().registrationFlag == 1;
            switch (kind) {
            case Kind::OwnerThrows:
                throw std::runtime_error("owner failed");
            case Kind::StopMessage:
                PostStopMessage();
                break;
            case Kind::RestoreRefused:
                m_emulator.QueueScript(ReplyScript::WithStatus(resFlashWriteError).ForCommand(emulator::kCmdWriteMemory));
                m_manager.RequestStop();
                break;
            }
        };
        RunManager([&] { FeedNext(); }, 5000);

        EXPECT_TRUE(modeWasOn);
        EXPECT_EQ(m_manager.GetState(), Stopped);
        EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
        EXPECT_FALSE(m_emulator.RegistrationModeOn());
        ExpectPortReleased(m_port.devnode);
        switch (kind) {
        case Kind::OwnerThrows:
            EXPECT_EQ(m_messages.Texts(), std::vector<std::string> {"owner failed"});
            EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
            break;
        case Kind::StopMessage:
            EXPECT_TRUE(m_messages.Messages().empty());
            EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
            break;
        case Kind::RestoreRefused:
            EXPECT_EQ(m_messages.Texts().size(), 1u);
            // Put back by hand for the next case.
            m_emulator.SetSettingsBlock(blockBefore);
            break;
        }
        FeedBlocks({Join(texts, 0, 3)});
    }
}

TEST_F(RegistrationTest, ExceptionFromTheDisplayStepDestroysTheImageWindowAndStops)
{
    // With the picture on and a banknote under the scanner the display step creates the image
    // window and identifies the scanner; that exchange is refused and throws.
    g_settings.ShowVideo = 1;
    PlugScanner(false);
    m_emulator.SetScanResult(3);
    bool scripted = false;
    m_owner.onStatus = [&](int status) {
        if (status == kWorking && !scripted) {
            scripted = true;
            m_emulator.QueueScript(ReplyScript::WithStatus(resUnsupported).ForCommand(emulator::kCmdIdentify));
        }
    };
    RunManager(nullptr, 5000);

    EXPECT_TRUE(scripted);
    EXPECT_EQ(m_messages.Texts(),
              std::vector<std::string> {"(" + std::to_string(int {resUnsupported}) + ") " + GetDeviceResultText(resUnsupported)});
    EXPECT_EQ(m_manager.m_pImageWindow, nullptr);
    EXPECT_EQ(m_manager.GetState(), Stopped);
    EXPECT_EQ(m_owner.statuses, kUndisturbedStatuses);
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
    ExpectPortReleased(m_port.devnode);
}

TEST_F(RegistrationTest, TheBlackListWarningDoesNotOutliveTheRun)
{
    g_blackList.push_back({"1000", "RUB", "АА", "0000001", "0000001"});
    PlugScanner(false);
    m_emulator.SetScanResult(3);
    FeedBlocks({BanknoteText(1) + "("});
    bool shown = false;
    RunManager([&] {
        FeedNext();
        if (g_pBlackListMsgBox && !shown) {
            shown = true;
            m_manager.RequestStop();
        }
    });
    g_blackList.clear();
    EXPECT_TRUE(shown);
    EXPECT_EQ(g_pBlackListMsgBox, nullptr);
    EXPECT_EQ(m_manager.GetState(), Stopped);
}

// The next day's file cannot be opened: the run stops rather than read banknotes it cannot
// write, and the one it had read waits for the next start. The scanner has more texts all the
// while: they stay in it until a start can record them.
TEST_F(RegistrationTest, FailedChangeOfDayStopsTheRunAndLosesNoQueuedRecord)
{
    PlugScanner(false);
    // Tomorrow's record file cannot be opened: a folder stands in its place.
    std::filesystem::create_directory(RecordFilePath(1));
    const std::vector<std::string> texts = Texts(8);
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < texts.size(); ++i)
        blocks.push_back(Join(texts, i, i + 1));
    FeedBlocks(blocks);

    RunManager(
        [&] {
            if (m_dayOffset == 0 && RecordLines(0).size() == 4)
                m_dayOffset = 1;
            if (m_dayOffset == 0 && m_nextBlock >= 4)
                return; // the fifth text waits for the change of day
            FeedNext();
        },
        10000);
    EXPECT_EQ(m_manager.GetState(), Stopped);
    EXPECT_EQ(m_owner.states.back(), Stopped);
    EXPECT_EQ(m_messages.Texts(), std::vector<std::string> {LoadStringUtf8(21032)});
    EXPECT_EQ(m_manager.m_recordFile.m_pending.size(), 1u);
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
    // Nothing read after the banknote that could not be written: five pieces were taken, a text
    // each, and the next number, which would let the fifth go and take what came after it, was
    // never asked.
    const std::vector<std::uint8_t> asked = StreamNumbersAsked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(asked.back() - asked.front()), 4u);
    EXPECT_EQ(RecordedTexts(0), std::vector<std::string>(texts.begin(), texts.begin() + 4));

    // Once the folder is usable the next start writes the record that waited and reads on from
    // the piece after it: every text the scanner handed out is recorded once, in order.
    std::filesystem::remove(RecordFilePath(1));
    RunManager(
        [&] {
            FeedNext();
            if (AllFed() && RecordLines(0).size() + RecordLines(1).size() >= texts.size())
                m_manager.RequestStop();
        },
        10000);
    EXPECT_EQ(m_manager.GetState(), Stopped);
    EXPECT_TRUE(m_manager.m_recordFile.m_pending.empty());
    EXPECT_EQ(RecordedTexts(0), std::vector<std::string>(texts.begin(), texts.begin() + 4));
    EXPECT_EQ(RecordedTexts(1), std::vector<std::string>(texts.begin() + 4, texts.end()));
}

// A hung-up line (the scanner pulled out: the port answers EIO and reports POLLHUP) lets go of
// the port at once, whether udev's removal follows or never comes: the run waits with its
// query pauses instead of polling the dead port, and finds the scanner as soon as it is back.
TEST_F(RegistrationTest, HungUpPortNeitherSpinsNorDelaysTheReconnection)
{
    g_settings.QueryTimeout = 300;
    for (const bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "removal after the hang-up" : "no removal at all");
        PlugScanner(false);
        enum class Phase { Connecting, Waiting, Replugged, Reconnected } phase = Phase::Connecting;
        QElapsedTimer clock;
        double cpuAtStart = 0, cpuShare = -1;
        qint64 reconnectMs = -1;
        bool removed = false, portLetGo = false;
        m_owner.onStatus = [&](int status) {
            if (status == kWorking && phase == Phase::Replugged) {
                reconnectMs = clock.elapsed();
                phase = Phase::Reconnected;
                m_manager.RequestStop();
            }
        };
        RunManager(
            [&] {
                CComDevice* device = m_manager.m_pDevice;
                switch (phase) {
                case Phase::Connecting:
                    if (m_manager.GetStatus() == kWorking) {
                        HangUpScanner();
                        clock.start();
                        cpuAtStart = ThreadCpuMs();
                        phase = Phase::Waiting;
                    }
                    break;
                case Phase::Waiting:
                    // udev's removal, when it comes, comes a while after the hang-up.
                    if (removal && !removed && clock.elapsed() >= 300) {
                        m_bed.Uevent(m_port.ttySyspath, "remove");
                        m_bed.RemoveDevice(m_port.usbSyspath);
                        removed = true;
                    }
                    if (clock.elapsed() >= 1500) {
                        cpuShare = (ThreadCpuMs() - cpuAtStart) / double(clock.elapsed());
                        portLetGo = device && !device->IsOpen() && GetPortRemovalWatchDevice() == nullptr;
                        PlugScanner(true);
                        clock.restart();
                        phase = Phase::Replugged;
                    }
                    break;
                default:
                    break;
                }
            },
            20000, 20);
        EXPECT_EQ(phase, Phase::Reconnected);
        RecordProperty(removal ? "cpu_share_with_removal" : "cpu_share_without_removal", std::to_string(cpuShare));
        RecordProperty(removal ? "reconnect_ms_with_removal" : "reconnect_ms_without_removal", std::to_string(reconnectMs));
        EXPECT_TRUE(portLetGo);
        EXPECT_GE(cpuShare, 0.0);
        EXPECT_LT(cpuShare, 0.05);
        EXPECT_GE(reconnectMs, 0);
        EXPECT_LT(reconnectMs, 1000);
        EXPECT_FALSE(m_emulator.RegistrationModeOn());
        ExpectPortReleased(m_port.devnode);
        UnplugScanner(); // no silent scanner port stays behind for the next case
    }
}

// The settings a scanner had when the program first met it are what it gets back, also when
// it was pulled out before a wind-down could restore them and so came back holding the
// pushed ones.
TEST_F(RegistrationTest, ScannersOwnSettingsComeBackAfterUnplugReplugAndStop)
{
    ScannerSettings own = ScannerBlockSettings();
    own.detectorModeByDoubleTrigger = 0;
    own.registrationFlag = 0;
    own.registerSerialNumbers = 1;
    own.detectorExitTimeout = 9;
    SetScannerSettings(own);
    const emulator::Bytes blockBefore = m_emulator.SettingsBlock(kSettingsBlockLength);
    const emulator::Bytes ownBytes {0, 0, 1, 9};
    const emulator::Bytes pushedBytes {1, 1, 0, 5};
    auto bytes131to134 = [this] {
        const emulator::Bytes block = m_emulator.SettingsBlock(kSettingsBlockLength);
        return emulator::Bytes(block.begin() + 131, block.begin() + 135);
    };
    ASSERT_EQ(bytes131to134(), ownBytes);
    PlugScanner(false);

    enum class Phase { First, Unplugged, Second } phase = Phase::First;
    emulator::Bytes heldAfterUnplug, heldOnReturn;
    RunManager([&] {
        switch (phase) {
        case Phase::First:
            if (m_manager.GetStatus() == kWorking) {
                UnplugScanner();
                heldAfterUnplug = bytes131to134();
                phase = Phase::Unplugged;
            }
            break;
        case Phase::Unplugged:
            if (m_manager.GetStatus() == kNotConnected) {
                PlugScanner(true);
                phase = Phase::Second;
            }
            break;
        case Phase::Second:
            if (m_manager.GetStatus() == kWorking) {
                heldOnReturn = bytes131to134();
                m_manager.RequestStop();
            }
            break;
        }
    });
    EXPECT_EQ(heldAfterUnplug, pushedBytes);
    EXPECT_EQ(heldOnReturn, pushedBytes);
    EXPECT_EQ(bytes131to134(), ownBytes);
    EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), blockBefore);
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
}

// A scanner's own settings, as it might be set up by hand: every field the run pushes differs
// from what it pushes, and so does one of the scanner's own bytes.
ScannerSettings OwnSettings(BYTE exitTimeout, BYTE ownByte)
{
    ScannerSettings own {};
    SerializeDeviceSettings(&own, nullptr, false);
    own.detectorModeByDoubleTrigger = 0;
    own.registrationFlag = 0;
    own.registerSerialNumbers = 1;
    own.detectorExitTimeout = exitTimeout;
    own.param087 = ownByte;
    return own;
}

// One request as the scanner received it: the command with its address and size, or its
// request byte.
std::string Describe(const emulator::Request& r)
{
    const emulator::Bytes p = r.params();
    char text[64];
    auto le32 = [&p] { return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24; };
    if (r.command() == emulator::kCmdReadMemory && p.size() == 5)
        std::snprintf(text, sizeof text, "read %06X %u", le32(), unsigned(p[4]));
    else if (r.command() == emulator::kCmdWriteMemory && p.size() > 4)
        std::snprintf(text, sizeof text, "write %06X %zu", le32(), p.size() - 4);
    else if (r.command() == emulator::kCmdDeviceState)
        std::snprintf(text, sizeof text, "state %s", p.empty() ? "read" : "write");
    else if (r.command() == emulator::kCmdIdentify && p.size() == 1)
        std::snprintf(text, sizeof text, "identify %u", unsigned(p[0]));
    else
        std::snprintf(text, sizeof text, "%02X", unsigned(r.command()));
    return text;
}

// The requests of a connection from discovery to its first text read.
const std::vector<std::string> kConnectionRequests {
    "identify 0", "read FD0000 8", // discovery: who answers, and its device number
    "state read", "identify 1",
    "read FE0000 128", "read FE0080 15", // the settings block as it is
    "read FE0000 1", "read FE0001 2", "read FE0000 128", "read FE0080 15", "write FE0000 128", "write FE0080 15",
    "state read", "state write", // registration mode on
    "state read", "99", "20",    // the first banknote pass
};

// A scanner's settings changed while this program was not connected to it (on the scanner
// itself, or by another workstation) are the scanner's own: the next wind-down leaves them,
// whether the last connection was wound down or the scanner was pulled out before it was.
// Connecting takes no request beyond discovery's and the run's own.
TEST_F(RegistrationTest, SettingsChangedBetweenConnectionsAreTheOnesLeftBehind)
{
    const ScannerSettings changed = OwnSettings(3, 0x22);
    for (const bool pulledOut : {false, true}) {
        SCOPED_TRACE(pulledOut ? "pulled out before its wind-down" : "wound down");
        SetScannerSettings(OwnSettings(9, 0x11));
        PlugScanner(false);
        bool second = false;
        m_owner.onStatus = [&](int status) {
            if (status != kWorking)
                return;
            if (pulledOut && !second)
                UnplugScanner();
            else
                m_manager.RequestStop();
        };
        auto changeAndConnectAgain = [&](bool announce) {
            SetScannerSettings(changed);
            const std::uint8_t poweredUp[4] = {}; // a scanner plugged in again starts afresh
            m_emulator.SetDeviceState(poweredUp);
            m_emulator.ClearRequests();
            if (announce)
                PlugScanner(true);
            second = true;
        };
        RunManager([&] {
            if (pulledOut && !second && !IsPlugged() && m_manager.GetStatus() == kNotConnected)
                changeAndConnectAgain(true);
        });
        if (!pulledOut) {
            // The same manager's next run, as after Stop and Start.
            changeAndConnectAgain(false);
            RunManager(nullptr);
        }
        ASSERT_TRUE(second);

        std::vector<std::string> requests;
        for (const emulator::Request& r : m_emulator.Requests()) {
            requests.push_back(Describe(r));
            if (r.command() == emulator::kCmdReadStream)
                break;
        }
        EXPECT_EQ(requests, kConnectionRequests);
        EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), SettingsBlockOf(changed));
        EXPECT_FALSE(m_emulator.RegistrationModeOn());
        UnplugScanner();
    }
}

// Two scanners reporting one device number, each pulled out while registering and so left
// holding the pushed settings: each gets its own settings back when it returns, not the
// other's, in the same run or a later one.
TEST_F(RegistrationTest, ScannersSharingANumberEachGetTheirOwnSettingsBack)
{
    std::map<char, emulator::Bytes> held {{'A', SettingsBlockOf(OwnSettings(7, 0x0A))}, {'B', SettingsBlockOf(OwnSettings(8, 0x0B))}};
    const std::map<char, emulator::Bytes> own = held;
    // The scanners in the order they are plugged in: A and B are pulled out while registering,
    // then A comes back and the run is stopped; B comes back to the next run.
    const std::string visits = "ABA";
    std::size_t visit = 0;
    auto plug = [&](char scanner) {
        m_emulator.SetSettingsBlock(held[scanner]);
        PlugScanner(visit > 0);
    };
    m_owner.onStatus = [&](int status) {
        if (status != kWorking)
            return;
        if (visit + 1 == visits.size()) {
            m_manager.RequestStop();
            return;
        }
        UnplugScanner();
        held[visits[visit++]] = m_emulator.SettingsBlock(kSettingsBlockLength);
    };
    plug(visits[0]);
    RunManager([&] {
        if (visit < visits.size() && !IsPlugged() && m_manager.GetStatus() == kNotConnected)
            plug(visits[visit]);
    });
    ASSERT_EQ(visit + 1, visits.size());
    EXPECT_NE(held['A'], own.at('A')); // each was left holding what was pushed
    EXPECT_NE(held['B'], own.at('B'));
    EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), own.at('A'));
    UnplugScanner();

    plug('B');
    m_owner.onStatus = [&](int status) {
        if (status == kWorking)
            m_manager.RequestStop();
    };
    RunManager(nullptr);
    EXPECT_EQ(m_emulator.SettingsBlock(kSettingsBlockLength), own.at('B'));
}

// A scanner whose text stream never runs dry: each pass takes a bounded piece of it, so the
// window keeps being served, memory stays flat, and Stop ends the run as ever.
TEST_F(RegistrationTest, EndlessTextStreamKeepsTheWindowResponsiveAndMemoryFlat)
{
    PlugScanner(false);
    QElapsedTimer clock, sinceTick;
    qint64 longestGap = 0;
    std::size_t residentAtStart = 0;
    int passesAtStart = 0;
    RunManager(
        [&] {
            if (!clock.isValid()) {
                if (m_manager.GetStatus() != kWorking)
                    return;
                m_emulator.SetEndlessStream(true);
                residentAtStart = ResidentBytes();
                passesAtStart = RequestsOf(emulator::kCmdScanResult);
                clock.start();
                sinceTick.start();
                return;
            }
            longestGap = std::max(longestGap, sinceTick.restart());
            if (clock.elapsed() > 2000)
                m_manager.RequestStop();
        },
        15000, 10);
    ASSERT_TRUE(clock.isValid());
    RecordProperty("longest_dispatch_gap_ms", std::to_string(longestGap));
    RecordProperty("resident_growth_bytes", std::to_string(static_cast<long long>(ResidentBytes()) - static_cast<long long>(residentAtStart)));
    EXPECT_LT(longestGap, 500);
    EXPECT_GT(RequestsOf(emulator::kCmdScanResult), passesAtStart + 3);
    EXPECT_LT(ResidentBytes(), residentAtStart + (16u << 20));
    EXPECT_TRUE(RecordLines().empty());
    EXPECT_FALSE(m_emulator.RegistrationModeOn());
}

} // namespace
