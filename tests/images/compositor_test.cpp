// The compositor: layout, contrast, card, check mark and the remembered banknote.
#include <QFontMetrics>
#include <QPainter>
#include <gtest/gtest.h>
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "image_fixtures.h"
#include "images/compositor.h"
#include "images/pattern_archive.h"
#include "support/temp_dir.h"

namespace {

constexpr QRgb kMark = kCheckMarkColor;
constexpr int kRefGrey = 200;   // the banknote's reference picture
constexpr int kBlankGrey = 30;  // the blank picture

IrPattern Pattern(const char* denomination, const char* year, int side, int orientation, const Bytes& picture)
{
    IrPattern p;
    p.picture.assign(picture.begin(), picture.end());
    p.denomination = denomination;
    p.year = year;
    p.side = side;
    p.orientation = orientation;
    return p;
}

IrPattern Blank(const Bytes& picture)
{
    IrPattern p;
    p.picture.assign(picture.begin(), picture.end());
    p.blank = true;
    return p;
}

// Scanner picture: a horizontal ramp from 50 to 150, so the stretch has work to do.
Bytes ScannerJpeg(int width = 640, int height = 480)
{
    return EncodeImage(GreyImage(width, height, [width](int x, int) { return 50 + x * 100 / (width - 1); }), "JPG", 100);
}

class CompositorTest : public testing::Test {
protected:
    void SetUp() override
    {
        ResetComposerMemory();
        g_irPatterns.clear();
    }
    void TearDown() override { g_irPatterns.clear(); }

    bool Compose(const std::string& denomination, const std::string& year, const std::string& number,
                 int side = 'F', int orientation = 'S', bool first = false)
    {
        return ComposeIrImage(&out, Data(scanner), scanner.size(), denomination, year, number, side, orientation, first);
    }
    bool Compose() { return Compose("", "", ""); }

    // Dark pixels of the card between rows top and bottom (excluded), inside its frame.
    int DarkPixels(int cardLeft, int top, int bottom) const
    {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = cardLeft + 2; x < out.width() - 2; ++x)
                if (qGray(out.pixel(x, y)) < 128)
                    ++n;
        return n;
    }

    Bytes scanner = ScannerJpeg();
    QImage out;
};

QRgb Rgb(const QImage& image, int x, int y)
{
    return image.pixel(x, y) & 0xFFFFFF;
}

TEST_F(CompositorTest, LaysOutReferenceCardAndStretchedScannerPicture)
{
    const Bytes reference = EncodeImage(FlatGrey(300, 150, kRefGrey), "JPG");
    g_irPatterns.push_back(Pattern("1000", "2017", 'F', 'S', reference));
    ASSERT_TRUE(Compose("1000", "2017", "АБ1234567"));

    ASSERT_EQ(out.size(), QSize(640, 630));
    EXPECT_EQ(out.format(), QImage::Format_RGB32);
    // The reference picture at (0, 0).
    EXPECT_NEAR(qGray(out.pixel(0, 0)), kRefGrey, 2);
    EXPECT_NEAR(qGray(out.pixel(299, 149)), kRefGrey, 2);
    // The 340 x 150 card at (300, 0): a black frame two pixels wide around white.
    for (const QPoint& frame : {QPoint(300, 0), QPoint(301, 1), QPoint(639, 60), QPoint(638, 60), QPoint(300, 149)})
        EXPECT_EQ(Rgb(out, frame.x(), frame.y()), 0u) << frame.x() << "," << frame.y();
    for (const QPoint& white : {QPoint(302, 2), QPoint(637, 2), QPoint(302, 147), QPoint(637, 70)})
        EXPECT_EQ(Rgb(out, white.x(), white.y()), 0xFFFFFFu) << white.x() << "," << white.y();
    // The denomination line is centred 168 pixels from the card's left edge.
    int left = 640, right = 0;
    for (int y = 2; y < 70; ++y)
        for (int x = 302; x < 638; ++x)
            if (qGray(out.pixel(x, y)) < 128) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_LT(left, right);
    EXPECT_NEAR((left + right) / 2.0, 300 + 168, 3);
    // The scanner's picture from y = 150, stretched from 50..150 to 0..255, grey.
    EXPECT_EQ(Rgb(out, 0, 150), 0u);
    EXPECT_EQ(Rgb(out, 639, 629), 0xFFFFFFu);
    const QRgb middle = out.pixel(320, 400);
    EXPECT_EQ(qRed(middle), qBlue(middle));
    EXPECT_EQ(qGreen(middle), qBlue(middle));
    EXPECT_NEAR(qBlue(middle), 128, 4);
}

TEST_F(CompositorTest, ContrastStretch)
{
    auto pixels = [](std::initializer_list<BYTE> greys) {
        std::vector<BYTE> bytes;
        for (BYTE g : greys)
            bytes.insert(bytes.end(), {g, static_cast<BYTE>(g + 1), static_cast<BYTE>(g + 2), 0xFF});
        return bytes;
    };
    std::vector<BYTE> p = pixels({50, 100, 150, 75});
    StretchGrayContrast(p.data(), 2, 2);
    EXPECT_EQ(p, (std::vector<BYTE>{0, 0, 0, 0, 127, 127, 127, 0, 255, 255, 255, 0, 63, 63, 63, 0}));

    // One grey level: nothing changes, not even the other bytes.
    std::vector<BYTE> flat = pixels({80, 80, 80});
    const std::vector<BYTE> before = flat;
    StretchGrayContrast(flat.data(), 3, 1);
    EXPECT_EQ(flat, before);
}

// Frame by frame for one banknote: its text with the first picture only.
TEST_F(CompositorTest, CardNumberAndCheckMarkFollowTheFrameTable)
{
    g_irPatterns.push_back(Blank(EncodeImage(FlatGrey(300, 150, kBlankGrey), "JPG")));
    g_irPatterns.push_back(Pattern("5000", "1997", 'B', 'R', EncodeImage(FlatGrey(300, 150, kRefGrey), "JPG")));
    struct Row {
        bool banknoteReference;
        bool card;
        bool number;
        bool mark;
        int infoFrames;
        int checkMarkFrames;
    };
    const Row table[] = {
        {true, true, true, true, 1, 1},                                       // with the text
        {true, true, true, true, 2, 2},   {true, true, true, true, 3, 3},     // 1st, 2nd
        {true, true, true, true, 4, 4},                                       // 3rd
        {true, true, false, false, 5, 0},                                     // 4th: number dropped
        {true, true, false, false, 6, 0}, {true, true, false, false, 7, 0},   // 5th to 9th
        {true, true, false, false, 8, 0}, {true, true, false, false, 9, 0},
        {true, true, false, false, 10, 0},
        {false, false, false, false, 0, 0},                                   // 10th: blank
        {false, false, false, false, 0, 0}, {false, false, false, false, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const Row& row = table[i];
        ASSERT_TRUE(i == 0 ? Compose("5000", "1997", "ИК7654321", 'B', 'R') : Compose());
        ASSERT_EQ(out.size(), QSize(640, 630));
        EXPECT_NEAR(qGray(out.pixel(10, 10)), row.banknoteReference ? kRefGrey : kBlankGrey, 2);
        EXPECT_EQ(Rgb(out, 302, 2), row.card ? 0xFFFFFFu : 0u);
        if (row.card) {
            EXPECT_GT(DarkPixels(300, 2, 120), 0); // denomination and year
            EXPECT_EQ(DarkPixels(300, 120, 147) > 0, row.number);
        } else {
            EXPECT_EQ(Rgb(out, 470, 60), 0u); // black where the card would be
        }
        // Inside each stroke of the mark, reference point (181, 19).
        EXPECT_EQ(Rgb(out, 207, 72) == (kMark & 0xFFFFFF), row.mark);
        EXPECT_EQ(Rgb(out, 250, 59) == (kMark & 0xFFFFFF), row.mark);
        const ComposerMemory memory = GetComposerMemory();
        EXPECT_EQ(memory.infoFrames, row.infoFrames);
        EXPECT_EQ(memory.checkMarkFrames, row.checkMarkFrames);
        EXPECT_EQ(memory.lastNumber.empty(), !row.number);
        EXPECT_EQ(memory.lastYear.empty(), !row.card);
    }
    // A new banknote's text starts the table over.
    ASSERT_TRUE(Compose("5000", "1997", "ИК0000001", 'B', 'R'));
    EXPECT_EQ(GetComposerMemory().infoFrames, 1);
    EXPECT_EQ(GetComposerMemory().checkMarkFrames, 1);
    EXPECT_EQ(Rgb(out, 207, 72), kMark & 0xFFFFFF);
}

TEST_F(CompositorTest, TextWithoutDenominationKeepsTheRemembered)
{
    g_irPatterns.push_back(Pattern("100", "1997", 'F', 'S', EncodeImage(FlatGrey(300, 150, kRefGrey), "JPG")));
    ASSERT_TRUE(Compose("100", "1997", "АА1111111"));
    // A year alone keeps the card (and its reference picture) up, without the mark.
    ASSERT_TRUE(Compose("", "1997", "", 'B', 'R'));
    EXPECT_EQ(out.size(), QSize(640, 630));
    const ComposerMemory memory = GetComposerMemory();
    EXPECT_EQ(memory.lastDenomination, "100");
    EXPECT_EQ(memory.lastSide, 'F');
    EXPECT_EQ(memory.lastOrientation, 'S');
    EXPECT_EQ(memory.lastNumber, "АА1111111");
    EXPECT_EQ(memory.infoFrames, 1);
    EXPECT_EQ(memory.checkMarkFrames, 2); // frames 1..3 keep the mark on
    EXPECT_EQ(Rgb(out, 207, 72), kMark & 0xFFFFFF);
}

TEST_F(CompositorTest, WithoutReferencePictureOnlyTheScannerPictureShows)
{
    // No blank, no picture for the banknote: neither card nor mark, and the mark's counter
    // never advances, so the number stays until the whole banknote is dropped.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(i == 0 ? Compose("200", "2017", "АА123456789") : Compose());
        EXPECT_EQ(out.size(), QSize(640, 480));
        EXPECT_EQ(GetComposerMemory().checkMarkFrames, 0);
        EXPECT_EQ(GetComposerMemory().lastNumber, "АА123456789");
    }
    EXPECT_EQ(Rgb(out, 0, 0), 0u);
    EXPECT_EQ(Rgb(out, 639, 479), 0xFFFFFFu);

    // A year without a denomination, nothing remembered: no reference picture either.
    ResetComposerMemory();
    ASSERT_TRUE(Compose("", "2017", "АА123456789"));
    EXPECT_EQ(out.size(), QSize(640, 480));
}

TEST_F(CompositorTest, ReferenceNarrowerThanTheMarkShowsPartOfIt)
{
    g_irPatterns.push_back(Pattern("500", "1997", 'F', 'S', EncodeImage(FlatGrey(60, 80, kRefGrey), "PNG")));
    ASSERT_TRUE(Compose("500", "1997", "ЕЕ7777777"));
    ASSERT_EQ(out.size(), QSize(640, 560));
    // Reference point (-59, -51): the short stroke's lower end and the long stroke's
    // middle fall inside; all drawn pixels are the mark's or the reference's.
    int mark = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 60; ++x) {
            const QRgb p = Rgb(out, x, y);
            if (p == (kMark & 0xFFFFFF))
                ++mark;
            else
                EXPECT_EQ(p, qRgb(kRefGrey, kRefGrey, kRefGrey) & 0xFFFFFF) << x << "," << y;
        }
    EXPECT_GT(mark, 50);
    EXPECT_EQ(Rgb(out, 60 + 2, 2), 0xFFFFFFu); // the card from x = 60
    EXPECT_EQ(Rgb(out, 60, 2), 0u);
    EXPECT_EQ(GetComposerMemory().checkMarkFrames, 1);
}

TEST_F(CompositorTest, UnusablePicturesChangeNothingNotEvenOnAFirstFrame)
{
    g_irPatterns.push_back(Pattern("1000", "1997", 'F', 'S', EncodeImage(FlatGrey(300, 150, kRefGrey), "JPG")));
    ASSERT_TRUE(Compose("1000", "1997", "ББ2222222"));
    const ComposerMemory before = GetComposerMemory();

    QImage colour(64, 48, QImage::Format_RGB32);
    colour.fill(QColor(200, 30, 30));
    const Bytes colourJpeg = EncodeImage(colour, "JPG");
    const Bytes truncated = scanner.substr(0, scanner.size() / 2);
    for (const Bytes& bad : {colourJpeg, truncated, Bytes("xy"), Bytes()}) {
        EXPECT_FALSE(ComposeIrImage(&out, Data(bad), bad.size(), "", "", "", 'F', 'S', /*firstFrame=*/true));
        const ComposerMemory after = GetComposerMemory();
        EXPECT_EQ(after.lastDenomination, before.lastDenomination);
        EXPECT_EQ(after.lastNumber, before.lastNumber);
        EXPECT_EQ(after.infoFrames, before.infoFrames);
    }
    // The next picture, not a first frame, still shows the banknote.
    ASSERT_TRUE(Compose());
    EXPECT_EQ(out.size(), QSize(640, 630));
    EXPECT_EQ(GetComposerMemory().infoFrames, 2);
    EXPECT_EQ(Rgb(out, 302, 2), 0xFFFFFFu);

    // A usable first frame forgets the banknote but not the mark's counter.
    ASSERT_TRUE(Compose("", "", "", 'B', 'R', /*first=*/true));
    const ComposerMemory reset = GetComposerMemory();
    EXPECT_TRUE(reset.lastDenomination.empty() && reset.lastYear.empty() && reset.lastNumber.empty());
    EXPECT_EQ(reset.lastSide, 'F');
    EXPECT_EQ(reset.lastOrientation, 'S');
    EXPECT_EQ(reset.infoFrames, 0);
    EXPECT_EQ(reset.checkMarkFrames, 2);
    EXPECT_EQ(out.size(), QSize(640, 480));
}

TEST_F(CompositorTest, ReferenceBytesThatDoNotDecodeCountAsPresent)
{
    g_irPatterns.push_back(Pattern("2000", "2017", 'F', 'S', "not a picture"));
    ASSERT_TRUE(Compose("2000", "2017", "АА000000001"));
    EXPECT_EQ(out.size(), QSize(640, 480));
    EXPECT_EQ(GetComposerMemory().checkMarkFrames, 1);
}

TEST_F(CompositorTest, IndexedScannerPictureGivesItsColoursBlueByte)
{
    QImage indexed(8, 4, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 0, 10), qRgb(0, 0, 20)});
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            indexed.setPixel(x, y, x < 4 ? 0 : 1);
    scanner = EncodeImage(indexed, "PNG");
    ASSERT_TRUE(Compose());
    ASSERT_EQ(out.size(), QSize(8, 4));
    EXPECT_EQ(Rgb(out, 0, 0), 0u);
    EXPECT_EQ(Rgb(out, 7, 3), 0xFFFFFFu);
}

// Runs of rows of the card (inside its frame) that hold ink: first and last row of each.
std::vector<std::pair<int, int>> InkedRows(const QImage& image, int cardLeft, int cardWidth, int cardHeight)
{
    std::vector<std::pair<int, int>> runs;
    for (int y = 2; y < cardHeight - 2; ++y) {
        bool ink = false;
        for (int x = cardLeft + 2; x < cardLeft + cardWidth - 2 && !ink; ++x)
            ink = (image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFFu;
        if (!ink)
            continue;
        if (!runs.empty() && runs.back().second == y - 1)
            runs.back().second = y;
        else
            runs.emplace_back(y, y);
    }
    return runs;
}

// The row where the ink of `text` begins when its line's top is at `top`.
int InkTop(CardLine line, const QString& text, int top)
{
    const QFontMetrics metrics(CardLineFont(line));
    return top + metrics.ascent() + metrics.tightBoundingRect(text).top();
}

int LineHeight(CardLine line)
{
    const QFontMetrics metrics(CardLineFont(line));
    return metrics.height() + metrics.leading();
}

TEST(CompositorCard, LineFontsHaveTheCellHeightsOfTheLayout)
{
    const std::pair<CardLine, int> cells[] = {{CardLine::Denomination, 48}, {CardLine::Year, 36}, {CardLine::Number, 48}};
    for (const auto& [line, height] : cells)
        EXPECT_EQ(QFontMetrics(CardLineFont(line)).height(), height) << static_cast<int>(line);
}

// Each line's top: the denomination at 12, the year 26 below the denomination's line, the
// number 40 below both; a missing line takes no room.
TEST(CompositorCard, LinesBeginAtTheirTops)
{
    const QString denomination = QString::fromUtf8("1000 руб");
    const QString year = QString::fromUtf8("образец 1997 года");
    const QString number = QString::fromUtf8("№ИК7654321");
    const int h1 = LineHeight(CardLine::Denomination);
    const int h2 = LineHeight(CardLine::Year);
    struct Case {
        bool denomination, year, number;
        std::optional<int> denominationTop, yearTop, numberTop;
    };
    const Case cases[] = {
        {true, true, true, 12, h1 + 26, h1 + h2 + 40},
        {false, true, true, std::nullopt, 26, h2 + 40},
        {true, false, true, 12, std::nullopt, h1 + 40},
        {false, false, true, std::nullopt, std::nullopt, 40},
        {true, true, false, 12, h1 + 26, std::nullopt},
    };
    constexpr int kWidth = 340, kHeight = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.denomination) + std::to_string(c.year) + std::to_string(c.number));
        QImage card(kWidth, kHeight, QImage::Format_RGB32);
        card.fill(Qt::gray);
        DrawBanknoteInfoCard(0, kWidth, kHeight, c.denomination ? "1000" : "", c.year ? "1997" : "",
                             c.number ? "ИК7654321" : "", &card);
        std::vector<int> expected;
        if (c.denominationTop)
            expected.push_back(InkTop(CardLine::Denomination, denomination, *c.denominationTop));
        if (c.yearTop)
            expected.push_back(InkTop(CardLine::Year, year, *c.yearTop));
        if (c.numberTop)
            expected.push_back(InkTop(CardLine::Number, number, *c.numberTop));
        const std::vector<std::pair<int, int>> runs = InkedRows(card, 0, kWidth, kHeight);
        ASSERT_EQ(runs.size(), expected.size());
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_NEAR(runs[i].first, expected[i], 1) << "line " << i;
    }
}

// The sample archive of scripts/run: its references leave room for the whole card, whose
// frame stays unbroken under the number line.
TEST(CompositorCard, SampleArchiveReferencesHoldTheWholeCard)
{
    TempDir dir;
    const auto archive = dir / "ir-patterns.dat";
    const auto passwordFile = dir / "ir-patterns.pwd";
    ASSERT_EQ(RunCommand("'" MAKE_PATTERNS_TOOL "' '" + archive.string() + "' '" + passwordFile.string()
                         + "' >/dev/null 2>&1"),
              0);
    ResetComposerMemory();
    g_irPatterns.clear();
    ASSERT_TRUE(LoadIrPatterns(archive, ReadPatternPassword(passwordFile)));
    const Bytes scanner = EncodeImage(FlatGrey(640, 480, 90), "JPG");
    QImage out;
    ASSERT_TRUE(ComposeIrImage(&out, Data(scanner), scanner.size(), "1000", "1997", "ИК7654321", 'F', 'S', false));
    g_irPatterns.clear();
    const int cardHeight = out.height() - 480;
    ASSERT_GT(cardHeight, 0);
    const int cardLeft = 300;
    const std::vector<std::pair<int, int>> runs = InkedRows(out, cardLeft, 640 - cardLeft, cardHeight);
    ASSERT_EQ(runs.size(), 3u);
    const int numberTop = LineHeight(CardLine::Denomination) + LineHeight(CardLine::Year) + 40;
    EXPECT_NEAR(runs[2].first, InkTop(CardLine::Number, QString::fromUtf8("№ИК7654321"), numberTop), 1);
    // The number's whole cell lies inside the frame.
    EXPECT_LE(numberTop + QFontMetrics(CardLineFont(CardLine::Number)).height(), cardHeight - 2);
    for (int x = cardLeft; x < 640; ++x)
        for (int y : {cardHeight - 2, cardHeight - 1})
            ASSERT_EQ(Rgb(out, x, y), 0u) << x << "," << y;
}

} // namespace
