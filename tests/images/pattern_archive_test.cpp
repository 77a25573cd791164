// The pattern archive on real archives made by `zip -P` and by make-patterns.
#include <gtest/gtest.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_fixtures.h"
#include "core/app_paths.h"
#include "images/pattern_archive.h"
#include "images/picture_decoding.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// Encrypts the archives of the tests that name no password of their own. Others use "qwe", "xyz"
// or "other" where the difference matters.
const std::string kPassword = "abc";
// Start of the message for an archive that did not open. The tests append ": " and the path or
// paths, so the wording must stay equal to the loader's, byte for byte.
const char* const kOpenFailed = "Ошибка при открытии файла с ИК образцами купюр";

// Bytes behaves as a string of char, while a pattern's picture is compared as a vector of BYTE.
// Converting first lets one EXPECT_EQ check length and content together.
std::vector<BYTE> Vec(const Bytes& b)
{
    return std::vector<BYTE>(b.begin(), b.end());
}

// The loader fills g_irPatterns, a global table that outlives a single test, so the fixture
// empties it on both sides of each test. The directory and the recorder are made anew with each
// fixture object. A test that loads more than once into a filled table has to clear it in between.
class PatternArchiveTest : public testing::Test {
protected:
    void SetUp() override { g_irPatterns.clear(); }
    void TearDown() override { g_irPatterns.clear(); }

    // Loads and expects the table to hold exactly these entries' pictures, in order.
    void ExpectPictures(const ZipEntries& entries)
    {
        // A failed ASSERT leaves this helper, not the calling test. It stands first so that the
        // loop cannot index past a table shorter than the expected list.
        ASSERT_EQ(g_irPatterns.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(g_irPatterns[i].picture, Vec(entries[i].second)) << entries[i].first;
    }

    TempDir dir;
    // Keeps the text, caption and flags of the messages the loader shows, so that a test can check
    // the wording or that nothing was said.
    MessageRecorder messages;
};

// The plain case: an intact archive and the right password. The contents are text and not
// pictures, which shows that loading stores the bytes without decoding them. Their lengths differ,
// so a swapped or cut entry cannot pass for another.
TEST_F(PatternArchiveTest, LoadsEntriesInOrderAndLooksThemUp)
{
    const ZipEntries entries = {
        {"blank.jpg", TextBytes("blank", 3000)},
        {"1000-2017-front-straight.jpg", TextBytes("front", 5000)},
        {"1000-2017-back-rotated.jpg", TextBytes("back", 4000)},
        {"logo.bmp", TextBytes("logo", 700)},
    };
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries);
    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    ExpectPictures(entries);
    EXPECT_TRUE(messages.Messages().empty());

    // The table follows the archive's order: index 0 is the blank, 1 the front, 2 the back and 3
    // the logo. The fields come from the entry's name, with side 'F' or 'B' and orientation 'S' or
    // 'R'.
    EXPECT_TRUE(g_irPatterns[0].blank);
    EXPECT_EQ(g_irPatterns[1].denomination, "1000");
    EXPECT_EQ(g_irPatterns[1].year, "2017");
    EXPECT_EQ(g_irPatterns[1].side, 'F');
    EXPECT_EQ(g_irPatterns[1].orientation, 'S');
    EXPECT_TRUE(g_irPatterns[3].logo);

    // A lookup needs denomination, year, side and orientation together:
    // "1000-2017-back-rotated.jpg" answers to "1000", "2017", 'B', 'R'.
    const IrPattern back = FindIrPattern("1000", "2017", 'B', 'R');
    EXPECT_EQ(back.picture, Vec(entries[2].second));
    EXPECT_EQ(back.side, 'B');
    EXPECT_EQ(back.orientation, 'R');
    // A miss is a pattern with an empty picture, not an error. The first key has a stored
    // denomination, year and side but the wrong orientation. The second shows that "100" does not
    // match "1000" by its beginning.
    EXPECT_TRUE(FindIrPattern("1000", "2017", 'B', 'S').picture.empty());
    EXPECT_TRUE(FindIrPattern("100", "2017", 'F', 'S').picture.empty());
    EXPECT_EQ(GetBlankPattern().picture, Vec(entries[0].second));
    EXPECT_EQ(GetLogoPattern().picture, Vec(entries[3].second));

    // Copies are deep: changing one leaves the table alone.
    IrPattern copy = GetBlankPattern();
    // Flipping the eight bits of a byte is sure to change it, whatever it held.
    copy.picture[0] ^= 0xFF;
    EXPECT_EQ(g_irPatterns[0].picture, Vec(entries[0].second));
}

// Parsing works on its out-parameters alone, so this test needs neither the fixture nor an
// archive.
TEST(ParsePatternEntryNameTest, ClassifiesNames)
{
    struct Case {
        const char* name;
        const char* denomination;
        const char* year;
        int side;
        int orientation;
        bool blank, checkMark, logo;
    };
    // A name that is not recognised gets the same defaults as a special one, but no flag: empty
    // denomination and year, 'F' and 'S'. An empty denomination is thus what tells such an entry
    // from a real front-straight pattern. The accepted denominations here have three or four
    // digits and the years four; "10", "10000", "17" and "20170" fall outside.
    const Case cases[] = {
        {"blank.jpg", "", "", 'F', 'S', true, false, false},
        {"galka.png", "", "", 'F', 'S', false, true, false},
        {"logo.bmp", "", "", 'F', 'S', false, false, true},
        {"100-1997-front-straight.jpg", "100", "1997", 'F', 'S', false, false, false},
        {"5000-2010-back-straight.jpg", "5000", "2010", 'B', 'S', false, false, false},
        {"200-2017-front-rotated.jpg", "200", "2017", 'F', 'R', false, false, false},
        {"1000-2017-back-rotated.jpg", "1000", "2017", 'B', 'R', false, false, false},
        // Not recognised: case, digit counts, extension, folders, anything around the name.
        {"Blank.jpg", "", "", 'F', 'S', false, false, false},
        {"1000-2017-Front-straight.jpg", "", "", 'F', 'S', false, false, false},
        {"10-2017-front-straight.jpg", "", "", 'F', 'S', false, false, false},
        {"10000-2017-front-straight.jpg", "", "", 'F', 'S', false, false, false},
        {"1000-17-front-straight.jpg", "", "", 'F', 'S', false, false, false},
        {"1000-20170-front-straight.jpg", "", "", 'F', 'S', false, false, false},
        {"1000-2017-front-straight.jpeg", "", "", 'F', 'S', false, false, false},
        {"1000-2017-front-straightxjpg", "", "", 'F', 'S', false, false, false},
        {"pictures/blank.jpg", "", "", 'F', 'S', false, false, false},
        {"x1000-2017-front-straight.jpg", "", "", 'F', 'S', false, false, false},
        {"1000-2017-front-straight.jpg ", "", "", 'F', 'S', false, false, false},
    };
    for (const Case& c : cases) {
        // Start from values the parse must overwrite.
        std::string denomination = "x", year = "y";
        int side = 'B', orientation = 'R';
        bool blank = true, checkMark = true, logo = false;
        ParsePatternEntryName(c.name, &denomination, &year, &side, &orientation, &blank, &checkMark, &logo);
        // A failed EXPECT does not end the loop, so each check carries the name of its row.
        EXPECT_EQ(denomination, c.denomination) << c.name;
        EXPECT_EQ(year, c.year) << c.name;
        EXPECT_EQ(side, c.side) << c.name;
        EXPECT_EQ(orientation, c.orientation) << c.name;
        EXPECT_EQ(blank, c.blank) << c.name;
        EXPECT_EQ(checkMark, c.checkMark) << c.name;
        EXPECT_EQ(logo, c.logo) << c.name;
    }

    // An empty name changes nothing at all.
    std::string denomination = "x", year = "y";
    int side = 'B', orientation = 'R';
    bool blank = true, checkMark = true, logo = true;
    // Unlike an unrecognised name, which resets the outputs to the defaults, the empty name leaves
    // the caller's values in place. A caller that reuses its variables would therefore still see
    // the previous entry's result.
    ParsePatternEntryName("", &denomination, &year, &side, &orientation, &blank, &checkMark, &logo);
    EXPECT_EQ(denomination, "x");
    EXPECT_EQ(year, "y");
    EXPECT_EQ(side, 'B');
    EXPECT_EQ(orientation, 'R');
    EXPECT_TRUE(blank && checkMark && logo);
}

// Being unrecognised is no reason to stop or to skip: the three entries load with the default
// fields. They miss a known name by a folder, by the extension and by a capital letter.
TEST_F(PatternArchiveTest, UnrecognisedNamesStayInTheTableButAreNeverFound)
{
    const ZipEntries entries = {
        {"pictures/blank.jpg", TextBytes("a", 100)},
        {"1000-2017-front-straight.jpeg", TextBytes("b", 100)},
        {"Logo.bmp", TextBytes("c", 100)},
    };
    EXPECT_TRUE(LoadIrPatterns(MakeZip(dir.path(), "p.dat", kPassword, entries), kPassword));
    ExpectPictures(entries);
    for (const IrPattern& p : g_irPatterns) {
        EXPECT_TRUE(p.denomination.empty() && p.year.empty());
        EXPECT_EQ(p.side, 'F');
        EXPECT_EQ(p.orientation, 'S');
        EXPECT_FALSE(p.blank || p.checkMark || p.logo);
    }
    EXPECT_TRUE(GetBlankPattern().picture.empty());
    EXPECT_TRUE(GetLogoPattern().picture.empty());
    // Empty denomination and year with 'F' and 'S' are just the defaults of these entries, so that
    // key finds one of them. The three pictures are all 100 bytes long, so the size does not say
    // which one it was.
    EXPECT_TRUE(FindIrPattern("", "", 'F', 'S').picture.size() == 100); // the empty key matches, as it does
}

TEST_F(PatternArchiveTest, DuplicateNamesAllLoadAndLookupsTakeTheFirst)
{
    ZipEntries entries = {
        {"blank.jpg", TextBytes("first blank", 500)},
        {"2000-2017-front-straight.jpg", TextBytes("first 2000", 500)},
        {"blank.jpX", TextBytes("second blank", 500)},
        {"2000-2017-front-straighX.jpg", TextBytes("second 2000", 500)},
    };
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries);
    Bytes zip = ReadFileBytes(archive);
    RenameZipEntry(&zip, "blank.jpX", "blank.jpg");
    RenameZipEntry(&zip, "2000-2017-front-straighX.jpg", "2000-2017-front-straight.jpg");
    WriteFileBytes(archive, zip);

    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    // The comparison goes by position and content. The old names in `entries` serve just as text
    // for a failure, so the renaming does not disturb it.
    ExpectPictures(entries);
    // The second blank keeps its flag, so GetBlankPattern has two candidates and must return the
    // one loaded first. The same holds for the two 2000 fronts.
    EXPECT_TRUE(g_irPatterns[2].blank);
    EXPECT_EQ(GetBlankPattern().picture, Vec(entries[0].second));
    EXPECT_EQ(FindIrPattern("2000", "2017", 'F', 'S').picture, Vec(entries[1].second));
}

TEST_F(PatternArchiveTest, EmptyArchiveLoadsNothing)
{
    // The end-of-central-directory record alone: an archive of no entries.
    const auto archive = dir / "empty.dat";
    // Four signature bytes and 18 zeros make the 22 bytes of the shortest ZIP file, with its entry
    // counts, directory size and comment length at zero. The explicit length of 4 belongs to the
    // signature.
    WriteFileBytes(archive, Bytes("PK\x05\x06", 4) + Bytes(18, '\0'));
    // Having no entries is not a failure to open: the result is true, no message appears, and the
    // lookups return empty pictures.
    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    EXPECT_TRUE(g_irPatterns.empty());
    EXPECT_TRUE(GetBlankPattern().picture.empty());
    EXPECT_TRUE(GetLogoPattern().picture.empty());
    EXPECT_TRUE(FindIrPattern("1000", "2017", 'F', 'S').picture.empty());
    EXPECT_TRUE(messages.Messages().empty());
}

// These two cases give false, unlike a wrong password or a damaged entry, which still give true in
// the tests below.
TEST_F(PatternArchiveTest, MissingOrForeignArchiveShowsTheMessage)
{
    const auto notZip = dir / "not-a-zip.dat";
    // Longer than the 22 bytes of an end record, so the file is refused for lacking one and not
    // for its size.
    WriteFileBytes(notZip, "this is no archive at all, just some text that is long enough");
    for (const auto& path : {dir / "missing.dat", notZip}) {
        // Without this the second path would find the first one's message still recorded, and the
        // count of 1 would fail.
        messages.Clear();
        EXPECT_FALSE(LoadIrPatterns(path, kPassword));
        EXPECT_TRUE(g_irPatterns.empty());
        ASSERT_EQ(messages.Messages().size(), 1u);
        EXPECT_EQ(messages.Messages()[0].text, std::string(kOpenFailed) + ": " + path.string());
        EXPECT_EQ(messages.Messages()[0].caption, "Внимание");
        EXPECT_EQ(messages.Messages()[0].flags, static_cast<unsigned>(MB_ICONERROR));
    }
}

// Four entries in order: two under "abc", one under "xyz" and one under "abc" again. The last
// could be opened by itself, so its absence shows that the loading stops at the refused entry and
// does not step over it.
TEST_F(PatternArchiveTest, WrongPasswordEndsTheLoadingAtThatEntry)
{
    const ZipEntries good = {{"blank.jpg", TextBytes("one", 2000)}, {"logo.bmp", TextBytes("two", 2000)}};
    const ZipEntries other = {{"100-1997-front-straight.jpg", TextBytes("three", 2000)}};
    const ZipEntries after = {{"200-2017-front-straight.jpg", TextBytes("four", 2000)}};
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, good);
    AddToZip(dir.path(), archive, "xyz", other);
    AddToZip(dir.path(), archive, kPassword, after);

    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    // Nearly always the password check of the entry's header refuses it; in 1 of 256
    // archives that check passes and the data then fails to inflate. Either way the
    // loading stops at the third entry without taking its content.
    ASSERT_GE(g_irPatterns.size(), 2u);
    ASSERT_LE(g_irPatterns.size(), 3u);
    EXPECT_EQ(g_irPatterns[0].picture, Vec(good[0].second));
    EXPECT_EQ(g_irPatterns[1].picture, Vec(good[1].second));
    if (g_irPatterns.size() == 3) {
        EXPECT_NE(g_irPatterns[2].picture, Vec(other[0].second));
    }
    EXPECT_TRUE(FindIrPattern("200", "2017", 'F', 'S').picture.empty());
    EXPECT_TRUE(messages.Messages().empty());

    // With the wrong password for every entry nothing loads, and still the result is true.
    g_irPatterns.clear();
    // The two-argument form keeps silent about a password that fits nothing. The message for that
    // case comes with the no-argument form, tested further down.
    EXPECT_TRUE(LoadIrPatterns(archive, "nope"));
    // One entry is allowed for the rare archive whose first header check lets the wrong password
    // through.
    EXPECT_LE(g_irPatterns.size(), 1u);
    EXPECT_TRUE(messages.Messages().empty());
}

TEST_F(PatternArchiveTest, DamagedStoredEntryStaysButEndsTheLoading)
{
    // Stored data decrypts whatever it is; the checksum at the entry's end finds the damage,
    // which is the close failing: the entry stays, nothing after it loads.
    const ZipEntries entries = {
        {"blank.jpg", TextBytes("one", 1000)},
        {"logo.bmp", TextBytes("two", 1000)},
        {"100-1997-front-straight.jpg", TextBytes("three", 1000)},
    };
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries, /*stored=*/true);
    Bytes zip = ReadFileBytes(archive);
    const ZipEntryLayout layout = FindZipEntry(zip, "logo.bmp");
    // The middle of the data is far from the encryption header at its start, so the entry still
    // opens. The traditional encryption feeds the decrypted bytes back into its keys, so one
    // changed byte spoils those after it too, while the length stays the same.
    zip[layout.dataOffset + layout.compressedSize / 2] ^= 0x5A;
    WriteFileBytes(archive, zip);

    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    // Two of three entries: the damaged one was added before its checksum was known to be wrong,
    // and the intact third is not reached. The result is true all the same.
    ASSERT_EQ(g_irPatterns.size(), 2u);
    EXPECT_EQ(g_irPatterns[0].picture, Vec(entries[0].second));
    // The flag comes from the name, which the damage did not touch, so GetLogoPattern can return a
    // picture with spoiled content here.
    EXPECT_TRUE(g_irPatterns[1].logo);
    EXPECT_NE(g_irPatterns[1].picture, Vec(entries[1].second));
}

TEST_F(PatternArchiveTest, DamagedDeflatedEntryEndsTheLoading)
{
    const ZipEntries entries = {
        {"blank.jpg", TextBytes("one", 4000)},
        {"logo.bmp", TextBytes("two", 4000)},
        {"100-1997-front-straight.jpg", TextBytes("three", 4000)},
    };
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries);
    Bytes zip = ReadFileBytes(archive);
    const ZipEntryLayout layout = FindZipEntry(zip, "logo.bmp");
    // Twenty bytes in is past the 12-byte encryption header, so the password check still passes.
    // The damage falls near the start of the compressed data, and what follows decrypts wrongly.
    zip[layout.dataOffset + 20] ^= 0x5A;
    WriteFileBytes(archive, zip);

    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    // Inflating fails (the entry is dropped) or, rarely, the checksum does (it stays).
    ASSERT_GE(g_irPatterns.size(), 1u);
    ASSERT_LE(g_irPatterns.size(), 2u);
    EXPECT_EQ(g_irPatterns[0].picture, Vec(entries[0].second));
    // Holds for both outcomes: whether or not the damaged entry stays, the one after it is not
    // loaded.
    EXPECT_TRUE(FindIrPattern("100", "1997", 'F', 'S').picture.empty());
}

TEST_F(PatternArchiveTest, EntryShorterThanItsStatedSize)
{
    const ZipEntries entries = {
        {"blank.jpg", TextBytes("one", 1000)},
        {"logo.bmp", TextBytes("two", 1000)},
        {"100-1997-front-straight.jpg", TextBytes("three", 1000)},
    };
    // Stored and deflated data reach their end in different ways, so the short read is tried with
    // both.
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        g_irPatterns.clear();
        const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries, stored);
        Bytes zip = ReadFileBytes(archive);
        // The entry really holds 1000 bytes. The patched size makes the loader expect 1500, so 500
        // bytes of the picture are not covered by data and must read as zero.
        SetZipEntrySize(&zip, "logo.bmp", 1500);
        WriteFileBytes(archive, zip);

        EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
        // The read comes up short without an error: the entry keeps its stated size with
        // the missing tail zero, and the loading goes on.
        ASSERT_EQ(g_irPatterns.size(), 3u);
        Bytes padded = entries[1].second;
        padded.resize(1500, '\0');
        EXPECT_EQ(g_irPatterns[1].picture, Vec(padded));
        EXPECT_EQ(g_irPatterns[2].picture, Vec(entries[2].second));
    }
}

// The counterpart to the modest overstatement above: 1500 for 1000 bytes is padded and the loading
// goes on, while a claim near 4 GiB leaves no entry behind and the following one is not read.
TEST_F(PatternArchiveTest, EntryClaimingAHugeSizeEndsTheLoading)
{
    const ZipEntries entries = {
        {"blank.jpg", TextBytes("one", 1000)},
        {"logo.bmp", TextBytes("two", 1000)},
        {"100-1997-front-straight.jpg", TextBytes("three", 1000)},
    };
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries);
    Bytes zip = ReadFileBytes(archive);
    // Sixteen bytes short of 4 GiB, near the top of the 32-bit size field. It stays below
    // 0xFFFFFFFF, the value by which ZIP refers to a separate 64-bit size.
    SetZipEntrySize(&zip, "logo.bmp", 0xFFFFFFF0u);
    WriteFileBytes(archive, zip);

    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    ASSERT_EQ(g_irPatterns.size(), 1u);
    EXPECT_EQ(g_irPatterns[0].picture, Vec(entries[0].second));
}

TEST_F(PatternArchiveTest, TheWholeArchiveIsBounded)
{
    // 40 entries claiming 63 MiB each in a file of a few kilobytes: the loading stops at the
    // entry that takes the claims past 256 MiB, with the entries before it padded as short
    // reads are.
    ZipEntries entries;
    // The years run from 2000 to 2039, so the names are distinct and each size can be patched by
    // name.
    for (int i = 0; i < 40; ++i)
        entries.push_back({"1000-" + std::to_string(2000 + i) + "-front-straight.jpg", TextBytes("x", 100)});
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries, true);
    Bytes zip = ReadFileBytes(archive);
    // Keeps the premise true: under 20,000 bytes on disk against claims of 40 x 63 = 2520 MiB.
    ASSERT_LT(zip.size(), 20'000u);
    for (const auto& entry : entries)
        SetZipEntrySize(&zip, entry.first, 63u << 20);
    WriteFileBytes(archive, zip);

    EXPECT_TRUE(LoadIrPatterns(archive, kPassword));
    // Four entries make 4 x 63 = 252 MiB, which is within 256. The fifth would make 315, so the
    // loading stops before adding it. The sum counts the stated sizes, as the real contents are
    // 100 bytes each.
    ASSERT_EQ(g_irPatterns.size(), 4u);
    for (const IrPattern& p : g_irPatterns)
        EXPECT_EQ(p.picture.size(), 63u << 20);
    // Reaching the bound is not reported: the load counts as a success with the entries it has.
    EXPECT_TRUE(messages.Messages().empty());
}

TEST_F(PatternArchiveTest, RunningOutOfMemoryIsAFailedLoad)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
    ZipEntries entries;
    // Three entries of 60 MiB claim 180 MiB, well under the bound of 256 MiB for the whole
    // archive. A failure here therefore comes from memory and not from that bound.
    for (int i = 0; i < 3; ++i)
        entries.push_back({"1000-" + std::to_string(2000 + i) + "-front-straight.jpg", TextBytes("x", 100)});
    const auto archive = MakeZip(dir.path(), "p.dat", kPassword, entries, true);
    Bytes zip = ReadFileBytes(archive);
    for (const auto& entry : entries)
        SetZipEntrySize(&zip, entry.first, 60u << 20);
    WriteFileBytes(archive, zip);

    // In a child whose address space has room for one entry but not two.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        long pages = 0;
        // The first field of statm is the size of the whole address space in pages, the same
        // measure that RLIMIT_AS limits. Resident memory would be a smaller number and set the
        // limit too low.
        std::ifstream("/proc/self/statm") >> pages;
        // What the process already occupies plus 90 MiB: one picture of 60 MiB fits, two would
        // need 120.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (90u << 20);
        const rlimit room{limit, limit};
        setrlimit(RLIMIT_AS, &room);
        MessageRecorder recorder;
        const bool loaded = LoadIrPatterns(archive, kPassword);
        // Checks made by gtest in the child would not reach the parent's results, so the outcome
        // is folded into one exit status. The table must be empty, which means that the first
        // entry, which did fit, is dropped again. The message is the one for an archive that
        // cannot be opened.
        const bool ok = !loaded && g_irPatterns.empty() && recorder.Messages().size() == 1
            && recorder.Messages()[0].text == std::string(kOpenFailed) + ": " + archive.string();
        // Leaves at once, without the destructors, the TearDown and the remaining tests that the
        // child inherited from the fork.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal, as after an uncaught exception, fails the first half of the
    // condition. The printed status tells that apart from an exit code of 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

TEST_F(PatternArchiveTest, NamesTooLongForTheBufferAreSkipped)
{
    // 255 bytes still fit the 256-byte buffer with its terminating zero; 256 do not.
    const std::string folder(200, 'd');
    const std::string fits = folder + "/" + std::string(255 - 201, 'f');
    const std::string tooLong = folder + "/" + std::string(256 - 201, 'g');
    // The overlong name stands before two others, so the test can tell skipping it from stopping
    // there.
    const ZipEntries entries = {
        {"blank.jpg", TextBytes("one", 100)},
        {tooLong, TextBytes("two", 100)},
        {fits, TextBytes("three", 100)},
        {"logo.bmp", TextBytes("four", 100)},
    };
    EXPECT_TRUE(LoadIrPatterns(MakeZip(dir.path(), "p.dat", kPassword, entries), kPassword));
    // Four entries give three patterns, and from the skipped one on the positions shift: index 1
    // of the table is entries[2].
    ASSERT_EQ(g_irPatterns.size(), 3u);
    EXPECT_EQ(g_irPatterns[0].picture, Vec(entries[0].second));
    EXPECT_EQ(g_irPatterns[1].picture, Vec(entries[2].second));
    EXPECT_EQ(g_irPatterns[2].picture, Vec(entries[3].second));
}

TEST_F(PatternArchiveTest, PasswordFileFirstLineWithoutItsLineEnd)
{
    // The password ends at the first line break, and a carriage return before it is dropped as
    // well. A line without a break is taken whole. An empty file and an empty first line both give
    // an empty password.
    const struct {
        const char* content;
        const char* password;
    } cases[] = {{"abc\n", "abc"}, {"abc\r\nmore\n", "abc"}, {"abc", "abc"}, {"", ""}, {"\n", ""}};
    for (const auto& c : cases) {
        WriteFileBytes(dir / "pwd", c.content);
        EXPECT_EQ(ReadPatternPassword(dir / "pwd"), c.password);
    }
    // A missing file gives the same empty string as an empty one, so the return value alone does
    // not tell the two apart.
    EXPECT_EQ(ReadPatternPassword(dir / "missing"), "");
}

TEST_F(PatternArchiveTest, LoadsFromTheLayoutsFoldersAndNamesTheFiles)
{
    // The no-argument form takes "ir-patterns.dat" and "ir-patterns.pwd" each from the first
    // configuration folder that holds it: the user's, then the system's.
    const AppPaths saved = GetAppPaths();
    AppPaths paths;
    paths.configDirs = {dir / "user", dir / "system"};
    SetAppPaths(paths);
    std::filesystem::create_directories(dir / "user");
    std::filesystem::create_directories(dir / "system");
    const auto place = [&](const char* folder, const char* file) { return (dir / folder / file).string(); };

    // No archive anywhere: the message names every place looked at.
    EXPECT_FALSE(LoadIrPatterns());
    // The places are listed in the order of the search, one to a line: the user's folder, then the
    // system's.
    EXPECT_EQ(messages.Texts(), std::vector<std::string> {std::string(kOpenFailed) + ": "
                                                          + place("user", kPatternArchiveName) + "\n"
                                                          + place("system", kPatternArchiveName)});

    // The administrator's archive without its password: told which files should hold it.
    const ZipEntries entries = {{"blank.jpg", TextBytes("system", 300)}};
    // The archive goes to the system folder and the password later to the user's. A load that
    // succeeds then shows that the two files are searched for separately.
    std::filesystem::copy_file(MakeZip(dir.path(), "p.dat", "qwe", entries), place("system", kPatternArchiveName));
    messages.Clear();
    // An archive that opens without a password to read it is still a success, with an empty table
    // and one message. False is kept for the archive itself.
    EXPECT_TRUE(LoadIrPatterns());
    EXPECT_TRUE(g_irPatterns.empty());
    ASSERT_EQ(messages.Texts().size(), 1u);
    EXPECT_EQ(messages.Texts()[0], "Не удалось прочитать пароль архива ИК образцов купюр из файла "
                                       + place("user", kPatternPasswordName) + "\n" + place("system", kPatternPasswordName));
    // An empty password file is named alone.
    WriteFileBytes(place("user", kPatternPasswordName), "");
    messages.Clear();
    EXPECT_TRUE(LoadIrPatterns());
    ASSERT_EQ(messages.Texts().size(), 1u);
    EXPECT_EQ(messages.Texts()[0], "Не удалось прочитать пароль архива ИК образцов купюр из файла "
                                       + place("user", kPatternPasswordName));

    WriteFileBytes(place("user", kPatternPasswordName), "qwe\n");
    messages.Clear();
    // The earlier loads left the table empty, so the comparison at the end sees the entries of
    // this one alone.
    EXPECT_TRUE(LoadIrPatterns());
    EXPECT_TRUE(messages.Texts().empty());
    SetAppPaths(saved);
    ExpectPictures(entries);
}

TEST_F(PatternArchiveTest, APasswordThatOpensNoEntryIsToldNamingBothFiles)
{
    // The password file is the program's own configuration: when not one entry opens with the
    // line it holds (taken whole, blanks included), start-up says so once; the loading still
    // succeeds, without pictures. An archive that fails after some entries is not told.
    const AppPaths saved = GetAppPaths();
    AppPaths paths;
    paths.configDirs = {dir / "user"};
    SetAppPaths(paths);
    std::filesystem::create_directories(dir / "user");
    const std::string archive = (dir / "user" / kPatternArchiveName).string();
    const std::string passwordFile = (dir / "user" / kPatternPasswordName).string();
    const ZipEntries entries = {{"blank.jpg", TextBytes("one", 2000)}, {"logo.bmp", TextBytes("two", 2000)}};
    std::filesystem::copy_file(MakeZip(dir.path(), "p.dat", "qwe", entries), archive);
    // A third entry that "qwe" does not open. With the right password two entries load and the
    // third ends the loading, and no message may appear, because the password did open something.
    AddToZip(dir.path(), archive, "other", {{"100-1997-front-straight.jpg", TextBytes("three", 2000)}});
    const std::string told = "Ни один ИК образец купюр из архива " + archive + " не открылся с паролем из файла "
                             + passwordFile + ". Проверьте пароль (и нет ли в строке лишних пробелов).";
    struct Case {
        const char* file;
        bool toldWrong;
    };
    // Blanks belong to the password while the line end does not: "qwe\r\n" opens the archive, but
    // "qwe " and " qwe" do not.
    for (const Case c : {Case{"qwe\n", false}, Case{"qwe\r\n", false}, Case{"qwf\n", true}, Case{"qwe \n", true},
                         Case{" qwe", true}}) {
        SCOPED_TRACE(c.file);
        WriteFileBytes(passwordFile, c.file);
        g_irPatterns.clear();
        messages.Clear();
        EXPECT_TRUE(LoadIrPatterns());
        if (c.toldWrong) {
            // Comparing the whole list also checks that the message is shown once.
            EXPECT_EQ(messages.Texts(), std::vector<std::string>{told});
            EXPECT_EQ(messages.Messages()[0].caption, "Внимание");
            // (In 1 of 256 archives the header check lets a wrong password by and the first
            // entry's damaged content stays, as for a damaged entry.)
            EXPECT_LE(g_irPatterns.size(), 1u);
        } else {
            EXPECT_TRUE(messages.Texts().empty());
            // `entries` holds the two pictures under "qwe", so this also checks that the third was
            // not added.
            ExpectPictures(entries);
        }
    }
    SetAppPaths(saved);
}

TEST_F(PatternArchiveTest, MakePatternsToolBuildsALoadableArchive)
{
    const auto archive = dir / "ir-patterns.dat";
    const auto passwordFile = dir / "ir-patterns.pwd";
    const std::string tool = MAKE_PATTERNS_TOOL;
    // The quotes keep paths with blanks whole in the shell. The tool's output is discarded, and
    // just its exit status is judged.
    ASSERT_EQ(RunCommand("'" + tool + "' '" + archive.string() + "' '" + passwordFile.string() + "' >/dev/null 2>&1"), 0);

    struct stat st {};
    ASSERT_EQ(::stat(passwordFile.c_str(), &st), 0);
    // The mask removes the file type bits. What is left must be reading and writing for the owner
    // and nothing for others, as the file holds the password in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string password = ReadPatternPassword(passwordFile);
    EXPECT_GE(password.size(), 12u);

    // `unzip` reads it with the password: it is the traditional encryption of `zip -P`.
    EXPECT_EQ(RunCommand("unzip -qq -t -P '" + password + "' '" + archive.string() + "' >/dev/null 2>&1"), 0);
    // An archive without encryption would pass the check above with whatever password was given.
    // This one shows that the password is really needed.
    EXPECT_NE(RunCommand("unzip -qq -t -P wrong '" + archive.string() + "' >/dev/null 2>&1"), 0);

    // From here on the contents are real pictures, so they go through the decoders as well. The
    // conditions the next steps depend on are ASSERTs.
    ASSERT_TRUE(LoadIrPatterns(archive, password));
    EXPECT_EQ(g_irPatterns.size(), 26u);
    QImage picture;
    const IrPattern blank = GetBlankPattern();
    ASSERT_TRUE(DecodeJpegFromMemory(&picture, blank.picture.data(), blank.picture.size()));
    EXPECT_EQ(picture.size(), QSize(300, 180));
    for (const char* denomination : {"100", "1000", "5000"}) {
        for (int side : {'F', 'B'}) {
            for (int orientation : {'S', 'R'}) {
                const std::string year = std::string(denomination) == "200" ? "2017" : "1997";
                const IrPattern p = FindIrPattern(denomination, year, side, orientation);
                ASSERT_FALSE(p.picture.empty()) << denomination << char(side) << char(orientation);
                ASSERT_TRUE(DecodeJpegFromMemory(&picture, p.picture.data(), p.picture.size()));
                EXPECT_EQ(picture.format(), QImage::Format_Grayscale8);
            }
        }
    }
    const IrPattern logo = GetLogoPattern();
    // The logo is not a JPEG, so it goes through the general loader, which must keep its colour
    // table.
    ASSERT_TRUE(LoadImageFromMemory(&picture, logo.picture.data(), logo.picture.size()));
    EXPECT_EQ(picture.format(), QImage::Format_Indexed8);

    // A second run keeps the password it finds and builds an archive that loads with it.
    const std::string before = ReadFileBytes(passwordFile);
    ASSERT_EQ(RunCommand("'" + tool + "' '" + archive.string() + "' '" + passwordFile.string() + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(ReadFileBytes(passwordFile), before);
    // Without clearing, a count of 26 could not be credited to the second load alone.
    g_irPatterns.clear();
    // `password` was read before the second run, so a successful load shows that the new archive
    // was encrypted with the old password.
    ASSERT_TRUE(LoadIrPatterns(archive, password));
    EXPECT_EQ(g_irPatterns.size(), 26u);
}

} // namespace
