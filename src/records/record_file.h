#pragma once
// The daily record file: signed record lines, one per line ended by CR LF, appended to the
// file of the current local day ("kiv_validation_YYYY_MM_DD.log") in the folder of
// g_settings.Folder; and the check that verifies every line of such a file.
//
// UI thread only: the queue and the file are not locked.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "records/banknote_record.h"

// An open record file, held exclusively (flock): while it is open no other CRecordStream,
// in this process or another, opens the same file. Reads and writes bytes; lines are written
// with CR LF and on reading CR LF and LF both end a line, as a Windows text-mode file would.
class CRecordStream {
public:
    enum class Mode { Append, Read };

    CRecordStream() = default;
    ~CRecordStream();
    CRecordStream(const CRecordStream&) = delete;
    CRecordStream& operator=(const CRecordStream&) = delete;

    // Append creates a missing file and writes every line at its end; Read opens read-only.
    // False when the file cannot be opened or another holder has it open.
    bool Open(const std::filesystem::path& path, Mode mode);
    bool IsOpen() const { return m_fd >= 0; }
    void Close();

    // Writes the bytes followed by CR LF in one piece and waits until they are on the disk
    // (fdatasync). On failure the file is cut back to its former size (no half line stays
    // behind) and the reason goes to *error; returns false.
    bool WriteLine(const char* data, size_t length, std::string* error = nullptr);

    // Reads the next line into buffer as a text-mode read does: at most size - 1 characters,
    // a CR LF pair read as one LF, the LF kept at the end, the text zero-terminated. A longer
    // line arrives in several reads. False at the end of the file; throws std::system_error
    // when reading fails.
    bool ReadString(char* buffer, size_t size);
    // Back to the start of the file for reading.
    bool SeekToBegin();

private:
    int NextByte();  // -1 at the end of the file
    int PeekByte();

    int m_fd = -1;
    std::string m_buffer;
    size_t m_pos = 0;
};

// Values of CRecordFile::m_nMode: open for writing, open for reading.
constexpr int32_t kRecordFileWriteMode = 0;
constexpr int32_t kRecordFileReadMode = 1;
// More waiting records than this make AddRecord write the oldest one at once.
constexpr size_t kMaxQueuedRecords = 10;

class CRecordFile {
public:
    // The clock decides today's file and stamps every added record.
    explicit CRecordFile(RecordClock clock = SystemRecordClock);
    // Writes the records still waiting, as far as they can be written, and tells the user
    // how many could not be written and why.
    ~CRecordFile();
    CRecordFile(const CRecordFile&) = delete;
    CRecordFile& operator=(const CRecordFile&) = delete;

    // Opens today's file for appending (created when missing; the default record folder too).
    // False when a file is already open (nothing shown) or when it cannot be opened (the
    // unavailable-folder message).
    bool OpenToday();
    // Opens a file read-only; an empty path means today's file. False when a file is open,
    // when the file does not exist (nothing shown) or cannot be opened (the message).
    bool OpenForRead(std::string path = {});
    // Stores the scanner's line in *record, parses and signs it and queues a copy; false when
    // the line is refused (no banknote text) or cannot be signed (kept for TakeUnsignedTexts).
    bool AddRecord(std::string line, CBanknoteRecord* record);
    // The banknote texts that could not be signed since the last call: they are in no file,
    // and the owner tells the user.
    std::vector<std::string> TakeUnsignedTexts();
    // Why the last write of a record failed; empty once a record has been written since.
    const std::string& LastWriteError() const { return m_lastWriteError; }
    // Writes the oldest waiting record; true when one was written. A change of the local
    // date since the file was opened moves to the new day's file first (and writes nothing).
    bool Flush(bool force);
    // The name of the file the next record goes to: today's, by the record clock.
    std::string NextFileName() const;
    // Verifies every line of a file: the number of lines when all verify, -1 when any fails
    // (each failed line listed with its index from 0 and its text), 0 when it cannot be opened.
    int CheckFile(std::string path, std::vector<std::pair<int, std::string>>* badLines);

    std::string m_strFileName;               // name (no folder) OpenToday last chose
    CRecordStream m_file;                    // the owner tests and closes it directly
    std::deque<CBanknoteRecord> m_pending;   // signed records not yet written
    int32_t m_nMode = kRecordFileWriteMode;
    int32_t m_nFlushThreshold = 1;

private:
    bool OpenTodayFile(bool showMessage);
    void WritePendingAtExit();

    RecordClock m_clock;
    std::string m_lastWriteError;
    std::vector<std::string> m_unsignedTexts;
};

// The record file name of the local day of `now`: "kiv_validation_2026_03_03.log".
std::string MakeRecordFileName(int64_t now);
// The record file name of today.
std::string MakeRecordFileName();
// The folder's file of that name.
std::filesystem::path MakeRecordFilePath(const std::string& folder, const std::string& name);
