/*
 * Checks the exact text and colour of what search hits and headings print. Each object prints into
 * a fresh recorder, and the recorded segments are compared with a list built by hand: for a hit,
 * the number sign, one segment per digit, the time and the words of the match.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "records/search_results.h"
#include "search_fixture.h"

namespace {

using Segments = std::vector<SearchSegment>;

// Each digit is a segment of its own even when its neighbours share its colour. The colours are
// indexed by digit, so there must be at least as many of them as digits.
Segments Digits(const std::string& number, const std::vector<SearchColour>& colours)
{
    Segments s;
    for (size_t i = 0; i < number.size(); ++i)
        s.push_back({std::string(1, number[i]), colours[i]});
    return s;
}

Segments Printed(const CSearchResult& r)
{
    SearchSegmentRecorder box;
    r.Print(box);
    return box.m_segments;
}

class SearchPrintingTest : public ::testing::Test {
protected:
    // The time has 42 seconds, which the expected tail leaves out: hits print minutes at the
    // finest.
    const int64_t t = LocalTime(2019, 9, 23, 14, 5, 42);
    const std::string tail = ": 23.09.2019, 14:05 - ";
    const SearchColour K = kSearchBlack, R = kSearchRed, P = kSearchPurple;
};

TEST_F(SearchPrintingTest, EachKindOfHitPrintsItsTextsAndColours)
{
    struct Case {
        int diffs, shift;
        uint32_t mask;
        std::vector<SearchColour> digits;
        std::string words;
        SearchColour wordColour;
    };
    // Bit i of the mask is digit i from the left, so 1u << 2 reddens the third digit. Unmarked
    // digits are black without a shift and purple with one; a shift with an empty mask is purple
    // throughout.
    const Case cases[] = {
        {0, 0, 0u, {K, K, K, K, K, K, K}, "полное совпадение\r\n", kSearchGreen},
        {1, 0, 1u << 2, {K, K, R, K, K, K, K}, "отличие в одном знаке\r\n", K},
        {2, 0, 1u | 1u << 6, {R, K, K, K, K, K, R}, "отличие в двух знаках\r\n", K},
        {0, 1, 1u, {R, P, P, P, P, P, P}, "совпадение со сдвигом влево\r\n", K},
        {0, 2, 1u << 6, {P, P, P, P, P, P, R}, "совпадение со сдвигом вправо\r\n", K},
        {0, 1, 0u, {P, P, P, P, P, P, P}, "совпадение со сдвигом влево\r\n", K},
    };
    for (const auto& c : cases) {
        Segments expected{{"№", K}};
        const Segments digits = Digits("1234567", c.digits);
        expected.insert(expected.end(), digits.begin(), digits.end());
        expected.push_back({tail, K});
        expected.push_back({c.words, c.wordColour});
        EXPECT_EQ(Printed(CSearchResult(kSearchMatch, t, "", "1234567", c.diffs, c.shift, c.mask)), expected)
            << c.diffs << " " << c.shift;
    }
}

TEST_F(SearchPrintingTest, EmptyNumberAndSignatureErrors)
{
    // Without digits the number sign is followed directly by the time, and no empty segment stands
    // between them.
    EXPECT_EQ(Printed(CSearchResult(kSearchMatch, t, "", "", 0, 0, 0)),
              (Segments{{"№", K}, {tail, K}, {"полное совпадение\r\n", kSearchGreen}}));
    // The differences, shift and mask are all set here, yet the kind alone decides that nothing
    // prints.
    EXPECT_TRUE(Printed(CSearchResult(kSearchSignatureError, t, "", "1234567", 1, 2, 7)).empty());
}

TEST_F(SearchPrintingTest, Headings)
{
    EXPECT_EQ(Printed(CSearchResultHeader("123456789", "2000")),
              (Segments{{"Поиск банкноты 2000 рублей с серийным номером №123456789\r\n", K}}));
    EXPECT_EQ(Printed(CSearchResultPeriodHeader(LocalTime(2019, 9, 16), LocalTime(2019, 9, 23, 23, 59, 59))),
              (Segments{{"За период: с 16.09.2019 по 23.09.2019\r\n", K}}));
}

TEST_F(SearchPrintingTest, DescribeMatchTable)
{
    // A shift outranks the count of differences: (2, 1) is described as a left shift. Values
    // outside the table, such as three differences or shift 3, give an empty text.
    EXPECT_EQ(DescribeMatch(0, 0), "полное совпадение");
    EXPECT_EQ(DescribeMatch(1, 0), "отличие в одном знаке");
    EXPECT_EQ(DescribeMatch(2, 0), "отличие в двух знаках");
    EXPECT_EQ(DescribeMatch(3, 0), "");
    EXPECT_EQ(DescribeMatch(2, 1), "совпадение со сдвигом влево");
    EXPECT_EQ(DescribeMatch(0, 2), "совпадение со сдвигом вправо");
    EXPECT_EQ(DescribeMatch(0, 3), "");
}

} // namespace
