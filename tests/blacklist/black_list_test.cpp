// Loading "black.lst" (both encodings), the record form, the messages, and the look-up,
// checked against the regular expressions that define the list's meaning.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "records/black_list.h"
#include "records/denomination.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kLoadCaption = "Загрузка черного списка банкнот";

// The list's meaning as its file format states it: the first entry, in file order, of the
// same denomination whose pattern, an ECMAScript regular expression, matches the whole
// number. The expressions are compiled once and kept per denomination in file order;
// compiling them afresh at every look-up and skipping the other denominations one by one
// gives the same answers, only slower.
class RegexReference {
public:
    explicit RegexReference(const CBlackList& list)
    {
        for (std::size_t i = 0; i < list.size(); ++i)
            m_byDenomination[list[i].denomination].push_back(
                {static_cast<std::ptrdiff_t>(i), std::regex(list[i].numberPattern, std::regex::ECMAScript)});
    }
    std::ptrdiff_t Find(const std::string& denomination, const std::string& number) const
    {
        const auto it = m_byDenomination.find(denomination);
        if (denomination.empty() || number.empty() || it == m_byDenomination.end())
            return -1;
        for (const auto& [index, pattern] : it->second) {
            if (std::regex_match(number, pattern))
                return index;
        }
        return -1;
    }

private:
    std::map<std::string, std::vector<std::pair<std::ptrdiff_t, std::regex>>> m_byDenomination;
};

std::string ToCp1251(const TempDir& dir, const std::string& utf8)
{
    WriteFileBytes(dir / "utf8.txt", utf8);
    const std::string command = "iconv -f UTF-8 -t CP1251 " + (dir / "utf8.txt").string() + " > " +
                                (dir / "cp1251.txt").string();
    EXPECT_EQ(RunCommand(command), 0);
    return ReadFileBytes(dir / "cp1251.txt");
}

class BlackListTest : public testing::Test {
protected:
    void SetUp() override { g_blackList.clear(); }
    void TearDown() override { g_blackList.clear(); }

    bool Load(const std::string& bytes)
    {
        WriteFileBytes(m_dir / kBlackListFileName, bytes);
        return LoadBlackList(m_dir.path());
    }

    std::string Series(const std::string& denomination, const std::string& number)
    {
        BlackListEntry entry;
        return FindInBlackList(denomination, number, &entry) ? entry.series : std::string("(none)");
    }

    TempDir m_dir;
    MessageRecorder m_messages;
};

// Every kind of line of the format, with what becomes of it.
const char* const kMixedList =
    "// список: 1000_RUB_АА_1234567\n"
    "1000_RUB_АА_1234567\n"
    "100_RUB_БВ_12345**\n"
    "100_RUB_АА_123456789\n"
    "050_RUB_АА_1234567\n"
    "1000_RUB_АА_7654321 \n"
    "1000_RUB_ГД_1111111\t\n"
    "1000_RUB_ЕЖ_2222222\r\n"
    "10\t00_RUB_ЗИ_33\r33333\n"
    "1000_rub_аа_4444444\n"
    "\n"
    "1000_RUB_КЛ_1234567\n"
    "200_RUB_МН_1234567**\n"
    "200_RUB_МН_1234567\n"
    "1000_RUB_А1_5555555\n"
    "1000_RUB_ААА_5555555\n"
    "1000_RU_АА_5555555\n"
    "10000_RUB_АА_5555555\n"
    "1000_RUB___5555555\n"
    "1000_RUB_О__6666666\n"
    "1000_RUB_АА_12345678901\n"
    "1000_RUB_АА_123456x\n"
    "5000_USD_ПР_*******";  // the last line needs no line feed

void ExpectMixedListLoaded(const CBlackList& list)
{
    struct Expected {
        const char* denomination;
        const char* currency;
        const char* series;
        const char* number;
        const char* pattern;
    };
    const Expected expected[] = {
        {"1000", "RUB", "АА", "1234567", "1234567"},
        {"100", "RUB", "БВ", "12345**", "12345[0-9][0-9]"},
        {"1000", "RUB", "ГД", "1111111", "1111111"},
        {"1000", "RUB", "ЕЖ", "2222222", "2222222"},
        {"1000", "RUB", "ЗИ", "3333333", "3333333"},
        {"1000", "rub", "аа", "4444444", "4444444"},
        {"1000", "RUB", "КЛ", "1234567", "1234567"},
        {"200", "RUB", "МН", "1234567**", "1234567[0-9][0-9]"},
        {"1000", "RUB", "О_", "6666666", "6666666"},
        {"5000", "USD", "ПР", "*******", "[0-9][0-9][0-9][0-9][0-9][0-9][0-9]"},
    };
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].denomination, expected[i].denomination);
        EXPECT_EQ(list[i].currency, expected[i].currency);
        EXPECT_EQ(list[i].series, expected[i].series);
        EXPECT_EQ(list[i].number, expected[i].number);
        EXPECT_EQ(list[i].numberPattern, expected[i].pattern);
    }
}

void ExpectMixedListMessages(const MessageRecorder& recorder)
{
    const std::vector<std::string> texts = {
        "Длина номера должна быть 7 в записи ЧС:\n\n100_RUB_АА_123456789",
        "Некорректное значение номинала в записи ЧС:\n\n050_RUB_АА_1234567",
        "Длина номера должна быть 9 в записи ЧС:\n\n200_RUB_МН_1234567",
    };
    ASSERT_EQ(recorder.Messages().size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(recorder.Messages()[i].text, texts[i]);
        EXPECT_EQ(recorder.Messages()[i].caption, kLoadCaption);
        EXPECT_EQ(recorder.Messages()[i].flags, unsigned(MB_OK | MB_ICONWARNING));
    }
}

TEST_F(BlackListTest, Utf8FileGivesTheAcceptedLinesAndWarnsAboutBadOnes)
{
    EXPECT_TRUE(Load(kMixedList));
    ExpectMixedListLoaded(g_blackList);
    ExpectMixedListMessages(m_messages);
}

TEST_F(BlackListTest, Windows1251FileGivesTheSameEntriesDecoded)
{
    const std::string cp1251 = ToCp1251(m_dir, kMixedList);
    ASSERT_NE(cp1251, kMixedList);
    EXPECT_TRUE(Load(cp1251));
    ExpectMixedListLoaded(g_blackList);
    ExpectMixedListMessages(m_messages);
}

TEST_F(BlackListTest, Utf8ByteOrderMarkDoesNotSpoilTheFirstLine)
{
    EXPECT_TRUE(Load("\xEF\xBB\xBF" "1000_RUB_АА_1234567\n"));
    ASSERT_EQ(g_blackList.size(), 1u);
    EXPECT_EQ(g_blackList[0].series, "АА");
}

TEST_F(BlackListTest, SeriesIsTwoCharactersInEitherEncoding)
{
    // Two-byte and three-byte UTF-8 characters count as one each; in Windows-1251 every
    // byte is a character.
    EXPECT_TRUE(Load("1000_RUB_Ж€_1234567\n1000_RUB_Ж_1234567\n1000_RUB_ЖЖЖ_1234567\n"));
    ASSERT_EQ(g_blackList.size(), 1u);
    EXPECT_EQ(g_blackList[0].series, "Ж€");

    // Each line decides its own encoding, and a Windows-1251 capital followed by a byte of
    // 0x80..0xBF ("Ж€") would read as one UTF-8 character; real series, two capitals, never do.
    g_blackList.clear();
    EXPECT_TRUE(Load(ToCp1251(m_dir, "1000_RUB_€Ж_1234567\n1000_RUB_Ж_1234567\n1000_RUB_ЯЁ_1234567\n")));
    ASSERT_EQ(g_blackList.size(), 1u);
    EXPECT_EQ(g_blackList[0].series, "€Ж");
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(BlackListTest, EachLineKeepsItsOwnEncoding)
{
    // A list kept on Windows, then edited on Linux: one stray Windows-1251 line must not turn
    // the UTF-8 lines into four characters of series (and the listed banknotes into no entry).
    const std::string cp1251Comment = ToCp1251(m_dir, "// добавлено вручную\n");
    const std::string cp1251Entry = ToCp1251(m_dir, "1000_RUB_ГД_7654321\n");
    EXPECT_TRUE(Load("1000_RUB_АА_1234567\n" + cp1251Comment + "5000_RUB_ЕК_12345**\n" + cp1251Entry
                     + "100_RUB_БВ_123456789\n" + ToCp1251(m_dir, "050_RUB_ЖЗ_1234567")));
    ASSERT_EQ(g_blackList.size(), 3u);
    EXPECT_EQ(Series("1000", "1234567"), "АА");
    EXPECT_EQ(Series("5000", "1234599"), "ЕК");
    EXPECT_EQ(Series("1000", "7654321"), "ГД");
    // Refused lines are reported as ever, decoded by their own encoding.
    ASSERT_EQ(m_messages.Messages().size(), 2u);
    EXPECT_EQ(m_messages.Messages()[0].text, "Длина номера должна быть 7 в записи ЧС:\n\n100_RUB_БВ_123456789");
    EXPECT_EQ(m_messages.Messages()[1].text, "Некорректное значение номинала в записи ЧС:\n\n050_RUB_ЖЗ_1234567");
}

TEST_F(BlackListTest, Windows1251DecodingAgreesWithIconv)
{
    std::string bytes;
    for (int c = 0x20; c <= 0xFF; ++c) {
        if (c != 0x98) // unassigned in Windows-1251
            bytes += static_cast<char>(c);
    }
    bytes += "\xC0"; // keeps the sample from being valid UTF-8 by accident
    WriteFileBytes(m_dir / "all.txt", bytes);
    std::string expected;
    ASSERT_EQ(RunCommand("iconv -f CP1251 -t UTF-8 " + (m_dir / "all.txt").string(), &expected), 0);
    EXPECT_EQ(DecodeBlackListText(bytes), expected);
}

TEST_F(BlackListTest, MissingEmptyAndCommentOnlyFiles)
{
    EXPECT_FALSE(LoadBlackList(m_dir.path())); // no "black.lst"
    EXPECT_FALSE(Load(""));
    EXPECT_TRUE(Load("// nothing but a comment\n"));
    EXPECT_TRUE(g_blackList.empty());
    EXPECT_TRUE(m_messages.Messages().empty());
    EXPECT_EQ(Series("1000", "1234567"), "(none)");
}

TEST_F(BlackListTest, UnreadableExecutablePathIsReported)
{
    std::vector<std::string> lines{"stale"};
    EXPECT_FALSE(ReadBlackListFile({}, &lines));
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(LoadBlackList({}));
    ASSERT_EQ(m_messages.Messages().size(), 2u);
    EXPECT_EQ(m_messages.Messages()[0].text,
              "Ошибка 2 при запросе текущего каталога для файла ЧС (GetModuleFileName).");
    EXPECT_EQ(m_messages.Messages()[0].caption, "Внимание");
    EXPECT_EQ(m_messages.Messages()[0].flags, unsigned(MB_OK | MB_ICONERROR));
}

TEST_F(BlackListTest, ReadSplitsAtLineFeedsAndRemovesCarriageReturnsAndTabs)
{
    WriteFileBytes(m_dir / kBlackListFileName, "a\r\n\tb\t\r\n\n\rc\rd");
    std::vector<std::string> lines{"stale"};
    EXPECT_TRUE(ReadBlackListFile(m_dir.path(), &lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "cd"}));
}

TEST(ReplaceAllTest, ReplacesLeftToRightWithoutRescanning)
{
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        const char* result;
    };
    const Case cases[] = {
        {"12345**", "*", "[0-9]", "12345[0-9][0-9]"},
        {"1234567", "*", "[0-9]", "1234567"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"aaa", "aa", "b", "ba"},
        {"abab", "ab", "", ""},
        {"", "*", "x", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        ReplaceAll(text, c.find, c.replacement);
        EXPECT_EQ(text, c.result) << c.text;
    }
}

TEST_F(BlackListTest, LookUpFollowsDenominationLengthWildcardsAndFileOrder)
{
    ASSERT_TRUE(Load("1000_RUB_АА_1234567\n"
                     "100_RUB_БВ_12345**\n"
                     "100_RUB_ГД_1234567\n"    // shadowed by the wildcard line above
                     "1000_RUB_ЕЖ_1234567\n"   // duplicate: the first one counts
                     "200_RUB_ЗИ_*********\n"
                     "5000_RUB_КЛ_*******\n"));
    struct Case {
        const char* denomination;
        const char* number;
        const char* series;
    };
    const Case cases[] = {
        {"1000", "1234567", "АА"},
        {"5000", "1234567", "КЛ"},
        {"2000", "1234567", "(none)"},
        {"100", "1234500", "БВ"},
        {"100", "1234599", "БВ"},
        {"100", "1234567", "БВ"},
        {"100", "1234600", "(none)"},
        {"100", "123450", "(none)"},
        {"100", "12345000", "(none)"},
        {"200", "000000000", "ЗИ"},
        {"200", "00000000", "(none)"},
        {"5000", "12345a7", "(none)"},  // '*' stands for a digit only
        {"5000", "", "(none)"},         // even a list of wildcards lists no empty number
        {"", "1234567", "(none)"},
        {"01000", "1234567", "(none)"}, // denominations compare exactly
        {"1000 ", "1234567", "(none)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Series(c.denomination, c.number), c.series) << c.denomination << " " << c.number;
}

TEST_F(BlackListTest, LookUpSeesEntriesAddedAfterAnEarlierLookUp)
{
    ASSERT_TRUE(Load("1000_RUB_АА_1234567\n"));
    EXPECT_EQ(Series("1000", "7654321"), "(none)");
    ASSERT_TRUE(Load("1000_RUB_ББ_7654321\n"));
    EXPECT_EQ(Series("1000", "7654321"), "ББ");
    g_blackList.clear();
    EXPECT_EQ(Series("1000", "1234567"), "(none)");
}

// Random lines of the format's alphabet: the loader accepts exactly the lines that the
// format's regular expression matches (Windows-1251, so one byte is one character) and
// whose denomination and length are right.
TEST_F(BlackListTest, LineFormMatchesTheRegularExpression)
{
    std::mt19937 rng(20261217);
    const std::string alphabet[] = {"0", "1", "5", "_", "*", "R", "u", "\xC0", "\xE0", " ", "/", "-"};
    const std::string templates[] = {"1000_RUB_\xC0\xC1_1234567", "200_RUB_\xC0\xC1_12345678*", "100_EUR_ab_*******"};
    const std::regex form(R"((\d{3,4})\_([A-Za-z]{3})\_(\D{2})\_([0123456789*]{7,9}))", std::regex::ECMAScript);

    std::string file;
    std::vector<std::string> expectedNumbers;
    for (int i = 0; i < 3000; ++i) {
        std::string line = templates[rng() % std::size(templates)];
        for (int edits = rng() % 3; edits > 0; --edits) {
            const std::size_t at = rng() % (line.size() + 1);
            const std::string& s = alphabet[rng() % std::size(alphabet)];
            switch (rng() % 3) {
            case 0: line.insert(at, s); break;
            case 1: if (at < line.size()) line.erase(at, 1); break;
            default: if (at < line.size()) line.replace(at, 1, s); break;
            }
        }
        std::smatch m;
        int index = 0;
        if (std::regex_match(line, m, form) && GetDenominationIndex(m[1].str(), &index) &&
            m[4].length() == GetSerialNumberLength(index))
            expectedNumbers.push_back(m[1].str() + "/" + m[3].str() + "/" + m[4].str());
        file += line + "\n";
    }
    ASSERT_TRUE(Load(file));
    std::vector<std::string> loaded;
    for (const BlackListEntry& e : g_blackList)
        loaded.push_back(e.denomination + "/" + e.series + "/" + e.number);
    std::vector<std::string> expected;
    for (const std::string& s : expectedNumbers)
        expected.push_back(DecodeBlackListText(s));
    EXPECT_EQ(loaded, expected);
    EXPECT_GT(loaded.size(), 300u);
}

// 10,000 random entries against 100,000 look-ups: the matcher gives the same entry as the
// regular expressions in file order. Digits come mostly from a small alphabet so that
// patterns overlap and the first-match rule is exercised.
TEST_F(BlackListTest, LookUpAgreesWithRegularExpressionsOnARandomList)
{
    std::mt19937 rng(7);
    auto digit = [&] { return static_cast<char>('0' + (rng() % 10 < 7 ? rng() % 3 : rng() % 10)); };
    auto randomNumber = [&](std::size_t length) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i)
            s += digit();
        return s;
    };

    std::string file;
    for (int i = 0; i < 10000; ++i) {
        const int d = static_cast<int>(rng() % kDenominationCount);
        std::string number = randomNumber(static_cast<std::size_t>(GetSerialNumberLength(d)));
        for (char& c : number) {
            if (rng() % 4 == 0)
                c = '*';
        }
        file += std::string(g_denominations[d]) + "_RUB_АБ_" + number + "\n";
    }
    ASSERT_TRUE(Load(file));
    ASSERT_EQ(g_blackList.size(), 10000u);
    const RegexReference reference(g_blackList);

    struct Query {
        std::string denomination;
        std::string number;
        std::ptrdiff_t expected = -1;
    };
#if defined(__SANITIZE_ADDRESS__)
    // The instrumented regular expressions of the reference take minutes over the full set.
    std::vector<Query> queries(25000);
#else
    std::vector<Query> queries(100000);
#endif
    for (Query& q : queries) {
        const BlackListEntry& model = g_blackList[rng() % g_blackList.size()];
        q.denomination = model.denomination;
        switch (rng() % 8) {
        case 0: case 1: case 2: // one of the listed numbers
            q.number = model.number;
            for (char& c : q.number) {
                if (c == '*')
                    c = digit();
            }
            break;
        case 3: // a listed number with one digit changed
            q.number = model.number;
            for (char& c : q.number) {
                if (c == '*')
                    c = digit();
            }
            q.number[rng() % q.number.size()] = static_cast<char>('0' + rng() % 10);
            break;
        case 4: // another denomination
            q.denomination = g_denominations[rng() % kDenominationCount];
            q.number = randomNumber(model.number.size());
            break;
        case 5: // another length, or no number, or a stray character
            q.number = randomNumber(rng() % 11);
            if (!q.number.empty() && rng() % 3 == 0)
                q.number[rng() % q.number.size()] = "*a["[rng() % 3];
            break;
        default:
            q.number = randomNumber(model.number.size());
            break;
        }
    }

    // The regular expressions are slow enough to share out over a few threads; matching a
    // compiled expression does not change it.
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t i = w; i < queries.size(); i += workers)
                queries[i].expected = reference.Find(queries[i].denomination, queries[i].number);
        });
    }
    for (std::thread& t : threads)
        t.join();

    int hits = 0;
    for (const Query& q : queries) {
        ASSERT_EQ(g_blackList.Find(q.denomination, q.number), q.expected) << q.denomination << " " << q.number;
        BlackListEntry entry;
        ASSERT_EQ(FindInBlackList(q.denomination, q.number, &entry), q.expected >= 0);
        if (q.expected >= 0) {
            EXPECT_EQ(entry.number, g_blackList[static_cast<std::size_t>(q.expected)].number);
        }
        hits += q.expected >= 0;
    }
    EXPECT_GT(hits, static_cast<int>(queries.size()) * 3 / 10);
    EXPECT_LT(hits, static_cast<int>(queries.size()) * 9 / 10);
}

} // namespace
