// Randomized bad input: mutated and arbitrary bytes for the JPEG and stream decoders and the
// compositor, mutated archives for the loader. Nothing may crash or hang; every result must
// be a failure or a well-formed picture. The seed and the number of rounds can be set with
// LEDGERBOX_FUZZ_SEED and LEDGERBOX_FUZZ_ROUNDS for a longer run.
#include <gtest/gtest.h>
#include <random>

#include "image_fixtures.h"
#include "images/compositor.h"
#include "images/pattern_archive.h"
#include "images/picture_decoding.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// A variable that is unset, empty or not a plain unsigned number fails toUInt and gives the
// fallback. Zero does parse, so setting the rounds to 0 skips the loop.
unsigned EnvNumber(const char* name, unsigned fallback)
{
    const QByteArray value = qgetenv(name);
    bool ok = false;
    const unsigned n = value.toUInt(&ok);
    return ok ? n : fallback;
}

// The random choices of a test come from this one generator, so a seed repeats a run only while
// the draws keep their number and order. One extra draw changes the inputs that follow it.
class Mutator {
public:
    explicit Mutator(unsigned seed) : m_rng(seed) {}
    // Gives 0 to n - 1. The check for zero avoids a division by zero and takes no number from the
    // generator.
    unsigned Below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(m_rng() % n); }

    Bytes Random(std::size_t maxSize)
    {
        // The + 1 lets the size reach maxSize itself: Random(16) gives 0 to 16 bytes.
        Bytes b(Below(static_cast<unsigned>(maxSize) + 1), '\0');
        for (char& c : b)
            c = static_cast<char>(m_rng());
        return b;
    }

    // A few flips, overwrites, cuts, insertions or repeated blocks.
    Bytes Mutate(Bytes b)
    {
        const unsigned edits = 1 + Below(6);
        // A cut or an erase can empty the bytes. The loop then ends early, so b[at] below has a
        // valid index.
        for (unsigned e = 0; e < edits && !b.empty(); ++e) {
            const std::size_t at = Below(static_cast<unsigned>(b.size()));
            switch (Below(6)) {
            case 0: b[at] = static_cast<char>(b[at] ^ (1 << Below(8))); break;
            case 1: b[at] = static_cast<char>(m_rng()); break;
            case 2: b.resize(at); break;
            case 3: b.insert(at, Random(16)); break;
            // substr stops at the end of the bytes: a block of 40 asked for 10 bytes before the
            // end repeats just those 10. The erase below is limited in the same way.
            case 4: b.insert(at, b.substr(at, Below(64))); break;
            default: b.erase(at, Below(32)); break;
            }
        }
        return b;
    }

private:
    std::mt19937 m_rng;
};

void ExpectWellFormed(bool ok, const QImage& image)
{
    if (ok) {
        EXPECT_FALSE(image.isNull());
        EXPECT_GT(image.width(), 0);
        EXPECT_GT(image.height(), 0);
    }
}

TEST(ImageFuzzTest, DecodersAndCompositorTakeAnyBytes)
{
    const unsigned seed = EnvNumber("LEDGERBOX_FUZZ_SEED", 1217);
    const unsigned rounds = EnvNumber("LEDGERBOX_FUZZ_ROUNDS", 1500);
    SCOPED_TRACE("seed " + std::to_string(seed));
    Mutator m(seed);
    TempDir dir;
    const QImage grey = GreyImage(40, 24, [](int x, int y) { return (x * 9 + y * 4) & 255; });
    QImage colour = grey.convertToFormat(QImage::Format_RGB32);
    QImage indexed = grey.convertToFormat(QImage::Format_Indexed8);
    const std::vector<Bytes> seeds = {
        EncodeImage(grey, "JPG"),       EncodeImage(colour, "JPG"), CjpegGrey(dir.path(), grey),
        EncodeImage(indexed, "BMP"),    EncodeImage(grey, "PNG"),   EncodeImage(colour, "BMP"),
    };
    g_irPatterns.clear();
    g_irPatterns.push_back(IrPattern{});
    g_irPatterns.back().blank = true;
    for (unsigned i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Bytes input;
        // About half of the rounds damage a valid picture, as 2 and 3 both reach the default case.
        // The others use random bytes, with or without the marker bytes that open a JPEG.
        switch (m.Below(4)) {
        case 0: input = m.Random(512); break;
        case 1: input = Bytes("\xFF\xD8\xFF", 3) + m.Random(512); break;
        default: input = m.Mutate(seeds[m.Below(static_cast<unsigned>(seeds.size()))]); break;
        }
        QImage image;
        ExpectWellFormed(DecodeJpegFromMemory(&image, Data(input), input.size()), image);
        ExpectWellFormed(LoadImageFromMemory(&image, input.data(), input.size()), image);
        // The compositor, with the same bytes as its blank reference picture too.
        g_irPatterns.back().picture.assign(input.begin(), input.end());
        // What the compositor remembers of a banknote carries over between calls, so without this
        // a round would depend on the ones before it.
        ResetComposerMemory();
        const bool composed = ComposeIrImage(&image, Data(input), input.size(), m.Below(2) ? "1000" : "",
                                             m.Below(2) ? "1997" : "", "АА1234567", 'F', 'S', m.Below(2) != 0);
        if (composed) {
            EXPECT_EQ(image.format(), QImage::Format_RGB32);
        }
    }
    g_irPatterns.clear();
}

TEST(ImageFuzzTest, LoaderTakesDamagedArchives)
{
    const unsigned seed = EnvNumber("LEDGERBOX_FUZZ_SEED", 1217);
    // The default of 1500 becomes 500 here. A number set in the environment is divided too, so a
    // value below 3 leaves no rounds.
    const unsigned rounds = EnvNumber("LEDGERBOX_FUZZ_ROUNDS", 1500) / 3;
    SCOPED_TRACE("seed " + std::to_string(seed));
    Mutator m(seed);
    TempDir dir;
    MessageRecorder messages;
    const ZipEntries entries = {
        {"blank.jpg", TextBytes("blank", 600)},
        {"1000-1997-front-straight.jpg", TextBytes("front", 900)},
        {"logo.bmp", Bytes(300, 'L')},
    };
    // Both archives hold the same entries and are read once. Each round damages a fresh copy, so
    // damage does not add up.
    const Bytes deflated = ReadFileBytes(MakeZip(dir.path(), "d.dat", "abc", entries));
    const Bytes stored = ReadFileBytes(MakeZip(dir.path(), "s.dat", "abc", entries, true));
    const auto path = dir / "fuzz.dat";
    for (unsigned i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        WriteFileBytes(path, m.Mutate(m.Below(2) ? deflated : stored));
        g_irPatterns.clear();
        // Below(8) is zero about one time in eight, and that round tries the wrong password.
        const bool opened = LoadIrPatterns(path, m.Below(8) ? "abc" : "abd");
        // The list was emptied just before the load, so an entry found here was left by the failed
        // load itself.
        if (!opened) {
            EXPECT_TRUE(g_irPatterns.empty());
        }
        // A mutation can add entries by repeating headers, but never absurd amounts.
        for (const IrPattern& p : g_irPatterns)
            EXPECT_LE(p.picture.size(), kMaxPatternEntrySize);
    }
    // The list is global and would otherwise carry the last round's entries into later tests.
    g_irPatterns.clear();
}

} // namespace
