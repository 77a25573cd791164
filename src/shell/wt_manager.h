#pragma once
// The registration manager: the long task that finds the scanner, switches it into
// registration mode and writes every banknote it reports into the record file of the day.
//
// The run executes on the UI thread inside the handler that started it (Start returns when
// it has ended) and dispatches pending events between its steps; a stop request made by a
// handler inside one of those dispatches ends it at its next test of the state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common_manager.h"
#include "link/basic_device.h"
#include "link/device_search.h"
#include "link/scanner_settings.h"
#include "records/record_file.h"
#include "shell/scanner_state.h"
#include "shell/stream_lines.h"

class CComDevice;
class CScannerProtocol;
class CCleannessDlg;

// What the registration run shows in the title, the tray tip and the icons.
enum class RegistrationStatus : int {
    Stopped = 0,
    Stopping = 1,
    Working = 2,
    NotConnected = 3,
};

// What the display step of a banknote pass asks of the run.
enum class DisplayOutcome {
    Pause,   // pause the query interval before the next pass
    NoPause, // go on at once (a picture was captured, or the image window is closed)
    Leave,   // end the banknote passes: wind down and connect again
};

// The window that owns a registration manager hears of its state and status through this.
class CWTManagerOwner {
public:
    virtual ~CWTManagerOwner() = default;
    virtual void OnManagerStateChanged(int state) = 0;
    virtual void OnManagerStatusChanged(int status) = 0;
};

// True for firmware 6.239 or later (major in the high byte, minor in the low byte); otherwise
// shows the message that the firmware must be updated and returns false.
bool CheckFirmwareVersion(std::uint16_t version);

class CWTManager : public CCommonManager {
public:
    // The clock decides the day's record file and stamps the records (tests pass their own).
    explicit CWTManager(RecordClock clock = SystemRecordClock);
    ~CWTManager() override;

    // Binds the manager to its owner (CCommonManager::Attach with the owner).
    void Attach(CWTManagerOwner* owner) { CCommonManager::Attach(owner); }

    // The registration run; returns true when it has ended.
    bool Run() override;
    // Checks the signing key and opens the day's record file; false refuses the start (no
    // usable key, the file is already open, or it cannot be opened; each shown).
    bool CanStart() override;
    // Writes the waiting records and closes the record file. Records that cannot be written
    // now stay queued for the next start, so the manager always reaches Stopped.
    bool CanFinish() override;
    // The owner hears of every state and status change; a stopping or lost scanner's texts
    // are emptied first, so that no title or tip shows a scanner that is gone.
    void OnStateChanged() override;
    void OnStatusChanged() override;

    // The banknote display of the run (the black-list warning and the infrared image window).
    // They use the run's protocol object and the run's image window below.
    void HideImageWindow();
    DisplayOutcome DisplayBanknote(BYTE scanResult, const CBanknoteRecord& record);
    void DestroyImageWindow();

    std::string m_strModel;        // model name of the connected scanner
    std::string m_strDeviceNumber; // the scanner's device number in decimal
    std::string m_strPort;         // the scanner's port as discovery gave it
    CRecordFile m_recordFile;      // the record file of the day

    // What the run in progress owns; null outside a run. The image window keeps a pointer to
    // the run's protocol object, so it never outlives the run.
    CComDevice* m_pDevice = nullptr;
    CScannerProtocol* m_pProtocol = nullptr;
    CCleannessDlg* m_pImageWindow = nullptr;

    // Scanners this program pushed its settings into and could not restore (pulled out before
    // the wind-down, or a program ended without one): the block each holds since and its own
    // settings before. When a scanner comes back holding exactly that block, its own settings are
    // what its wind-down writes back; any other block is the scanner's own. Kept on the disk with
    // the rest of the run's state, so that a new program knows them too.
    std::vector<PushedSettings> m_unrestoredSettings;

protected:
    CWTManagerOwner* Owner() const { return static_cast<CWTManagerOwner*>(m_pOwner); }

private:
    struct RunContext;
    enum class PassEnd { Next, Stop };

    void SetRegistrationStatus(RegistrationStatus status, bool notifyAlways = false);
    PassEnd OuterPass(RunContext& run);
    bool Discover(RunContext& run);
    bool OpenPort(RunContext& run);
    bool ReadState(RunContext& run);
    bool WriteState(RunContext& run);
    void Reenumerate(RunContext& run);
    void TakeSettingsAsRead(RunContext& run, const BYTE* block);
    void KeepUnrestoredSettings(RunContext& run);
    void AskInterfaceSettings(RunContext& run);
    bool PushSettings(RunContext& run);
    void BanknotePasses(RunContext& run);
    // Takes a piece of the scanner's text (more: its block goes on; none: a reply with no text):
    // its lines cut, then the state and the lines on the disk. False when they are not kept
    // (told, and the run asked to stop); a piece whose state could not be saved is given back to
    // the scanner.
    bool TakeText(RunContext& run, const std::vector<BYTE>& piece, bool more, CBanknoteRecord* record);
    // Records banknote texts: first the state naming them, then their record lines, all on the
    // disk when it returns true.
    bool KeepLines(RunContext& run, const std::vector<std::string>& lines, CBanknoteRecord* record);
    // A stop with the start of a text in hand reads its rest first, and a stop while a block's
    // rest is being dropped reads to the block's end.
    void CompleteUnfinishedText(RunContext& run);
    // What a run before left on the disk, taken at the start of this one.
    bool TakeState(RunContext& run);
    // The state as the run has it now (the texts last taken as last saved).
    ScannerRunState StateNow(const RunContext& run) const;
    // Writes the state when it differs from the disk's; false (told, the run asked to stop) when
    // that failed.
    bool SaveState(RunContext& run, const ScannerRunState& state);
    // What the scanner holds once this connection's settings are pushed, and its own before.
    PushedSettings PushedNow(const RunContext& run) const;
    // Writes every queued record that can be written, into the new day's file after a change of day.
    void WriteQueuedRecords();
    // False when a banknote read could not be signed or its record not written: the user is
    // told (once per run) and the run asked to stop, before the scanner is read again.
    bool RecordsKept(RunContext& run);
    void WindDown(RunContext& run);
    void WindDownAfterFailure(RunContext& run);
    void End(RunContext& run);

    // The scanner ports discovery could not open, told once per arrival: across the wind-downs
    // and the runs, for as long as the port stays.
    PortRefusals m_portRefusals;
    // The stream's sequence number is this program's own: taken from a state file, or used to
    // take a piece.
    bool m_sequenceKnown = false;
    // State files not taken, told once each.
    std::vector<std::string> m_refusedStateFiles;
};
