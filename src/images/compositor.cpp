#include "images/compositor.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <algorithm>

#include "images/pattern_archive.h"
#include "images/picture_decoding.h"
#include "images/vector_state.h"
#include "resources/string_table.h"

namespace {

// String ids of the card's three lines.
constexpr int IDS_CARD_DENOMINATION = 500; // "%s руб"
constexpr int IDS_CARD_YEAR = 501;         // "образец %s года"
constexpr int IDS_CARD_NUMBER = 502;       // "№%s"

// The remembered banknote.
std::string s_lastDenomination;
std::string s_lastYear;
std::string s_lastNumber;
int s_lastSide = 0;
int s_lastOrientation = 0;
int s_infoFrames = 0;
int s_checkMarkFrames = 0;

void ForgetBanknoteTexts()
{
    s_lastDenomination.clear();
    s_lastYear.clear();
    s_lastNumber.clear();
}

// Card layout: tops of the lines and the room left between them.
constexpr int kDenominationTop = 12;
constexpr int kYearGap = 26;
constexpr int kNumberGap = 40;
constexpr int kFrameWidth = 2;

// Offset of the check mark's reference point from the reference picture's bottom right.
constexpr int kCheckMarkRight = 119;
constexpr int kCheckMarkBottom = 131;

bool IsJpeg(const BYTE* data, std::size_t size)
{
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// The card's fonts were drawn in Verdana, given by cell height (ascent plus descent) and
// average character width (0 for the face's own). The nearest sans-serif face the machine
// has stands in, at the largest pixel size whose cell is no taller than the one given (its
// ascent and descent round separately, so a scaled size can come out a pixel too tall),
// stretched to the average width.
QFont CardFont(int cellHeight, int averageWidth)
{
    QFont font(QStringLiteral("Verdana"));
    font.setStyleHint(QFont::SansSerif, QFont::PreferAntialias);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    font.setUnderline(false);
    font.setStrikeOut(false);
    auto cellAt = [&font](int pixelSize) {
        font.setPixelSize(pixelSize);
        return QFontMetrics(font).height();
    };
    int size = cellHeight;
    const int natural = cellAt(size);
    if (natural > 0 && natural != cellHeight)
        size = std::max(1, cellHeight * cellHeight / natural);
    while (size > 1 && cellAt(size) > cellHeight)
        --size;
    while (size < 4 * cellHeight && cellAt(size + 1) <= cellHeight)
        ++size;
    font.setPixelSize(size);
    if (averageWidth > 0) {
        const int average = QFontMetrics(font).averageCharWidth();
        if (average > 0)
            font.setStretch(std::clamp((averageWidth * 100 + average / 2) / average, 1, 4000));
    }
    return font;
}

// The card's texts: the string's single "%s" replaced by the value.
QString CardText(int id, const std::string& value)
{
    QString text = LoadStringResource(id);
    const qsizetype at = text.indexOf(QLatin1String("%s"));
    if (at >= 0)
        text.replace(at, 2, QString::fromUtf8(value));
    return text;
}

// Draws text with its top at y, centred on x, in the painter's font.
void DrawCentredLine(QPainter* painter, int x, int y, const QString& text)
{
    const QFontMetrics metrics = painter->fontMetrics();
    const int left = x - metrics.horizontalAdvance(text) / 2;
    painter->drawText(QPoint(left, y + metrics.ascent()), text);
}

} // namespace

QFont CardLineFont(CardLine line)
{
    switch (line) {
    case CardLine::Denomination:
        return CardFont(48, 0);
    case CardLine::Year:
        return CardFont(36, 10);
    case CardLine::Number:
        break;
    }
    return CardFont(48, 14);
}

ComposerMemory GetComposerMemory()
{
    return {s_lastDenomination, s_lastYear, s_lastNumber, s_lastSide, s_lastOrientation,
            s_infoFrames, s_checkMarkFrames};
}

void ResetComposerMemory()
{
    ForgetBanknoteTexts();
    s_lastSide = 0;
    s_lastOrientation = 0;
    s_infoFrames = 0;
    s_checkMarkFrames = 0;
}

void StretchGrayContrast(BYTE* pixels, int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    ClearUpperVectorState();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    unsigned lowest = 255;
    unsigned highest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned v = pixels[4 * i];
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    if (lowest == highest)
        return;
    const unsigned range = highest - lowest;
    BYTE table[256];
    for (unsigned v = lowest; v <= highest; ++v)
        table[v] = static_cast<BYTE>((v - lowest) * 255 / range);
    for (std::size_t i = 0; i < count; ++i) {
        BYTE* p = pixels + 4 * i;
        const BYTE g = table[p[0]];
        p[0] = g;
        p[1] = g;
        p[2] = g;
        p[3] = 0;
    }
}

void AddTextLineHeight(QPainter* painter, int* y)
{
    const QFontMetrics metrics = painter->fontMetrics();
    *y += metrics.height() + metrics.leading();
}

void DrawCheckMark(QImage* image, int x, int y)
{
    if (image->isNull())
        return;
    if (image->format() == QImage::Format_Indexed8 || image->depth() == 1)
        *image = image->convertToFormat(QImage::Format_RGB32);
    const QPolygon shortStroke({QPoint(x + 11, y + 26), QPoint(x, y + 38), QPoint(x + 42, y + 79),
                                QPoint(x + 52, y + 69)});
    const QPolygon longStroke({QPoint(x + 96, y + 2), QPoint(x + 108, y + 12), QPoint(x + 42, y + 79),
                               QPoint(x + 30, y + 69)});
    QPainter painter(image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgb(kCheckMarkColor));
    painter.drawPolygon(shortStroke);
    painter.drawPolygon(longStroke);
}

void DrawBanknoteInfoCard(int x, int width, int height, const std::string& denomination,
                          const std::string& year, const std::string& number, QImage* target)
{
    if (width <= 0 || height <= 0)
        return;
    QImage card(width, height, QImage::Format_RGB32);
    if (card.isNull())
        return;
    card.fill(Qt::black);
    {
        QPainter painter(&card);
        if (width > 2 * kFrameWidth && height > 2 * kFrameWidth)
            painter.fillRect(QRect(kFrameWidth, kFrameWidth, width - 2 * kFrameWidth,
                                   height - 2 * kFrameWidth),
                             Qt::white);
        painter.setPen(Qt::black);
        painter.setBackground(Qt::white);
        painter.setBackgroundMode(Qt::OpaqueMode);
        const int centre = (width - 2 * kFrameWidth) / 2;
        int lines = 0;
        // The denomination is measured before it is drawn, the year after: the year's
        // height counts towards the number's place, the denomination's towards both.
        if (!denomination.empty()) {
            painter.setFont(CardLineFont(CardLine::Denomination));
            AddTextLineHeight(&painter, &lines);
            DrawCentredLine(&painter, centre, kDenominationTop, CardText(IDS_CARD_DENOMINATION, denomination));
        }
        if (!year.empty()) {
            painter.setFont(CardLineFont(CardLine::Year));
            DrawCentredLine(&painter, centre, lines + kYearGap, CardText(IDS_CARD_YEAR, year));
            AddTextLineHeight(&painter, &lines);
        }
        if (!number.empty()) {
            painter.setFont(CardLineFont(CardLine::Number));
            DrawCentredLine(&painter, centre, lines + kNumberGap, CardText(IDS_CARD_NUMBER, number));
        }
    }
    QPainter onto(target);
    onto.setCompositionMode(QPainter::CompositionMode_Source);
    onto.drawImage(x, 0, card);
}

bool ComposeIrImage(QImage* out, const BYTE* data, std::size_t size, const std::string& denomination,
                    const std::string& year, const std::string& number, int side, int orientation,
                    bool firstFrame)
{
    const bool decoded = IsJpeg(data, size) ? DecodeJpegFromMemory(out, data, size)
                                            : LoadImageFromMemory(out, data, size);
    if (!decoded || out->depth() > 8)
        return false;

    if (firstFrame) {
        s_infoFrames = 0;
        ForgetBanknoteTexts();
        s_lastSide = 'F';
        s_lastOrientation = 'S';
    }

    bool info = false;
    if (!year.empty()) {
        info = true;
        s_infoFrames = 0;
    } else if (s_infoFrames >= kInfoFrameLimit) {
        ForgetBanknoteTexts();
        s_infoFrames = 0;
    } else {
        info = s_infoFrames > 0;
    }

    bool mark = false;
    if (info) {
        if (!denomination.empty()) {
            s_lastDenomination = denomination;
            s_lastSide = side;
            s_lastOrientation = orientation;
        }
        if (!year.empty())
            s_lastYear = year;
        if (!number.empty())
            s_lastNumber = number;
        if (!denomination.empty() && !year.empty()) {
            s_checkMarkFrames = 0;
            mark = true;
        } else if (s_checkMarkFrames >= kCheckMarkFrameLimit) {
            s_lastNumber.clear();
            s_checkMarkFrames = 0;
        } else {
            mark = s_checkMarkFrames > 0;
        }
    }

    const IrPattern pattern = info ? FindIrPattern(s_lastDenomination, s_lastYear, s_lastSide, s_lastOrientation)
                                   : GetBlankPattern();
    // Bytes that do not decode still count as a reference picture, of size 0 x 0.
    const bool referencePresent = !pattern.picture.empty();
    QImage reference;
    if (referencePresent && LoadImageFromMemory(&reference, pattern.picture.data(), pattern.picture.size()))
        reference = reference.convertToFormat(QImage::Format_RGB32); // the mark keeps its colour
    const int pw = reference.width();
    const int ph = reference.height();

    const QImage scanner = std::move(*out);
    *out = QImage();
    const int w = scanner.width();
    const int h = scanner.height();
    QImage composed(w, ph + h, QImage::Format_RGB32);
    if (composed.isNull())
        return false;
    composed.fill(Qt::black);

    if (info && mark && referencePresent) {
        DrawCheckMark(&reference, pw - kCheckMarkRight, ph - kCheckMarkBottom);
        ++s_checkMarkFrames;
    }
    if (!reference.isNull()) {
        QPainter painter(&composed);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(0, 0, reference);
    }
    if (info) {
        ++s_infoFrames;
        DrawBanknoteInfoCard(pw, w - pw, ph, s_lastDenomination, s_lastYear, s_lastNumber, &composed);
    }

    // The scanner's picture as 32-bit pixels (an indexed picture gives its colours),
    // stretched, then written below the reference picture.
    QImage pixels = scanner.convertToFormat(QImage::Format_RGB32);
    if (pixels.isNull())
        return false;
    // 32-bit rows are exactly w * 4 bytes long, so the picture is one run of pixels.
    StretchGrayContrast(pixels.bits(), w, h);
    for (int row = 0; row < h; ++row) {
        const QRgb* from = reinterpret_cast<const QRgb*>(pixels.constScanLine(row));
        QRgb* to = reinterpret_cast<QRgb*>(composed.scanLine(ph + row));
        // The stretch leaves the top byte 0; a QImage in Format_RGB32 keeps it 0xFF.
        for (int x = 0; x < w; ++x)
            to[x] = from[x] | 0xFF000000u;
    }
    *out = std::move(composed);
    return true;
}
