#include "shell/stream_lines.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "link/scanner_settings.h"
#include "records/banknote_record.h"

namespace {

constexpr char kDefaultTerminator = 13;

// A line of the block, its terminator taken off, as the line buffer takes it.
void AddLine(const BYTE* begin, std::size_t length, std::vector<std::string>& lines)
{
    if (length >= kScannerLineBufferSize)
        return;
    char line[kScannerLineBufferSize] = {};
    ExtractLine(reinterpret_cast<const char*>(begin), line, length);
    lines.emplace_back(line);
}

// The line is a banknote text as the line buffer hands it on, up to its first zero byte.
bool IsBanknoteText(const std::vector<BYTE>& line)
{
    CBanknoteRecord probe;
    probe.m_strText.assign(line.begin(), std::find(line.begin(), line.end(), BYTE {0}));
    return probe.ParseText();
}

} // namespace

char ScannerLineTerminator()
{
    static const char terminator = [] {
        ScannerSettings defaults {};
        SerializeDeviceSettings(&defaults, nullptr, false);
        return defaults.suffixEnabled ? static_cast<char>(defaults.suffix[0]) : kDefaultTerminator;
    }();
    return terminator;
}

int ExtractLine(const char* src, char* dst, std::size_t len)
{
    if (!src || !dst || len == 0)
        return 0;
    const char terminator = ScannerLineTerminator();
    std::size_t n = 0;
    while (n < len && src[n] != terminator) {
        dst[n] = src[n];
        ++n;
    }
    return n == 0 ? 0 : static_cast<int>(n + 1);
}

std::vector<std::string> StreamLineCutter::Take(const std::vector<BYTE>& piece, bool more)
{
    std::vector<std::string> lines;
    if (piece.empty() && !m_blockOpen)
        return lines; // nothing came, and no block is in hand
    if (!m_dropping)
        Cut(piece, more, lines);
    m_blockOpen = more;
    m_dropping = m_dropping && more;
    return lines;
}

void StreamLineCutter::Cut(const std::vector<BYTE>& piece, bool more, std::vector<std::string>& lines)
{
    const BYTE terminator = static_cast<BYTE>(ScannerLineTerminator());
    auto position = piece.begin();
    if (!m_held.empty()) {
        const auto end = std::find(piece.begin(), piece.end(), terminator);
        std::vector<BYTE> line = m_held;
        line.insert(line.end(), piece.begin(), end);
        if (end == piece.end() && more) {
            // Still no end of the line: a line too long for the buffer keeps only its buffer's
            // worth, enough to be dropped whole when its end comes.
            line.resize(std::min(line.size(), kScannerLineBufferSize));
            m_held = std::move(line);
            return;
        }
        // A line too long for the buffer is the rest of one that was too long before (a text is
        // far shorter), dropped whole as such a line always is.
        if (m_heldAcross > 0 && line.size() < kScannerLineBufferSize && !IsBanknoteText(line)) {
            // The stream started afresh: the start that waited goes, and with it the terminator
            // that would have ended it. What came since in this block is cut as it stands.
            line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(m_heldAcross));
        }
        if (!line.empty())
            AddLine(line.data(), line.size(), lines);
        m_held.clear();
        m_heldAcross = 0;
        position = end == piece.end() ? end : end + 1;
    }

    while (position != piece.end()) {
        const auto end = std::find(position, piece.end(), terminator);
        const auto length = static_cast<std::size_t>(end - position);
        if (end == piece.end() && more) {
            m_held.assign(position, position + static_cast<std::ptrdiff_t>(std::min(length, kScannerLineBufferSize)));
            return;
        }
        if (length == 0) {
            // An empty line: the rest of the block is dropped, up to the piece that ends it.
            m_dropping = true;
            return;
        }
        AddLine(&*position, length, lines);
        position = end == piece.end() ? end : end + 1;
    }
}

void StreamLineCutter::EndConnection()
{
    m_blockOpen = false;
    m_dropping = false;
    m_heldAcross = m_held.size();
}

void StreamLineCutter::Hold(std::vector<BYTE> start)
{
    m_held = std::move(start);
    m_held.resize(std::min(m_held.size(), kScannerLineBufferSize));
    EndConnection();
}
