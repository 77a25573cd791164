#pragma once
// Builds the picture the infrared image window shows: the reference picture of the banknote
// (with a check mark while it has just been recognised) at the top left, an information card
// to its right, and the scanner's infrared picture below them, stretched to the full grey
// range. The banknote's text comes with only some pictures, so the compositor remembers the
// last banknote and keeps its card for a fixed number of further pictures.
#include <QFont>
#include <QImage>
#include <cstddef>
#include <string>

#include "link/basic_device.h"

// The remembered banknote, program-wide (one image window at a time).
struct ComposerMemory {
    std::string lastDenomination;
    std::string lastYear;
    std::string lastNumber;
    int lastSide = 0;
    int lastOrientation = 0;
    int infoFrames = 0;      // pictures with the card since the last one that came with a year
    int checkMarkFrames = 0; // pictures with the check mark since the last one with denomination and year
};
ComposerMemory GetComposerMemory();
// Back to the state at program start.
void ResetComposerMemory();

// The card stays while fewer pictures than this have shown it since the last year arrived.
inline constexpr int kInfoFrameLimit = 10;
// At this count the check mark goes and the remembered number is dropped.
inline constexpr int kCheckMarkFrameLimit = 4;
// Colour of the check mark.
inline constexpr unsigned kCheckMarkColor = 0xFF427566; // RGB(66, 117, 102)

// Composes one picture into out (Format_RGB32): data is the scanner's encoded picture; the
// texts (any may be empty), side and orientation describe the banknote as the registration
// loop has it; firstFrame is true for the first picture after the image interface was reset.
// False when the scanner's picture cannot be decoded, has more than 8 bits per pixel, or the
// output cannot be created.
bool ComposeIrImage(QImage* out, const BYTE* data, std::size_t size, const std::string& denomination,
                    const std::string& year, const std::string& number, int side, int orientation,
                    bool firstFrame);

// Draws the width x height card with the given texts onto target at (x, 0). A card of no
// area leaves the target unchanged.
void DrawBanknoteInfoCard(int x, int width, int height, const std::string& denomination,
                          const std::string& year, const std::string& number, QImage* target);

// The card's lines, in drawing order, and the font each is drawn in: the face standing in
// for the card's Verdana with the cell height and average width the card was laid out for
// (48 and the face's own, 36 and 10, 48 and 14 pixels).
enum class CardLine { Denomination, Year, Number };
QFont CardLineFont(CardLine line);

class QPainter;
// Adds the height of a line in the painter's current font (cell height plus external
// leading) to *y.
void AddTextLineHeight(QPainter* painter, int* y);

// Fills the two strokes of the check mark with reference point (x, y). A picture Qt cannot
// paint on (indexed or 1-bit) is turned into Format_RGB32 first.
void DrawCheckMark(QImage* image, int x, int y);

// Stretches the grey level (byte 0 of each 4-byte pixel) of width x height pixels in place
// to 0..255, writing it into bytes 0 to 2 and 0 into byte 3; one grey level stays unchanged.
void StretchGrayContrast(BYTE* pixels, int width, int height);
