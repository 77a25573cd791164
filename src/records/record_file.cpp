/*
 * Stores signed banknote records as lines in one file per local day and verifies such files again.
 * A record is parsed, signed and queued first; each flush then moves at most the oldest one to
 * disk, and it leaves the queue only once its line is synced. One stream serves both writing and
 * checking, under an exclusive lock, so a check ends writing until today's file is opened again.
 * The destructor makes a last attempt at the queue and reports what is left.
 */
#include "records/record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include "core/app_paths.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "records/local_time.h"
#include "resources/string_table.h"

namespace {

constexpr int kStrFileDate = 148;
constexpr int kStrFileNamePattern = 133;
constexpr int kStrFileExtension = 134;
constexpr int kStrCaptionAttention = 21031;
constexpr int kStrFolderUnavailable = 21032;
constexpr int kStrRecordsNotWritten = 21033;
constexpr int kStrWriteError = 21034;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kLineBufferSize = 1024;
constexpr int kMinStoredLine = 100;

void ShowFolderUnavailable()
{
    ShowMessageBox(LoadStringUtf8(kStrFolderUnavailable), MB_OK | MB_ICONERROR, LoadStringUtf8(kStrCaptionAttention));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CRecordStream

CRecordStream::~CRecordStream()
{
    Close();
}

bool CRecordStream::Open(const std::filesystem::path& path, Mode mode)
{
    if (IsOpen())
        return false;
    // Non-blocking open, so that a pipe met in the folder cannot hang the program.
    const int flags = (mode == Mode::Append ? (O_WRONLY | O_APPEND | O_CREAT) : O_RDONLY) | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
        return false;
    // F_SETFL replaces the status flags, so it turns the non-blocking mode off again and has to
    // repeat O_APPEND. The lock is refused at once rather than waited for, and lasts until the
    // descriptor is closed.
    struct stat st {};
    // No folders or pipes; and no sharing, as the record files are opened on Windows.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)
        || ::fcntl(fd, F_SETFL, mode == Mode::Append ? O_APPEND : 0) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_buffer.clear();
    m_pos = 0;
    return true;
}

// May be called repeatedly: the descriptor becomes -1 after the first call. Closing also releases
// the lock.
void CRecordStream::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
    m_pos = 0;
}

// Appends the line plus CR LF and returns true only when it is synced, so the caller can drop its
// own copy then.
bool CRecordStream::WriteLine(const char* data, size_t length, std::string* error)
{
    if (!IsOpen()) {
        if (error)
            *error = std::strerror(EBADF);
        return false;
    }
    std::string bytes(data, length);
    bytes += "\r\n";
    // The size has to be taken before the first write, as it is what a failure cuts back to: with
    // 500 bytes in the file and 120 of a 202-byte line written, the file returns to 500.
    struct stat st {};
    const bool sized = ::fstat(m_fd, &st) == 0;
    // A line not known to be stored whole is cut off again, so that the record can be written
    // whole later.
    const auto fail = [&](int err, bool cutBack) {
        if (cutBack && sized && S_ISREG(st.st_mode)) {
            const int rc = ::ftruncate(m_fd, st.st_size);
            (void)rc;
        }
        if (error)
            *error = std::strerror(err);
        return false;
    };
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so it is reported as EIO instead of being retried
        // endlessly. With nothing written yet there is nothing to cut off.
        if (n <= 0)
            return fail(n < 0 ? errno : EIO, done > 0);
        done += static_cast<size_t>(n);
    }
    // On the disk before the next banknote is read: a power cut must not take a line the
    // program has already registered. A special file with nothing to sync (EINVAL) passes.
    int rc;
    do {
        rc = ::fdatasync(m_fd);
    } while (rc != 0 && errno == EINTR);
    // After a failed sync the complete line is cut off too, because the caller keeps the record
    // and will write it again.
    if (rc != 0 && errno != EINVAL)
        return fail(errno, true);
    return true;
}

// Returns the next byte without consuming it, refilling the buffer once it is used up, or -1 at
// the end of the file. A read error throws, so that it cannot pass for the end.
int CRecordStream::PeekByte()
{
    if (m_pos >= m_buffer.size()) {
        m_buffer.resize(kReadChunk);
        ssize_t n;
        do {
            n = ::read(m_fd, m_buffer.data(), kReadChunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int err = errno;
            m_buffer.clear();
            m_pos = 0;
            throw std::system_error(err, std::generic_category(), "reading the record file");
        }
        m_buffer.resize(static_cast<size_t>(n));
        m_pos = 0;
        if (n == 0)
            return -1;
    }
    // Without the cast a byte 0xFF could turn into -1 and look like the end of the file.
    return static_cast<unsigned char>(m_buffer[m_pos]);
}

int CRecordStream::NextByte()
{
    int c = PeekByte();
    if (c >= 0)
        ++m_pos;
    return c;
}

// Reads as fgets does in text mode: CR LF arrives as one '\n', a lone CR stays. A line that does
// not fit continues in the next call; a 1024-byte buffer takes 1023 characters at a time. False
// means that nothing was read.
bool CRecordStream::ReadString(char* buffer, size_t size)
{
    if (!buffer || size == 0 || !IsOpen())
        return false;
    size_t n = 0;
    while (n + 1 < size) {
        int c = NextByte();
        if (c < 0)
            break;
        // The peek may refill the buffer when CR was the last byte of a chunk; nothing is lost, as
        // the CR is already in c.
        if (c == '\r' && PeekByte() == '\n') {
            NextByte();
            c = '\n';
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buffer[n] = '\0';
    return n > 0;
}

bool CRecordStream::SeekToBegin()
{
    if (!IsOpen() || ::lseek(m_fd, 0, SEEK_SET) != 0)
        return false;
    // The buffered bytes belong to the old position and would otherwise be returned before the
    // file's first line.
    m_buffer.clear();
    m_pos = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Names

std::string MakeRecordFileName(int64_t now)
{
    std::tm local{};
    SecondsToLocalTime(now, &local);
    char date[32] = {};
    // tm counts years from 1900 and months from 0, so 126 and 9 give 2026 and 10. Only the date
    // goes in, which lets Flush notice a new day by comparing names.
    std::snprintf(date, sizeof date, LoadStringUtf8(kStrFileDate).c_str(), local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    char name[128] = {};
    std::snprintf(name, sizeof name, LoadStringUtf8(kStrFileNamePattern).c_str(), date);
    return std::string(name) + "." + LoadStringUtf8(kStrFileExtension);
}

std::string MakeRecordFileName()
{
    return MakeRecordFileName(SystemRecordClock());
}

std::filesystem::path MakeRecordFilePath(const std::string& folder, const std::string& name)
{
    return std::filesystem::path(folder) / name;
}

// ---------------------------------------------------------------------------------------------
// CRecordFile

CRecordFile::CRecordFile(RecordClock clock)
    : m_clock(clock ? std::move(clock) : RecordClock(SystemRecordClock))
{
}

CRecordFile::~CRecordFile()
{
    try {
        WritePendingAtExit();
    } catch (...) {
        // A destructor must not throw; what could not be written was reported if at all possible.
    }
    m_file.Close();
}

void CRecordFile::WritePendingAtExit()
{
    if (m_pending.empty())
        return;
    // A stream left in read mode cannot take records, so it is given up and today's file opened
    // below, without a message because one at the end gives the reason.
    if (m_nMode == kRecordFileReadMode) {
        m_file.Close();
        m_nMode = kRecordFileWriteMode;
    }
    bool folderUnavailable = false;
    if (!m_file.IsOpen())
        folderUnavailable = !OpenTodayFile(false);
    // Flush gives false once without writing when the date changed; two in a row mean stuck.
    int failures = 0;
    while (!m_pending.empty() && failures < 2 && m_file.IsOpen()) {
        if (Flush(true))
            failures = 0;
        else
            ++failures;
    }
    if (m_pending.empty())
        return;
    // The write error is emptied by each successful write and each newly opened file, so a text
    // still here belongs to the latest failure.
    std::string reason;
    if (folderUnavailable || !m_file.IsOpen() || m_lastWriteError.empty())
        reason = LoadStringUtf8(kStrFolderUnavailable);
    else
        reason = LoadStringResource(kStrWriteError).arg(QString::fromStdString(m_lastWriteError)).toStdString();
    const QString text = LoadStringResource(kStrRecordsNotWritten)
                             .arg(static_cast<qulonglong>(m_pending.size()))
                             .arg(QString::fromStdString(reason));
    ShowMessageBox(text.toStdString(), MB_OK | MB_ICONERROR, LoadStringUtf8(kStrCaptionAttention));
}

bool CRecordFile::OpenToday()
{
    return OpenTodayFile(true);
}

bool CRecordFile::OpenTodayFile(bool showMessage)
{
    if (m_file.IsOpen())
        return false;
    // Flush compares this name with the current one to detect the change of day.
    m_strFileName = MakeRecordFileName(m_clock());
    CreateDefaultRecordFolder(g_settings.Folder);
    if (!m_file.Open(MakeRecordFilePath(g_settings.Folder, m_strFileName), CRecordStream::Mode::Append)) {
        if (showMessage)
            ShowFolderUnavailable();
        return false;
    }
    m_nMode = kRecordFileWriteMode;
    m_lastWriteError.clear(); // a new file: its writes have yet to fail
    return true;
}

// An empty path means today's file. A missing file gives false silently; one that exists but
// cannot be opened or locked also shows a message.
bool CRecordFile::OpenForRead(std::string path)
{
    if (m_file.IsOpen())
        return false;
    const std::filesystem::path file =
        path.empty() ? MakeRecordFilePath(g_settings.Folder, MakeRecordFileName(m_clock())) : std::filesystem::path(path);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return false;
    if (!m_file.Open(file, CRecordStream::Mode::Read)) {
        ShowFolderUnavailable();
        return false;
    }
    m_nMode = kRecordFileReadMode;
    return true;
}

// True means parsed, signed and queued, not yet written. The caller's record is filled in, and the
// queue holds its own copy.
bool CRecordFile::AddRecord(std::string line, CBanknoteRecord* record)
{
    if (!record)
        return false;
    record->m_strText = std::move(line);
    if (!record->ParseText())
        return false;
    if (record->Sign(m_clock) != kSignOk) {
        // A banknote that cannot be signed is in no file: the owner must say so.
        m_unsignedTexts.push_back(record->m_strText);
        return false;
    }
    m_pending.push_back(*record);
    // One write is tried when the queue grows too long; its result can be ignored because a failed
    // write leaves the record queued.
    if (m_pending.size() > kMaxQueuedRecords)
        Flush(false);
    return true;
}

// Writes at most one record per call. True can also mean that nothing was due: unforced, with 3
// records waiting and a threshold of 5, it returns true without writing.
bool CRecordFile::Flush(bool force)
{
    // This comes first so that no record goes into the previous day's file. The old file must be
    // closed before, since opening is refused while the stream is in use.
    if (m_nMode == kRecordFileWriteMode && NextFileName() != m_strFileName) {
        m_file.Close();
        OpenToday();
        return false;
    }
    if (!m_file.IsOpen() || m_nMode == kRecordFileReadMode || m_pending.empty())
        return false;
    if (!force && m_pending.size() < static_cast<size_t>(m_nFlushThreshold))
        return true;
    const CBanknoteRecord& record = m_pending.front();
    // A negative length would become a huge size_t, and one above kRecordLineSize would read too
    // far, so both are clamped before the cast.
    const size_t length = static_cast<size_t>(std::clamp(record.m_nLength, 0, kRecordLineSize));
    if (!m_file.WriteLine(record.m_szLine, length, &m_lastWriteError))
        return false;
    m_lastWriteError.clear();
    // Removed only after the write succeeded, so a failed record stays at the front and the order
    // is kept.
    m_pending.pop_front();
    return true;
}

std::string CRecordFile::NextFileName() const
{
    return MakeRecordFileName(m_clock());
}

std::vector<std::string> CRecordFile::TakeUnsignedTexts()
{
    // The exchange leaves the member empty, so each text is handed out once.
    return std::exchange(m_unsignedTexts, {});
}

// Returns the number of lines read, -1 when at least one fails, and 0 for an empty file or one
// that cannot be opened. Waiting records are written first so that they are checked too. The
// stream ends up closed.
int CRecordFile::CheckFile(std::string path, std::vector<std::pair<int, std::string>>* badLines)
{
    if (m_file.IsOpen() && m_nMode == kRecordFileWriteMode) {
        // A write that keeps failing must not hold the check up forever.
        int failures = 0;
        while (!m_pending.empty() && m_file.IsOpen() && failures < 2) {
            if (Flush(true))
                failures = 0;
            else
                ++failures;
        }
        // The lock would refuse a second open of the same file, even from this program.
        m_file.Close();
    }
    if (!OpenForRead(path))
        return 0;

    int count = 0;
    bool anyFailed = false;
    try {
        m_file.SeekToBegin();
        char buffer[kLineBufferSize];
        while (m_file.ReadString(buffer, sizeof buffer)) {
            // Positions reported in badLines count from 0.
            const int index = count++;
            int n = static_cast<int>(std::strlen(buffer));
            // Only an actual line end is stripped: a last line without one keeps every character.
            if (n > 0 && buffer[n - 1] == '\n')
                --n;
            bool ok = false;
            // The upper limit keeps the copy below within the record's line; a shorter line, even
            // an empty one, counts as bad without being parsed.
            if (n >= kMinStoredLine && n <= kRecordLineSize) {
                CBanknoteRecord record;
                record.m_nLength = n;
                std::memcpy(record.m_szLine, buffer, static_cast<size_t>(n));
                ok = record.ParseAndVerify() == kLineValid;
            }
            if (!ok) {
                anyFailed = true;
                if (badLines)
                    badLines->emplace_back(index, std::string(buffer, static_cast<size_t>(n)));
            }
        }
    } catch (...) {
        // A read error ends the check with what was read so far.
    }
    m_file.Close();
    return anyFailed ? -1 : count;
}
