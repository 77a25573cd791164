#include "shell/stream_lines.h"

#include <algorithm>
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
bool IsBanknoteText(std::vector<BYTE>::const_iterator begin, std::vector<BYTE>::const_iterator end)
{
    CBanknoteRecord probe;
    probe.m_strText.assign(begin, std::find(begin, end, BYTE {0}));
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
    // The held start goes in front of the piece, as if the block had come whole.
    std::vector<BYTE> text = std::exchange(m_held, {});
    std::size_t across = std::exchange(m_heldAcross, 0);
    text.insert(text.end(), piece.begin(), piece.end());
    for (auto position = text.begin(); position != text.end();) {
        const auto end = std::find(position, text.end(), terminator);
        const auto length = static_cast<std::size_t>(end - position);
        if (end == text.end() && more) {
            // Held for the piece that brings its rest: a line too long for the buffer keeps only
            // its buffer's worth, enough to be dropped whole when its end comes.
            m_held.assign(position, position + static_cast<std::ptrdiff_t>(std::min(length, kScannerLineBufferSize)));
            m_heldAcross = across;
            return;
        }
        if (length == 0) {
            // An empty line: the rest of the block is dropped, up to the piece that ends it.
            m_dropping = true;
            return;
        }
        auto begin = position;
        // A line too long for the buffer is the rest of one that was too long before (a text is
        // far shorter), dropped whole as such a line always is. Otherwise, when the start that
        // waited makes no banknote text, the stream started afresh: the start goes, and with it
        // the terminator that would have ended it; what came since in this block stays.
        if (across > 0 && length < kScannerLineBufferSize && !IsBanknoteText(position, end))
            begin += static_cast<std::ptrdiff_t>(across);
        across = 0;
        if (begin != end)
            AddLine(&*begin, static_cast<std::size_t>(end - begin), lines);
        position = end == text.end() ? end : end + 1;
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
