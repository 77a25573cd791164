// Acceptance and refusal of scanner texts, and what each refusal leaves in the record.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/settings.h"
#include "records/banknote_record.h"
#include "records/denomination.h"

namespace {

// One scanner text with the outcome of ParseText and the record's fields after it. The fields are
// compared for refused texts too, because what stays in them depends on how far the parsing came.
struct ParseCase {
    const char* text;
    bool accepted;
    const char* denomination;
    const char* year;
    char side;
    char orientation;
    const char* number;
};

class ParseTextTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTextTest, AcceptsOrRefusesAndKeepsStoredFields)
{
    const ParseCase& c = GetParam();
    // A fresh record starts with side 'F' and orientation 'S', so those values in the rows refused
    // by the pattern are the defaults and not something read from the text.
    CBanknoteRecord r;
    r.m_strText = c.text;
    EXPECT_EQ(r.ParseText(), c.accepted);
    EXPECT_EQ(r.m_strDenomination, c.denomination);
    EXPECT_EQ(r.m_strYear, c.year);
    EXPECT_EQ(r.m_nSide, c.side);
    EXPECT_EQ(r.m_nOrientation, c.orientation);
    EXPECT_EQ(r.m_strNumber, c.number);
}

// A text has to pass the form first, then have its comma, a known denomination and the right
// number length. "200RUB_1997_F_S,1234567" fits the form, since seven digits are allowed there,
// and fails at the length because 200 takes nine.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTextTest,
    testing::Values(
        ParseCase{"1000RUB_1997_F_S,1234567", true, "1000", "1997", 'F', 'S', "1234567"},
        ParseCase{"2000RUB_2010_B_R,123456789", true, "2000", "2010", 'B', 'R', "123456789"},
        ParseCase{"100RUB_1997_B_R,7654321", true, "100", "1997", 'B', 'R', "7654321"},
        // 200 needs nine digits: refused last, the fields stay.
        ParseCase{"200RUB_1997_F_S,1234567", false, "200", "1997", 'F', 'S', "1234567"},
        ParseCase{"1000RUB_1997_F_S,123456789", false, "1000", "1997", 'F', 'S', "123456789"},
        // Not in the denomination table.
        ParseCase{"300RUB_1997_F_S,1234567", false, "300", "1997", 'F', 'S', "1234567"},
        // No comma: side and orientation stored, the number stays empty.
        ParseCase{"100RUB_1997_B_R", false, "100", "1997", 'B', 'R', ""},
        ParseCase{"100RUB_1997_B_R1234567", false, "100", "1997", 'B', 'R', ""},
        // Refused by the pattern: fields emptied.
        ParseCase{"100RUB_1997_f_S,1234567", false, "", "", 'F', 'S', ""},
        ParseCase{"100RUB_1997_F_S,1234567 ", false, "", "", 'F', 'S', ""},
        ParseCase{"100RUB-1997-F-S,1234567", false, "", "", 'F', 'S', ""},
        ParseCase{"10RUB_1997_F_S,1234567", false, "", "", 'F', 'S', ""},
        ParseCase{"100RUB_1997_F_S,12345678901", false, "", "", 'F', 'S', ""},
        ParseCase{"100RUB_97_F_S,1234567", false, "", "", 'F', 'S', ""},
        ParseCase{"no separators at all", false, "", "", 'F', 'S', ""},
        ParseCase{"100RUB_1997_F_S,1234567\n", false, "", "", 'F', 'S', ""}));

TEST(ParseText, EmptyTextTouchesNothing)
{
    CBanknoteRecord r;
    r.m_strText = "2000RUB_2010_B_R,123456789";
    // Values other than the defaults go in first, so that a reset to 'F' or to empty fields would
    // show below.
    ASSERT_TRUE(r.ParseText());
    r.m_strText.clear();
    // An empty text returns before the fields are emptied, unlike a text the pattern refuses.
    EXPECT_FALSE(r.ParseText());
    EXPECT_EQ(r.m_strDenomination, "2000");
    EXPECT_EQ(r.m_strNumber, "123456789");
    EXPECT_EQ(r.m_nSide, 'B');
}

TEST(ParseText, BinaryAndLongTextsAreRefused)
{
    CBanknoteRecord r;
    // The explicit length carries the zero byte into the string, where the bare literal would end
    // after "12". The literal is split because "\x01" would otherwise take the digits after it as
    // part of the hex number.
    r.m_strText = std::string("100RUB_1997_F_S,12\0\xff\x01" "4567", 23);
    EXPECT_FALSE(r.ParseText());
    r.m_strText = std::string(1000, 'A');
    EXPECT_FALSE(r.ParseText());
    r.m_strText = std::string(1000, '_');
    EXPECT_FALSE(r.ParseText());
    // Right up to the comma, then a million digits: the length of the digit run alone must refuse
    // it.
    r.m_strText = "100RUB_1997_F_S," + std::string(1'000'000, '1');
    EXPECT_FALSE(r.ParseText());
}

// The form as a regular expression, the way the scanner's documentation writes it: every
// text the regular expression accepts whole is accepted, and nothing else. The texts are
// good ones with each character replaced, dropped or doubled, and each pair of them cut
// and joined.
TEST(ParseText, FormIsTheRegularExpressionsLanguage)
{
    // The comma and the number are each optional here, so this form is wider than what ParseText
    // accepts: "5000RUB_2010_B_R" matches. That is why the comparison below is made with
    // IsBanknoteForm.
    const std::regex form(R"(\d{3,4}RUB_\d{4}_[FB]_[SR],?(\d{7,9})?)");
    const std::vector<std::string> seeds = {"1000RUB_1997_F_S,1234567", "200RUB_2010_B_R,123456789",
                                            "5000RUB_2010_B_R", "100RUB_1997_F_S,", "100RUB_1997_F_R12345678"};
    constexpr char kReplacements[] = "0159RUB_FBSR,x|\n"; // and its terminating zero byte
    // A set, because different edits often give the same text: doubling either of two neighbouring
    // zeros in "1000" yields "10000".
    std::set<std::string> texts(seeds.begin(), seeds.end());
    for (const std::string& seed : seeds) {
        // The index runs one past the last character so that characters are also added at the end;
        // replacing, dropping and doubling need a character at that place and are guarded.
        for (size_t i = 0; i <= seed.size(); ++i) {
            for (const char c : std::string(kReplacements, sizeof kReplacements)) {
                texts.insert(seed.substr(0, i) + c + seed.substr(i));
                if (i < seed.size())
                    texts.insert(seed.substr(0, i) + c + seed.substr(i + 1));
            }
            if (i < seed.size()) {
                texts.insert(seed.substr(0, i) + seed.substr(i + 1));
                texts.insert(seed.substr(0, i) + seed[i] + seed.substr(i));
            }
        }
        for (const std::string& other : seeds) {
            // Both texts are cut at the same offset. The std::min keeps substr from throwing when
            // the other seed is shorter than that offset.
            for (size_t i = 0; i <= seed.size(); ++i)
                texts.insert(seed.substr(0, i) + other.substr(std::min(i, other.size())));
        }
    }
    int accepted = 0;
    for (const std::string& text : texts) {
        const bool expected = std::regex_match(text, form);
        EXPECT_EQ(IsBanknoteForm(text), expected) << testing::PrintToString(text);
        accepted += expected;
    }
    // Guards against an empty proof: if the expression matched next to nothing, agreement on
    // refusals would say little.
    EXPECT_GT(accepted, 100);
}

TEST(ParseText, DelimiterSettingsAreReadAtEveryCall)
{
    // g_settings is shared by the whole process, so it is put back before the test ends, and
    // between the steps so that one delimiter at a time differs.
    const CSettings saved = g_settings;
    CBanknoteRecord r;
    r.m_strText = "1000RUB_1997_F_S,1234567";
    g_settings.ParYearDelimiter = "-";
    EXPECT_FALSE(r.ParseText());
    g_settings.ParYearDelimiter = "";
    EXPECT_FALSE(r.ParseText());
    g_settings = saved;
    g_settings.YearNumberDelimiter = ";";
    EXPECT_FALSE(r.ParseText());
    g_settings = saved;
    // The same record parses again once the delimiters are back: the refusals left its text in
    // place.
    EXPECT_TRUE(r.ParseText());
}

TEST(BanknoteRecord, EmptyRecordAndReset)
{
    CBanknoteRecord r;
    // Used for a new record and again after Reset, so both must give the same state. The whole
    // line buffer is compared, which would reveal bytes left from an earlier line.
    auto expectEmpty = [](const CBanknoteRecord& e) {
        EXPECT_EQ(e.m_nLength, 0);
        EXPECT_EQ(e.m_time, -1);
        EXPECT_TRUE(e.GetDate().empty() && e.GetText().empty() && e.GetSignature().empty());
        EXPECT_TRUE(e.GetNumber().empty() && e.GetDenomination().empty() && e.GetYear().empty());
        EXPECT_EQ(e.m_nSide, 'F');
        EXPECT_EQ(e.m_nOrientation, 'S');
        EXPECT_EQ(std::string(e.m_szLine, kRecordLineSize), std::string(kRecordLineSize, '\0'));
    };
    expectEmpty(r);
    r.m_strText = "2000RUB_2010_B_R,123456789";
    // The length and one buffer byte are set by hand, as no line is signed here; the copy must
    // carry them and Reset must clear them.
    r.m_nLength = 5;
    r.m_szLine[3] = 'x';
    ASSERT_TRUE(r.ParseText());
    CBanknoteRecord copy = r;
    EXPECT_EQ(copy.m_nLength, 5);
    EXPECT_EQ(copy.m_szLine[3], 'x');
    EXPECT_EQ(copy.GetNumber(), "123456789");
    r.Reset();
    expectEmpty(r);
}

TEST(Denomination, LookUps)
{
    struct Case {
        const char* text;
        int index;  // -1: refused
    } cases[] = {{"100", 0}, {"200", 1}, {"500", 2}, {"1000", 3}, {"2000", 4}, {"5000", 5},
                 {"50", -1}, {"0100", -1}, {"1000 ", -1}, {"", -1}, {"10000", -1}};
    for (const Case& c : cases) {
        // 42 is no valid index, so finding it afterwards proves that a refused text leaves the
        // output untouched.
        int index = 42;
        EXPECT_EQ(GetDenominationIndex(c.text, &index), c.index >= 0) << c.text;
        EXPECT_EQ(index, c.index >= 0 ? c.index : 42) << c.text;
    }
    // In index order: 200 and 2000, at 1 and 4, take nine digits and the others seven. The array
    // must have an entry for each index below kDenominationCount.
    const int lengths[] = {7, 9, 7, 7, 9, 7};
    for (int i = 0; i < kDenominationCount; ++i)
        EXPECT_EQ(GetSerialNumberLength(i), lengths[i]);
}

} // namespace
