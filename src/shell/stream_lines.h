#pragma once
// The scanner's text cut into lines.
//
// The scanner hands its text out in blocks, each in one or more pieces: a piece whose more flag
// is 1 or 2 says that the block goes on, any other flag (or a reply with no text) ends it. A
// block is cut at the line terminator; an empty line (a terminator where a line starts) ends the
// cutting, and the rest of the block is dropped. The run takes one piece at a time, since each
// piece may be let go only once what it brought is on the disk, and cuts it as if the whole block
// had come at once: where a piece ends has no bearing on the lines.
//
// The start of a line that a piece leaves unfinished is joined with what follows in its block,
// whatever the join makes. A start that waited across the end of a connection (a lost reply ends
// the banknote passes, and the next connection's read begins a new block) or across a start of
// the program is joined only into a banknote text, or into a line too long for the buffer (the
// rest of a line that was too long already, dropped whole): otherwise the scanner's stream has
// started afresh, and the start is dropped with the terminator that would have ended it.
#include <cstddef>
#include <string>
#include <vector>

#include "link/basic_device.h"

// The buffer one line of scanner text is cut into; a longer line is never a banknote text and is
// dropped whole.
constexpr std::size_t kScannerLineBufferSize = 512;

// The line terminator of the scanner's text, as the default scanner settings give it (0x28).
char ScannerLineTerminator();

// Copies one line of scanner text from src to dst: at most len bytes, up to the scanner's
// line terminator, which is not copied; nothing is appended. Returns the bytes copied plus one
// (the terminator's place, also when the piece ran to len without one), or 0 when nothing was
// copied (a null pointer, len 0, or a terminator at src).
int ExtractLine(const char* src, char* dst, std::size_t len);

class StreamLineCutter {
public:
    // Takes the next piece of the stream; more: its flag says that the block goes on. An empty
    // piece is a reply with no text: it ends the block in hand, if any. Returns the lines the
    // piece completes, in order, as the line buffer gives them (up to a zero byte); lines too long
    // for the buffer are left out.
    std::vector<std::string> Take(const std::vector<BYTE>& piece, bool more);

    // The connection has ended: the next piece begins a new block, and what is held waited across.
    void EndConnection();
    // A start of a text that waited across a start of the program (nothing else is held then).
    void Hold(std::vector<BYTE> start);

    // The start of a line not yet ended (at most a line buffer's worth).
    const std::vector<BYTE>& Held() const { return m_held; }
    // A piece has said that more of its block follows.
    bool BlockOpen() const { return m_blockOpen; }
    // The rest of the open block is being dropped after an empty line.
    bool Dropping() const { return m_dropping; }

private:
    void Cut(const std::vector<BYTE>& piece, bool more, std::vector<std::string>& lines);

    std::vector<BYTE> m_held;
    std::size_t m_heldAcross = 0; // the first bytes of m_held, which waited across
    bool m_blockOpen = false;
    bool m_dropping = false;
};
