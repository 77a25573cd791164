#include "shell/scanner_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <QByteArray>

namespace {

constexpr const char* kHeader = "ledgerbox scanner state 1";
// A state holds a piece's texts and a few settings blocks: far less than this.
constexpr std::size_t kMaxStateBytes = 64 * 1024;
// The earlier form held the start of a text only, at most a line buffer's worth.
constexpr std::size_t kMaxBareTextBytes = 512;
// A piece's record lines take a few kilobytes; a file is not read further than this.
constexpr std::uint64_t kMaxRecordBytesLooked = 256 * 1024;
// A record file's name ends with its date (10 characters) and ".log".
constexpr std::size_t kRecordFileDateAndExtension = 14;

std::string Hex(const BYTE* data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).toHex().toStdString();
}

std::string Hex(const std::string& text) { return Hex(reinterpret_cast<const BYTE*>(text.data()), text.size()); }

// Lower-case hexadecimal pairs as Hex writes them; anything else is no value.
std::optional<std::vector<BYTE>> Unhex(const std::string& hex)
{
    const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(hex));
    if (bytes.toHex().toStdString() != hex)
        return std::nullopt;
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

std::vector<BYTE> OwnBlock(const PushedSettings& p)
{
    std::vector<BYTE> block(p.held, p.held + kSettingsBlockLength);
    ApplyDeviceSettings(&p.own, block.data());
    return block;
}

bool SameBlocks(const PushedSettings& a, const PushedSettings& b)
{
    return std::memcmp(a.held, b.held, kSettingsBlockLength) == 0 && OwnBlock(a) == OwnBlock(b);
}

// A record file's name: one name in the folder, nothing that leads out of it.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

std::optional<ScannerRunState> Parse(const std::string& content)
{
    std::istringstream in(content);
    std::string line;
    if (!std::getline(in, line) || line != kHeader)
        return std::nullopt;
    ScannerRunState state;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        std::string a, b, rest;
        fields >> a >> b >> rest;
        if (!rest.empty())
            return std::nullopt;
        if (key == "sequence" && b.empty()) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(a.c_str(), &end, 10);
            if (a.empty() || *end || n > 255)
                return std::nullopt;
            state.sequence = static_cast<BYTE>(n);
        } else if (key == "text" && b.empty()) {
            const auto bytes = Unhex(a);
            if (!bytes || bytes->size() > kMaxBareTextBytes)
                return std::nullopt;
            state.unfinished = *bytes;
        } else if (key == "records" && !b.empty()) {
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(b.c_str(), &end, 10);
            if (!IsPlainName(a) || *end || b[0] < '0' || b[0] > '9' || errno == ERANGE)
                return std::nullopt;
            state.recordFile = a;
            state.recordFileLength = n;
        } else if (key == "pending" && b.empty()) {
            const auto bytes = Unhex(a);
            if (!bytes || bytes->empty() || bytes->size() > kMaxBareTextBytes)
                return std::nullopt;
            state.pending.emplace_back(bytes->begin(), bytes->end());
        } else if (key == "pushed") {
            const auto held = Unhex(a);
            const auto own = Unhex(b);
            if (!held || !own || held->size() != kSettingsBlockLength || own->size() != kSettingsBlockLength)
                return std::nullopt;
            PushedSettings p;
            std::memcpy(p.held, held->data(), kSettingsBlockLength);
            std::vector<BYTE> ownBlock = *own;
            SerializeDeviceSettings(&p.own, ownBlock.data(), false);
            state.pushed.push_back(p);
        } else if (!key.empty()) {
            return std::nullopt;
        }
    }
    return state;
}

std::string Format(const ScannerRunState& state)
{
    std::string out = std::string(kHeader) + "\n";
    if (state.sequence)
        out += "sequence " + std::to_string(*state.sequence) + "\n";
    if (!state.unfinished.empty())
        out += "text " + Hex(state.unfinished.data(), state.unfinished.size()) + "\n";
    if (!state.recordFile.empty())
        out += "records " + state.recordFile + " " + std::to_string(state.recordFileLength) + "\n";
    for (const std::string& text : state.pending)
        out += "pending " + Hex(text) + "\n";
    for (const PushedSettings& p : state.pushed) {
        const std::vector<BYTE> own = OwnBlock(p);
        out += "pushed " + Hex(p.held, kSettingsBlockLength) + " " + Hex(own.data(), own.size()) + "\n";
    }
    return out;
}

// The banknote texts of the whole record lines ("date|text|...", ended by a line feed) of a
// record file from an offset on. Only a plain file is read, so far as a piece's lines can reach.
std::vector<std::string> RecordedTextsFrom(const std::filesystem::path& file, std::uint64_t offset)
{
    std::vector<std::string> texts;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return texts;
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > offset) {
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size - offset, kMaxRecordBytesLooked)));
        const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    std::size_t start = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string::npos; start = end + 1, end = bytes.find('\n', start)) {
        const std::size_t first = bytes.find('|', start);
        const std::size_t second = first < end ? bytes.find('|', first + 1) : std::string::npos;
        if (second < end)
            texts.push_back(bytes.substr(first + 1, second - first - 1));
    }
    return texts;
}

// The record files of the days after the named one ("..._2026_03_03.log": the last 14 characters
// are the date and ".log", so the names sort by day), in the order of the days.
std::vector<std::string> LaterRecordFiles(const std::filesystem::path& folder, const std::string& name)
{
    std::vector<std::string> later;
    if (name.size() < kRecordFileDateAndExtension)
        return later;
    const std::string prefix = name.substr(0, name.size() - kRecordFileDateAndExtension);
    const std::string extension = name.substr(name.size() - 4);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string other = entry.path().filename().string();
        if (other.size() == name.size() && other > name && other.rfind(prefix, 0) == 0
            && other.compare(other.size() - 4, 4, extension) == 0)
            later.push_back(other);
    }
    std::sort(later.begin(), later.end());
    return later;
}

StateFileOutcome Trust(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return StateFileOutcome::NotPlain;
    if (st.st_uid != ::geteuid())
        return StateFileOutcome::NotOwn;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return StateFileOutcome::WritableByOthers;
    return StateFileOutcome::Taken;
}

bool SyncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    // A file system that cannot sync a folder has nothing to sync.
    const bool synced = rc == 0 || errno == EINVAL;
    ::close(fd);
    return synced;
}

} // namespace

bool ScannerRunState::operator==(const ScannerRunState& other) const
{
    if (sequence != other.sequence || unfinished != other.unfinished || recordFile != other.recordFile
        || recordFileLength != other.recordFileLength || pending != other.pending || pushed.size() != other.pushed.size())
        return false;
    for (std::size_t i = 0; i < pushed.size(); ++i)
        if (!SameBlocks(pushed[i], other.pushed[i]))
            return false;
    return true;
}

StateFileRead ReadScannerRunState(const std::filesystem::path& file)
{
    StateFileRead read;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        read.outcome = errno == ENOENT ? StateFileOutcome::Missing : StateFileOutcome::Damaged;
        return read;
    }
    read.identity = std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_ctim.tv_sec)
        + '.' + std::to_string(st.st_ctim.tv_nsec);
    if ((read.outcome = Trust(st)) != StateFileOutcome::Taken)
        return read;

    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        read.outcome = errno == ELOOP ? StateFileOutcome::NotPlain : StateFileOutcome::Damaged;
        return read;
    }
    // What is read is judged, not what the name showed a moment before.
    struct stat opened {};
    std::string content;
    if (::fstat(fd, &opened) != 0) {
        read.outcome = StateFileOutcome::Damaged;
    } else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        read.outcome = StateFileOutcome::NotPlain;
    } else if ((read.outcome = Trust(opened)) == StateFileOutcome::Taken) {
        content.resize(kMaxStateBytes + 1);
        std::size_t done = 0;
        for (;;) {
            const ssize_t n = ::read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                read.outcome = StateFileOutcome::Damaged;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
            if (done == content.size())
                break;
        }
        content.resize(done);
        if (done > kMaxStateBytes)
            read.outcome = StateFileOutcome::Damaged;
    }
    ::close(fd);
    if (read.outcome != StateFileOutcome::Taken)
        return read;

    if (content.rfind(kHeader, 0) == 0) {
        if (const auto state = Parse(content))
            read.state = *state;
        else
            read.outcome = StateFileOutcome::Damaged;
    } else if (content.size() <= kMaxBareTextBytes) {
        read.state.unfinished.assign(content.begin(), content.end());
    } else {
        read.outcome = StateFileOutcome::Damaged;
    }
    return read;
}

bool WriteScannerRunState(const std::filesystem::path& file, const ScannerRunState& state, std::string* error)
{
    std::filesystem::path fresh = file;
    fresh += ".new";
    const std::string content = Format(state);
    const auto fail = [&](int err) {
        if (error)
            *error = std::strerror(err);
        std::error_code ignored;
        std::filesystem::remove(fresh, ignored);
        return false;
    };
    // Made anew, never through a link or a file somebody left in a shared record folder.
    std::error_code ec;
    std::filesystem::remove(fresh, ec);
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int syncErr = errno;
    ::close(fd);
    if (rc != 0)
        return fail(syncErr);
    if (::rename(fresh.c_str(), file.c_str()) != 0)
        return fail(errno);
    // The rename itself is on the disk only with its folder.
    if (!SyncFolder(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path()))
        return fail(errno ? errno : EIO);
    return true;
}

std::vector<std::string> UnrecordedTexts(const std::filesystem::path& folder, const ScannerRunState& state)
{
    if (state.pending.empty())
        return {};
    // Written in the order named, past the length named, or after a change of day in the files of
    // the days after; some perhaps not at all (refused when signing). Each text is looked for
    // after the one found before it.
    std::vector<std::string> written = RecordedTextsFrom(folder / state.recordFile, state.recordFileLength);
    for (const std::string& later : LaterRecordFiles(folder, state.recordFile)) {
        const std::vector<std::string> texts = RecordedTextsFrom(folder / later, 0);
        written.insert(written.end(), texts.begin(), texts.end());
    }
    std::vector<std::string> unrecorded;
    auto next = written.begin();
    for (const std::string& text : state.pending) {
        const auto found = std::find(next, written.end(), text);
        if (found == written.end())
            unrecorded.push_back(text);
        else
            next = found + 1;
    }
    return unrecorded;
}
