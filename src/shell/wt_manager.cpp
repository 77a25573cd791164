#include "shell/wt_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <QStringList>

#include "core/exceptions.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "core/stop_haste.h"
#include "core/waits.h"
#include "images/image_window.h"
#include "link/baud_rates.h"
#include "link/com_device.h"
#include "link/device_models.h"
#include "link/device_search.h"
#include "link/hotplug.h"
#include "link/scanner_protocol.h"
#include "link/scanner_settings.h"
#include "records/record_keys.h"
#include "resources/string_table.h"
#include "shell/black_list_box.h"
#include "shell/debug_trace.h"

namespace {

constexpr int IDS_FIRMWARE_UPDATE = 55;
constexpr int IDS_RECORD_NOT_SIGNED = 21307;
constexpr int IDS_RECORD_NOT_WRITTEN = 21308;
constexpr int IDS_STATE_NOT_SAVED = 21316;
constexpr int IDS_STATE_REFUSED = 21317;
constexpr int IDS_STATE_NOT_PLAIN = 21318;
constexpr int IDS_STATE_NOT_OWN = 21319;
constexpr int IDS_STATE_WRITABLE = 21320;
constexpr int IDS_STATE_DAMAGED = 21321;
constexpr std::uint16_t kMinFirmwareVersion = 0x06EF; // 6.239

const char* const kCaptionAttention = "Внимание";
const char* const kInterfaceQuestion = "Для корректной работы Леджербокса необходимо\n"
                                       "изменить настройки интерфейсов для связи сканера с ПК.\n"
                                       "Выполнить изменения?";
const char* const kRestartScanner = "Для применения новых настроек перезагрузите сканер";

// The device-state bytes.
constexpr int kStateBytes = 4;
constexpr BYTE kReenumerateBit = 0x02; // in byte 0 or byte 1
constexpr int kRegistrationByte = 2;
constexpr BYTE kRegistrationBit = 0x08;

constexpr BYTE kIdentifyRequest = 1;
constexpr int kIdentifyReplyLength = 5;
constexpr int kModelByte = 4;
constexpr BYTE kRequiredInterfaceMode = 2;
constexpr unsigned kWaitingForDeviceSliceMs = 20; // one pass of waiting for a re-enumerating scanner
constexpr BYTE kScanResultBanknote = 3;
// Text one banknote pass reads at most while no banknote text completes: a scanner whose
// stream never ends must not keep the pass (and the window) from going on.
constexpr std::size_t kMaxStreamTextPerPass = kMaxStreamPiecesPerCall * kMaxStreamPiece;

bool SameSettings(const ScannerSettings& a, const ScannerSettings& b)
{
    BYTE blockA[kSettingsBlockLength] = {};
    BYTE blockB[kSettingsBlockLength] = {};
    ScannerSettings copyA = a;
    ScannerSettings copyB = b;
    SerializeDeviceSettings(&copyA, blockA, true);
    SerializeDeviceSettings(&copyB, blockB, true);
    return std::memcmp(blockA, blockB, sizeof blockA) == 0;
}

// A scanner is known by the block it holds.
auto Holding(const BYTE* block)
{
    return [block](const PushedSettings& p) { return std::memcmp(p.held, block, kSettingsBlockLength) == 0; };
}

// What was kept for the same block before is replaced.
void KeepPushed(std::vector<PushedSettings>& kept, const PushedSettings& pushed)
{
    std::erase_if(kept, Holding(pushed.held));
    kept.push_back(pushed);
}

// The last line cut was a banknote text: the record holds its denomination, year and number.
bool HoldsBanknote(const CBanknoteRecord& record)
{
    return !record.GetDenomination().empty() && !record.GetYear().empty() && !record.GetNumber().empty();
}

unsigned QueryPauseMs() { return static_cast<unsigned>(std::max(0, g_settings.QueryTimeout)); }

int StateRefusalReason(StateFileOutcome outcome)
{
    switch (outcome) {
    case StateFileOutcome::NotPlain:
        return IDS_STATE_NOT_PLAIN;
    case StateFileOutcome::NotOwn:
        return IDS_STATE_NOT_OWN;
    case StateFileOutcome::WritableByOthers:
        return IDS_STATE_WRITABLE;
    default:
        return IDS_STATE_DAMAGED;
    }
}

// Runs a step of the run's end, where nothing may stop the rest from happening.
template <typename Step>
void Guarded(Step step)
{
    try {
        step();
    } catch (...) {
        ReportCurrentException();
    }
}

} // namespace

bool CheckFirmwareVersion(std::uint16_t version)
{
    if (version >= kMinFirmwareVersion)
        return true;
    char text[512] = {};
    std::snprintf(text, sizeof text, LoadStringUtf8(IDS_FIRMWARE_UPDATE).c_str(), unsigned {kMinFirmwareVersion >> 8},
                  unsigned {kMinFirmwareVersion & 0xFF}, static_cast<unsigned>(version >> 8),
                  static_cast<unsigned>(version & 0xFF));
    ShowMessageBox(text, MB_ICONERROR, kCaptionAttention);
    return false;
}

// What one run owns besides the image window.
struct CWTManager::RunContext {
    CComDevice device;
    CScannerProtocol protocol {&device};
    BYTE state[kStateBytes] = {};
    BYTE blockAsRead[kSettingsBlockLength] = {}; // the scanner's block as this connection read it
    ScannerSettings settings {};                 // as pushed
    ScannerSettings settingsAsRead {};           // the scanner's own, which the wind-down restores
    bool changed = false;                        // settings pushed and not yet restored
    bool failed = false;                         // an exception left a step: stop after the wind-down
    SpeedSearchedPorts speedSearched;            // silent ports searched at every speed since they came
    // The scanner's text cut into lines. The start of a text whose rest the scanner sends next
    // waits across a wind-down and a new connection, and between runs in the state file.
    StreamLineCutter cutter;
    std::filesystem::path stateFile;
    ScannerRunState saved; // the state as the disk has it
    bool recordsRefused = false; // a banknote could not be signed or written: the run stops
};

CWTManager::CWTManager(RecordClock clock) : m_recordFile(std::move(clock)) {}

CWTManager::~CWTManager() = default;

void CWTManager::OnStateChanged()
{
    // From a stop on, the scanner may hold the run's end only briefly.
    if (m_nState == Stopping)
        HastenWaits();
    if (Owner())
        Owner()->OnManagerStateChanged(m_nState);
}

void CWTManager::OnStatusChanged()
{
    if (m_nStatus == static_cast<int>(RegistrationStatus::Stopping)
        || m_nStatus == static_cast<int>(RegistrationStatus::NotConnected)) {
        m_strPort.clear();
        m_strModel.clear();
        m_strDeviceNumber.clear();
    }
    if (Owner())
        Owner()->OnManagerStatusChanged(m_nStatus);
}

bool CWTManager::CanStart()
{
    // No banknote is read from the scanner while its record could not be signed.
    if (!EnsureRecordSigningKey()) {
        DebugTrace(QStringLiteral("registration refused: no signing key"));
        return false;
    }
    if (!m_recordFile.OpenToday())
        return false;
    DebugTrace(QStringLiteral("registration starts: %1")
                   .arg(QString::fromStdString(MakeRecordFilePath(g_settings.Folder, m_recordFile.m_strFileName).string())));
    return true;
}

bool CWTManager::RecordsKept(RunContext& run)
{
    const std::vector<std::string> unsignedTexts = m_recordFile.TakeUnsignedTexts();
    QString text;
    if (!unsignedTexts.empty()) {
        QStringList texts;
        for (const std::string& t : unsignedTexts)
            texts << QString::fromStdString(t);
        text = LoadStringResource(IDS_RECORD_NOT_SIGNED).arg(texts.join(QStringLiteral(", ")));
    } else if (!m_recordFile.LastWriteError().empty()) {
        const std::string file = MakeRecordFilePath(g_settings.Folder, m_recordFile.m_strFileName).string();
        // One arg() call: a folder name holding "%3" must not be filled in itself.
        text = LoadStringResource(IDS_RECORD_NOT_WRITTEN)
                   .arg(QString::fromStdString(file), QString::fromStdString(m_recordFile.LastWriteError()),
                        QString::number(m_recordFile.m_pending.size()));
    } else if (m_recordFile.m_file.IsOpen() || m_recordFile.m_pending.empty()) {
        return true;
    }
    // Reading on would only take banknotes that cannot be kept: the run stops, so the user is
    // told once. (With no file open, the record file has shown why the day's file would not open.)
    if (!text.isEmpty())
        ShowMessageBox(text.toStdString(), MB_OK | MB_ICONERROR, kCaptionAttention);
    run.recordsRefused = true;
    RequestStop();
    return false;
}

void CWTManager::WriteQueuedRecords()
{
    while (m_recordFile.Flush(true)) {
    }
    // A change of day moves to the new day's file in one Flush that writes nothing.
    if (!m_recordFile.m_pending.empty() && m_recordFile.m_file.IsOpen()) {
        while (m_recordFile.Flush(true)) {
        }
    }
}

bool CWTManager::CanFinish()
{
    WriteQueuedRecords();
    // With no file open (the new day's file would not open) the records still waiting stay
    // queued: the next start opens a file and its passes write them. Refusing here would
    // leave the manager Stopping, refusing every start until the program ended.
    m_recordFile.m_file.Close();
    return true;
}

void CWTManager::SetRegistrationStatus(RegistrationStatus status, bool notifyAlways)
{
    SetStatus(static_cast<int>(status), notifyAlways);
}

bool CWTManager::Run()
{
    CCommonManager::Run(); // Starting -> Running
    EndHaste();
    RunContext run;
    m_pDevice = &run.device;
    m_pProtocol = &run.protocol;
    m_pImageWindow = nullptr;
    run.stateFile = MakeRecordFilePath(g_settings.Folder, kScannerStateFileName);

    // What a run before left unfinished comes first: when its records cannot be kept, the run
    // stops at once (told). An exception leaving a step (a settings write the scanner refused, a
    // failure in the display, a stop request met by a pump) is shown, the scanner is put back as
    // the wind-down leaves it, and the run stops: starting over at once would only meet the same
    // failure and show it again after every pass.
    bool going = TakeState(run) && m_nState == Running;
    while (going) {
        PassEnd end = PassEnd::Next;
        try {
            end = OuterPass(run);
        } catch (...) {
            ReportCurrentException();
            WindDownAfterFailure(run);
            run.failed = true;
        }
        if (run.failed)
            Guarded([this] { RequestStop(); });
        going = !run.failed && end != PassEnd::Stop && m_nState == Running;
    }

    End(run);
    return true;
}

CWTManager::PassEnd CWTManager::OuterPass(RunContext& run)
{
    CComDevice& device = run.device;
    PumpPendingMessages();
    // A stop heard here does not connect to the scanner only to wind down again; what a pass
    // before left pushed in it is kept in the state for the next connection.
    if (m_nState != Running)
        return PassEnd::Stop;
    if (g_settings.ShowVideo && m_pImageWindow)
        HideImageWindow();

    switch (device.m_nLinkStatus) {
    case LinkStatus::WaitingForDevice:
        // The port stays open until the scanner leaves the bus; the hot-plug handling moves on.
        // Wait a short while dispatching events, so that this wait does not spin a core.
        PollUntil(static_cast<PollPredicate>(nullptr), nullptr, kWaitingForDeviceSliceMs, kWaitingForDeviceSliceMs);
        return PassEnd::Next;
    case LinkStatus::Lost:
        run.speedSearched.clear();
        if (device.m_nWatchMode != WatchMode::WaitForArrival)
            device.SetWatchModeEx(WatchMode::WaitForArrival, true);
        SetRegistrationStatus(RegistrationStatus::NotConnected);
        SleepUnlessHastened(QueryPauseMs());
        return PassEnd::Next;
    case LinkStatus::Connected:
        break;
    case LinkStatus::Closed:
        SetRegistrationStatus(RegistrationStatus::NotConnected);
        [[fallthrough]];
    default:
        if (!Discover(run))
            return PassEnd::Next;
        break;
    }

    if (!OpenPort(run))
        return PassEnd::Next;
    if (device.m_nWatchMode == WatchMode::None)
        device.SetWatchModeEx(WatchMode::WatchRemoval, true);
    std::fill(std::begin(run.state), std::end(run.state), BYTE {0});
    if (!ReadState(run))
        return PassEnd::Next;
    if ((run.state[0] | run.state[1]) & kReenumerateBit) {
        Reenumerate(run);
        return PassEnd::Next;
    }
    if (!OpenPort(run))
        return PassEnd::Next;

    BYTE identity[kIdentifyReplyLength] = {};
    if (run.protocol.Transact(cmdIdentify, identity, kIdentifyReplyLength, &kIdentifyRequest, 1) == resOk) {
        if (!CheckFirmwareVersion(static_cast<std::uint16_t>(identity[0] | identity[1] << 8))) {
            RequestStop();
            return PassEnd::Stop;
        }
        m_strModel = GetDeviceModelName(identity[kModelByte], true);
    }

    BYTE block[kSettingsBlockLength] = {};
    if (run.protocol.ReadMemory(DEVICE_SETTINGS_ADDRESS, block, kSettingsBlockLength) != resOk)
        return PassEnd::Next;
    TakeSettingsAsRead(run, block);

    if (run.settings.interfaceMode1 != kRequiredInterfaceMode || run.settings.interfaceMode2 != kRequiredInterfaceMode) {
        AskInterfaceSettings(run);
        // Whatever the answer, registration cannot go on with these interfaces; nothing has
        // been pushed and registration mode is untouched, so there is nothing to wind down.
        RequestStop();
        return PassEnd::Stop;
    }

    if (!PushSettings(run))
        return PassEnd::Stop;

    // A pass that ends here leaves the pushed settings in the scanner: the next connection
    // finds them as pushed and restores the scanner's own.
    if (!ReadState(run))
        return PassEnd::Next;
    if (!(run.state[kRegistrationByte] & kRegistrationBit)) {
        run.state[kRegistrationByte] |= kRegistrationBit;
        if (!WriteState(run))
            return PassEnd::Next;
    }

    if (m_nState == Running)
        BanknotePasses(run);
    // A stop that came while the link was busy (the session's end, told by a signal) takes
    // effect before the scanner is asked anything more.
    if (WaitsHastened())
        PumpPendingMessages();
    if (m_nState != Running)
        CompleteUnfinishedText(run);
    WindDown(run);
    return PassEnd::Next;
}

bool CWTManager::Discover(RunContext& run)
{
    m_strPort.clear();
    std::vector<PortEntry> ports;
    FindDevices(&ports, &run.speedSearched, &m_portRefusals);
    for (const RefusedPort& refused : m_portRefusals.fresh)
        ShowMessageBox(PortRefusalText(refused), MB_OK | MB_ICONWARNING, kCaptionAttention);
    if (ports.empty()) {
        // Discovery dispatches nothing while it probes: the window is served before the pause.
        PumpPendingMessages();
        SleepUnlessHastened(QueryPauseMs());
        return false;
    }
    m_strPort = ports.front().port;
    m_strDeviceNumber = std::to_string(static_cast<unsigned long>(ports.front().deviceNumber));
    return true;
}

bool CWTManager::OpenPort(RunContext& run)
{
    if (run.device.IsOpen())
        return true;
    if (run.device.Open(m_strPort, BaudRateAt(g_settings.COMPortSpeedIndex), g_settings.COMPortTimeout, true)
        == CComDevice::openOk)
        return true;
    SetRegistrationStatus(RegistrationStatus::NotConnected);
    return false;
}

bool CWTManager::ReadState(RunContext& run)
{
    return run.protocol.Transact(cmdDeviceState, run.state, kStateBytes, nullptr, 0) == resOk;
}

bool CWTManager::WriteState(RunContext& run)
{
    return run.protocol.Transact(cmdDeviceState, nullptr, 0, run.state, kStateBytes) == resOk;
}

void CWTManager::Reenumerate(RunContext& run)
{
    CComDevice& device = run.device;
    bool armed = false;
    switch (device.m_nWatchMode) {
    case WatchMode::WaitForArrival:
        UnregisterUsbArrivalNotification();
        break;
    case WatchMode::WatchRemoval:
        UnregisterPortRemovalNotification();
        break;
    case WatchMode::WatchRemovalThenArrival:
        armed = true;
        break;
    default:
        break;
    }
    if (!armed && device.m_hPort != CComDevice::kInvalidPort
        && RegisterPortRemovalNotification(device.m_hPort, &device) == hpOk) {
        device.SetWatchModeEx(WatchMode::WatchRemovalThenArrival, false);
        armed = true;
    }
    run.state[0] &= static_cast<BYTE>(~kReenumerateBit);
    run.state[1] &= static_cast<BYTE>(~kReenumerateBit);
    if (!WriteState(run))
        return;
    // The scanner is about to leave the bus and come back; the passes wait for that.
    if (armed)
        device.m_nLinkStatus = LinkStatus::WaitingForDevice;
    else
        device.Close(LinkStatus::Closed, false);
}

void CWTManager::TakeSettingsAsRead(RunContext& run, const BYTE* block)
{
    KeepUnrestoredSettings(run);
    std::memcpy(run.blockAsRead, block, kSettingsBlockLength);
    SerializeDeviceSettings(&run.settings, run.blockAsRead, false);
    run.settingsAsRead = run.settings;
    // A scanner pulled out before its wind-down comes back holding exactly what was pushed
    // into it: its own settings are the ones kept for it. Any other block is the scanner's
    // own, changed since or not, and is what this connection restores.
    const auto unrestored =
        std::find_if(m_unrestoredSettings.begin(), m_unrestoredSettings.end(), Holding(run.blockAsRead));
    if (unrestored != m_unrestoredSettings.end()) {
        run.settingsAsRead = unrestored->own;
        m_unrestoredSettings.erase(unrestored);
    }
}

void CWTManager::KeepUnrestoredSettings(RunContext& run)
{
    if (!run.changed)
        return;
    KeepPushed(m_unrestoredSettings, PushedNow(run));
    run.changed = false;
}

void CWTManager::AskInterfaceSettings(RunContext& run)
{
    if (ShowMessageBox(kInterfaceQuestion, MB_YESNO | MB_ICONERROR, kCaptionAttention) != IDYES)
        return;
    run.settings.interfaceMode1 = kRequiredInterfaceMode;
    run.settings.interfaceMode2 = kRequiredInterfaceMode;
    WriteDeviceSettings(&run.protocol, &run.settings);
    ShowMessageBox(kRestartScanner, MB_ICONWARNING, kCaptionAttention);
}

PushedSettings CWTManager::PushedNow(const RunContext& run) const
{
    PushedSettings pushed;
    std::memcpy(pushed.held, run.blockAsRead, kSettingsBlockLength);
    ApplyDeviceSettings(&run.settings, pushed.held);
    pushed.own = run.settingsAsRead;
    return pushed;
}

bool CWTManager::PushSettings(RunContext& run)
{
    ScannerSettings& s = run.settings;
    auto set = [&run](BYTE& field, BYTE value) {
        if (field != value) {
            field = value;
            run.changed = true;
        }
    };
    if (s.registrationFlag == 0)
        set(s.registrationFlag, 1);
    set(s.registerSerialNumbers, g_settings.DoRegisterSerialNumbers == 1 ? 1 : 0);
    if (g_settings.AutoEnterVMode == 0) {
        if (s.detectorModeByDoubleTrigger == 0)
            set(s.detectorModeByDoubleTrigger, 1);
    } else if (g_settings.AutoEnterVMode == 1) {
        set(s.detectorModeByDoubleTrigger, 0);
    }
    if (g_settings.ValidationExitTimeout != s.detectorExitTimeout)
        set(s.detectorExitTimeout, static_cast<BYTE>(g_settings.ValidationExitTimeout & 0xFF));
    if (run.changed) {
        // Pushed settings leave the scanner's own only on the disk: they go there first, so that
        // the scanner is known by what it holds whenever the program ends.
        if (!SaveState(run, StateNow(run)))
            return false;
        WriteDeviceSettings(&run.protocol, &run.settings);
    }
    // The scanner may already hold what an earlier connection pushed: the wind-down still
    // owes it the settings it was found with.
    if (!SameSettings(s, run.settingsAsRead))
        run.changed = true;
    return SaveState(run, StateNow(run));
}

void CWTManager::BanknotePasses(RunContext& run)
{
    CComDevice& device = run.device;
    bool notifyAlways = true;
    do {
        SetRegistrationStatus(RegistrationStatus::Working, notifyAlways);
        notifyAlways = false;
        if (!device.IsOpen())
            return;
        if (!ReadState(run) || !(run.state[kRegistrationByte] & kRegistrationBit))
            return;
        BYTE scanResult = 0;
        if (run.protocol.Transact(cmdGetScanResult, &scanResult, 1, nullptr, 0) != resOk)
            return;

        CBanknoteRecord record;
        std::size_t taken = 0;
        for (;;) {
            // A piece at a time: the scanner lets a piece go when asked for the next one, so the
            // next is asked for only once this one's texts and the run's state are on the disk.
            std::vector<BYTE> text;
            bool moreWaiting = false;
            const int read = run.protocol.ReadStream(&text, &moreWaiting, 1);
            if (text.empty()) {
                if (read != resOk)
                    return;
                // A reply with no text ends the block in hand, its held line the last one.
                if (run.cutter.BlockOpen()) {
                    if (!TakeText(run, {}, false, &record))
                        return;
                    if (!HoldsBanknote(record))
                        continue;
                    break;
                }
                m_recordFile.Flush(scanResult != kScanResultBanknote);
                if (!RecordsKept(run))
                    return;
                break;
            }
            if (!TakeText(run, text, moreWaiting, &record))
                return;
            // The pieces the scanner has ready are read on, as far as the bound below.
            if (!moreWaiting && HoldsBanknote(record))
                break;
            taken += text.size();
            // The next pass reads on; a stop (perhaps a signal not yet dispatched) is heard first.
            if (taken >= kMaxStreamTextPerPass || WaitsHastened())
                break;
        }

        switch (DisplayBanknote(scanResult, record)) {
        case DisplayOutcome::Leave:
            return;
        case DisplayOutcome::Pause:
            PumpPendingMessages();
            SleepUnlessHastened(QueryPauseMs());
            break;
        case DisplayOutcome::NoPause:
            break;
        }
        PumpPendingMessages();
        m_recordFile.Flush(false);
        if (!RecordsKept(run))
            return;
    } while (m_nState == Running);
}

bool CWTManager::TakeText(RunContext& run, const std::vector<BYTE>& piece, bool more, CBanknoteRecord* record)
{
    const StreamLineCutter before = run.cutter;
    const BYTE sequenceBefore = static_cast<BYTE>(g_streamSequence - 1);
    if (KeepLines(run, run.cutter.Take(piece, more), record)) {
        if (!piece.empty())
            m_sequenceKnown = true;
        return true;
    }
    // A piece whose state did not reach the disk is not taken: the scanner sends it again when
    // asked with its number.
    if (run.saved.sequence != g_streamSequence) {
        if (!piece.empty())
            g_streamSequence = sequenceBefore;
        run.cutter = before;
    }
    return false;
}

bool CWTManager::KeepLines(RunContext& run, const std::vector<std::string>& lines, CBanknoteRecord* record)
{
    // The state names the banknote texts among the lines, the file they go to and its length
    // before them: a program ended before their records were all written finds there which
    // were, and writes the rest.
    ScannerRunState state = StateNow(run);
    state.pending.clear();
    for (const std::string& line : lines) {
        CBanknoteRecord probe;
        probe.m_strText = line;
        if (probe.ParseText())
            state.pending.push_back(line);
    }
    // A change of day moves to the new day's file before it is named (the queue is empty here:
    // the last piece's records were written before this one was asked for).
    if (m_recordFile.m_pending.empty())
        m_recordFile.Flush(true);
    state.recordFile = m_recordFile.NextFileName();
    std::error_code ec;
    const std::uintmax_t length = std::filesystem::file_size(MakeRecordFilePath(g_settings.Folder, state.recordFile), ec);
    state.recordFileLength = ec ? 0 : length;
    if (!SaveState(run, state))
        return false;
    for (const std::string& line : lines) {
        record->Reset();
        m_recordFile.AddRecord(line, record);
    }
    WriteQueuedRecords();
    return RecordsKept(run);
}

void CWTManager::CompleteUnfinishedText(RunContext& run)
{
    // Asked to stop in the middle of a block. A text whose start is in hand is completed: its
    // rest is the next thing the scanner sends, read a piece at a time for as long as one line
    // buffer's worth of text allows; the piece that completes it may begin the next text, whose
    // start waits for the next run like any other. A block whose rest is being dropped is read
    // to its end. Both within one stop exchange's time: what it leaves waits for the next run,
    // which cuts it afresh.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopExchangeTimeoutMs);
    std::size_t read = 0;
    bool lineEnded = false;
    const auto inHand = [&] {
        return run.cutter.Dropping() || (!run.cutter.Held().empty() && !lineEnded && read < kScannerLineBufferSize);
    };
    while (inHand() && !run.recordsRefused && run.device.IsOpen() && std::chrono::steady_clock::now() < deadline) {
        std::vector<BYTE> text;
        bool moreWaiting = false;
        if (run.protocol.ReadStream(&text, &moreWaiting, 1) != resOk)
            return;
        if (text.empty() && !run.cutter.BlockOpen())
            return;
        read += text.size();
        lineEnded = std::find(text.begin(), text.end(), static_cast<BYTE>(ScannerLineTerminator())) != text.end();
        CBanknoteRecord record;
        // A reply with no text ends the block in hand and leaves the rest to the next run.
        if (!TakeText(run, text, moreWaiting, &record) || text.empty())
            return;
    }
}

bool CWTManager::TakeState(RunContext& run)
{
    const StateFileRead read = ReadScannerRunState(run.stateFile);
    if (read.outcome == StateFileOutcome::Missing)
        return true;
    if (read.outcome != StateFileOutcome::Taken) {
        // Nothing of it is recorded or sent to the scanner; told once for each such file.
        const std::string identity = run.stateFile.string() + '\n' + read.identity;
        if (std::find(m_refusedStateFiles.begin(), m_refusedStateFiles.end(), identity) == m_refusedStateFiles.end()) {
            m_refusedStateFiles.push_back(identity);
            ShowMessageBox(LoadStringResource(IDS_STATE_REFUSED)
                               .arg(QString::fromStdString(run.stateFile.string()),
                                    LoadStringResource(StateRefusalReason(read.outcome)))
                               .toStdString(),
                           MB_OK | MB_ICONWARNING, kCaptionAttention);
        }
        return true;
    }
    const ScannerRunState& state = read.state;
    run.saved = state;
    // A number this program has taken pieces with is newer than any file's (another record
    // folder's, left by an earlier program).
    if (state.sequence && !m_sequenceKnown) {
        g_streamSequence = *state.sequence;
        m_sequenceKnown = true;
    }
    run.cutter.Hold(state.unfinished);
    // What this program knows of a scanner's block is newer than what a file says of it.
    for (const PushedSettings& pushed : state.pushed)
        if (std::none_of(m_unrestoredSettings.begin(), m_unrestoredSettings.end(), Holding(pushed.held)))
            m_unrestoredSettings.push_back(pushed);
    if (state.recordFile.empty())
        return true;
    // What the record file still waits for from the last piece is what the state names: it
    // replaces those queued records, and what a killed program wrote of it is not written again.
    std::erase_if(m_recordFile.m_pending, [&state](const CBanknoteRecord& queued) {
        return std::find(state.pending.begin(), state.pending.end(), queued.GetText()) != state.pending.end();
    });
    const std::vector<std::string> unrecorded = UnrecordedTexts(g_settings.Folder, state);
    if (unrecorded.empty())
        return true;
    CBanknoteRecord record;
    return KeepLines(run, unrecorded, &record);
}

ScannerRunState CWTManager::StateNow(const RunContext& run) const
{
    ScannerRunState state;
    state.sequence = g_streamSequence;
    state.unfinished = run.cutter.Held();
    state.recordFile = run.saved.recordFile;
    state.recordFileLength = run.saved.recordFileLength;
    state.pending = run.saved.pending;
    state.pushed = m_unrestoredSettings;
    if (run.changed)
        KeepPushed(state.pushed, PushedNow(run));
    return state;
}

bool CWTManager::SaveState(RunContext& run, const ScannerRunState& state)
{
    if (state == run.saved)
        return true;
    std::string error;
    if (WriteScannerRunState(run.stateFile, state, &error)) {
        run.saved = state;
        return true;
    }
    // What the disk holds now is not known (the file may have been replaced and not synced): the
    // next save writes whatever it has.
    run.saved = ScannerRunState {};
    // Without it on the disk nothing more is taken from the scanner: the run stops, told once.
    if (!run.recordsRefused)
        ShowMessageBox(LoadStringResource(IDS_STATE_NOT_SAVED)
                           .arg(QString::fromStdString(run.stateFile.string()), QString::fromStdString(error))
                           .toStdString(),
                       MB_OK | MB_ICONERROR, kCaptionAttention);
    run.recordsRefused = true;
    RequestStop();
    return false;
}

void CWTManager::WindDown(RunContext& run)
{
    CComDevice& device = run.device;
    // The connection ends here: a scanner silent from now on is searched for again, and its next
    // text read begins a new block.
    run.speedSearched.clear();
    run.cutter.EndConnection();
    // A failure before the port is closed leaves the rest to the next complete wind-down.
    if (!OpenPort(run))
        return;
    if (!ReadState(run))
        return;
    if (run.state[kRegistrationByte] & kRegistrationBit) {
        run.state[kRegistrationByte] &= static_cast<BYTE>(~kRegistrationBit);
        if (!WriteState(run))
            return;
    }
    if (run.changed) {
        try {
            WriteDeviceSettings(&run.protocol, &run.settingsAsRead);
            run.changed = false;
            SaveState(run, StateNow(run));
        } catch (...) {
            // Shown; the port is closed all the same, and the run stops after this wind-down.
            ReportCurrentException();
            run.failed = true;
        }
    }
    // The picture window's speed is not left behind in the scanner.
    if (m_pImageWindow)
        m_pImageWindow->RestoreLinkSpeed();
    device.Close(LinkStatus::Closed, false);
    if (m_pImageWindow)
        DestroyImageWindow();
    SetRegistrationStatus(RegistrationStatus::NotConnected, true);
}

void CWTManager::WindDownAfterFailure(RunContext& run)
{
    try {
        WindDown(run);
    } catch (...) {
        ReportCurrentException();
    }
}

void CWTManager::End(RunContext& run)
{
    // Settings pushed and not restored (the scanner was pulled out) wait for its return.
    KeepUnrestoredSettings(run);
    Guarded([this, &run] { SaveState(run, StateNow(run)); });
    Guarded([this] { SetRegistrationStatus(RegistrationStatus::Stopped); });
    Guarded([this] { Finish(); });
    if (m_pImageWindow)
        Guarded([this] { DestroyImageWindow(); });
    // No warning box outlives the run that raised it.
    Guarded([] { CloseBlackListWarning(); });
    run.device.Close(LinkStatus::Closed, true);
    m_pProtocol = nullptr;
    m_pDevice = nullptr;
    EndHaste();
}
