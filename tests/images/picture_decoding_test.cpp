// Decoding of scanner and reference pictures held in memory.
#include <QColor>
#include <gtest/gtest.h>
#include <vector>

#include "image_fixtures.h"
#include "images/picture_decoding.h"
#include "support/temp_dir.h"

namespace {

// A picture the failed decodings must leave as it was.
QImage Sentinel()
{
    // Size and colour are unlike those of the pictures decoded here, so a decoder that wrote to
    // the object before failing would be noticed.
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(QColor(1, 2, 3));
    return image;
}

void ExpectUntouched(const QImage& image)
{
    EXPECT_EQ(image.size(), QSize(3, 2));
    EXPECT_EQ(image.pixel(0, 0), qRgb(1, 2, 3));
}

TEST(DecodeJpegTest, GreyPicturesBecomeEightBitRowsPaddedToFourBytes)
{
    TempDir dir;
    // A row of 10 pixels needs two bytes of padding to reach 12, and a row of 12 needs none. Both
    // widths must therefore give the same bytesPerLine.
    for (const int width : {10, 12}) {
        SCOPED_TRACE(width);
        // Dark top half, light bottom half: the first row in memory must be the top one.
        const Bytes jpeg = CjpegGrey(dir.path(), GreyImage(width, 16, [](int, int y) { return y < 8 ? 40 : 210; }));
        QImage image;
        ASSERT_TRUE(DecodeJpegFromMemory(&image, Data(jpeg), jpeg.size()));
        EXPECT_EQ(image.format(), QImage::Format_Grayscale8);
        EXPECT_EQ(image.size(), QSize(width, 16));
        EXPECT_EQ(image.bytesPerLine(), 12);
        // JPEG is lossy, hence the tolerance of 6. The edge at row 8 falls between two 8 x 8
        // blocks, so the dark half does not bleed into the light one.
        EXPECT_NEAR(image.constScanLine(0)[0], 40, 6);
        // Index width - 1 is the last real pixel. For width 10 two padding bytes follow it.
        EXPECT_NEAR(image.constScanLine(15)[width - 1], 210, 6);
    }
}

TEST(DecodeJpegTest, ColourPictureBecomesThirtyTwoBits)
{
    QImage colour(24, 16, QImage::Format_RGB32);
    // With a single flat colour, any coarser storage of the colour channels leaves the sampled
    // pixel nearly unchanged.
    colour.fill(QColor(200, 40, 30));
    const Bytes jpeg = EncodeImage(colour, "JPG");
    QImage image;
    ASSERT_TRUE(DecodeJpegFromMemory(&image, Data(jpeg), jpeg.size()));
    EXPECT_EQ(image.depth(), 32);
    EXPECT_EQ(image.size(), QSize(24, 16));
    const QColor pixel = image.pixelColor(5, 5);
    EXPECT_NEAR(pixel.red(), 200, 8);
    EXPECT_NEAR(pixel.green(), 40, 8);
    EXPECT_NEAR(pixel.blue(), 30, 8);
}

// Writes another size into the frame header (SOF0) of a JPEG.
Bytes WithFrameSize(Bytes jpeg, int width, int height)
{
    // After the two marker bytes come a two-byte length and one byte of precision, so the height
    // starts at offset 5 and the width at 7, high byte first. A width of 65476 is 0xFFC4 and is
    // written as FF, C4. The parameter is a copy, so the caller's picture keeps its size.
    const std::size_t sof = jpeg.find("\xFF\xC0");
    EXPECT_NE(sof, Bytes::npos);
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height & 255);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width & 255);
    return jpeg;
}

TEST(DecodeJpegTest, PicturesOverSixteenMegapixelsAreRefusedBeforeAllocating)
{
    QImage image = Sentinel();
    // A header alone claiming 65476 x 65496 (4.29 GB of pixels), and a whole picture just
    // over the bound: both refused, the picture object untouched.
    const Bytes small = EncodeImage(FlatGrey(16, 16, 128), "JPG");
    // Cut at the start-of-scan marker FF DA, so the headers remain without pixel data. The product
    // of the two sides still fits 32 unsigned bits but not 32 signed ones.
    const Bytes headerOnly = WithFrameSize(small.substr(0, small.find("\xFF\xDA")), 65476, 65496);
    EXPECT_FALSE(DecodeJpegFromMemory(&image, Data(headerOnly), headerOnly.size()));
    // One column too many: 4097 x 4096 = 16,781,312 pixels, against 4096 x 4096 = 16,777,216 at
    // the bound.
    const Bytes over = EncodeImage(FlatGrey(4097, 4096, 128), "JPG", 50);
    EXPECT_FALSE(DecodeJpegFromMemory(&image, Data(over), over.size()));
    ExpectUntouched(image);
    // The bound itself still decodes.
    const Bytes at = EncodeImage(FlatGrey(4096, 4096, 128), "JPG", 50);
    ASSERT_TRUE(DecodeJpegFromMemory(&image, Data(at), at.size()));
    EXPECT_EQ(image.size(), QSize(4096, 4096));
}

TEST(DecodeJpegTest, DamagedAndForeignInputFailsSilentlyAndLeavesThePicture)
{
    const Bytes good = EncodeImage(GreyImage(64, 48, [](int x, int y) { return (x * 3 + y * 5) & 255; }), "JPG");
    // The damaged variants rely on the end marker FF D9 being the last two bytes: the stray ones
    // are inserted right before it.
    ASSERT_EQ(good.substr(good.size() - 2), "\xFF\xD9");
    // Data ends early: the library pads it and warns.
    const Bytes truncated = good.substr(0, good.size() * 2 / 3);
    // Stray bytes before the end marker: the library warns about extraneous data.
    Bytes stray = good;
    stray.insert(stray.size() - 2, "\x12\x34\x56");
    const Bytes foreign = Bytes("\xFF\xD8\xFF", 3) + "this is not a JPEG picture at all";
    const Bytes marker = "\xFF\xD8\xFF";
    // The first two are pictures the library could finish with a mere warning, and they must fail
    // like the rest. The others have no usable header or no bytes at all.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {{"truncated", truncated}, {"stray bytes", stray}, {"FF D8 FF then text", foreign},
                 {"marker only", marker}, {"empty", Bytes()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QImage image = Sentinel();
        // By default the JPEG library prints its errors and warnings to stderr, so the capture
        // shows that none get out. gtest allows one capture of a stream at a time, so each round
        // must fetch the text before the next begins.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(DecodeJpegFromMemory(&image, Data(c.bytes), c.bytes.size()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ExpectUntouched(image);
    }
    QImage image = Sentinel();
    EXPECT_FALSE(DecodeJpegFromMemory(&image, nullptr, 0));
    ExpectUntouched(image);
    // The undamaged picture itself decodes.
    EXPECT_TRUE(DecodeJpegFromMemory(&image, Data(good), good.size()));
}

// An uncompressed 8-bit BMP with a colour table, written byte by byte: rows bottom-up,
// padded to 4 bytes, as Windows writes them.
Bytes Bmp8(int width, int height, const std::vector<QRgb>& colours, int (*index)(int, int))
{
    // Rounds the row up to a multiple of 4: a width of 9 gives (9 + 3) / 4 * 4 = 12, with 3 bytes
    // of padding.
    const int stride = (width + 3) / 4 * 4;
    const std::uint32_t tableSize = static_cast<std::uint32_t>(colours.size()) * 4;
    // File header, info header and 4 bytes per colour: with 4 colours the pixels begin at 14 + 40
    // + 16 = 70. For 9 x 5 pixels the file is 70 + 12 x 5 = 130 bytes long.
    const std::uint32_t dataOffset = 14 + 40 + tableSize;
    const std::uint32_t fileSize = dataOffset + static_cast<std::uint32_t>(stride * height);
    Bytes b;
    // BMP numbers are little-endian, so the low byte goes first. The fields below must keep their
    // order, as their positions come from nothing else.
    auto put16 = [&b](unsigned v) { b += static_cast<char>(v & 0xFF); b += static_cast<char>((v >> 8) & 0xFF); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    b += "BM";
    put32(fileSize);
    put32(0);
    put32(dataOffset);
    put32(40);
    put32(static_cast<std::uint32_t>(width));
    // A positive height declares the rows as bottom-up, which the loop over the pixels has to
    // match.
    put32(static_cast<std::uint32_t>(height));
    put16(1);
    put16(8);
    put32(0); // BI_RGB
    put32(0);
    put32(2835);
    put32(2835);
    put32(static_cast<std::uint32_t>(colours.size()));
    put32(0);
    for (QRgb c : colours) {
        // A table entry is blue, green, red and a reserved zero, the reverse of the order in qRgb.
        b += static_cast<char>(qBlue(c));
        b += static_cast<char>(qGreen(c));
        b += static_cast<char>(qRed(c));
        b += '\0';
    }
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x)
            b += static_cast<char>(index(x, y));
        b.append(static_cast<std::size_t>(stride - width), '\0');
    }
    return b;
}

TEST(LoadImageTest, IndexedBitmapKeepsEightBitsAndItsColours)
{
    const std::vector<QRgb> colours = {qRgb(255, 0, 0), qRgb(0, 128, 0), qRgb(10, 20, 250), qRgb(7, 7, 7)};
    // Captures nothing, so it converts to the plain function pointer Bmp8 takes. The same function
    // then gives the expected colours below.
    auto index = [](int x, int y) { return (x + 2 * y) % 4; };
    const Bytes bmp = Bmp8(9, 5, colours, index);

    QImage image = Sentinel();
    ASSERT_TRUE(LoadImageFromMemory(&image, bmp.data(), bmp.size()));
    EXPECT_EQ(image.format(), QImage::Format_Indexed8);
    EXPECT_EQ(image.depth(), 8);
    ASSERT_EQ(image.size(), QSize(9, 5));
    // pixel() resolves the index through the colour table, so one comparison checks both the
    // stored indexes and the colours.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(image.pixel(x, y), colours[static_cast<std::size_t>(index(x, y))]) << x << "," << y;
}

// The opposite of the JPEG decoder's rule: a failed load empties the picture passed in, so the
// caller loses what it held before.
TEST(LoadImageTest, FailureLeavesAnEmptyPicture)
{
    const Bytes text = "no picture format starts like this";
    for (const Bytes& bytes : {Bytes(), text}) {
        QImage image = Sentinel();
        EXPECT_FALSE(LoadImageFromMemory(&image, bytes.data(), bytes.size()));
        EXPECT_TRUE(image.isNull());
    }
    // A null pointer is tried apart from the empty Bytes, whose data() is not null.
    QImage image = Sentinel();
    EXPECT_FALSE(LoadImageFromMemory(&image, nullptr, 0));
    EXPECT_TRUE(image.isNull());
}

TEST(LoadImageTest, ReadsJpegAndPngToo)
{
    const QImage grey = FlatGrey(30, 20, 90);
    for (const char* format : {"JPG", "PNG"}) {
        const Bytes bytes = EncodeImage(grey, format);
        QImage image;
        ASSERT_TRUE(LoadImageFromMemory(&image, bytes.data(), bytes.size())) << format;
        EXPECT_EQ(image.size(), QSize(30, 20));
        // Grey may come back as greyscale or as indexed, depending on the format, so the depth is
        // checked and not the exact format. qGray then reads the value the same way for both.
        EXPECT_LE(image.depth(), 8) << format;
        EXPECT_NEAR(qGray(image.pixel(4, 4)), 90, 2) << format;
    }
}

} // namespace
