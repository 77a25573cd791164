/*
 * Makes numbered banknote texts and works out what a reader of their stream should get from it.
 * ScannerText builds each text, TextsOfLengths numbers them and Backlog joins them with
 * terminators. LinesOfBlock reverses that join, and BanknoteTextsOf keeps the lines that parse.
 */
#include "support/scanner_texts.h"

#include <cstdio>

#include "records/banknote_record.h"

std::string ScannerText(int length, int number)
{
    // The length counts the '(' that Backlog adds: 17 characters and 7 digits make 24 here, 25 in
    // the stream. The remainder keeps the number from growing past 7 digits.
    char text[40];
    switch (length) {
    case 24:
        std::snprintf(text, sizeof text, "100RUB_2004_B_R,%07d", number % 10000000);
        break;
    case 27:
        std::snprintf(text, sizeof text, "2000RUB_2017_F_S,%09d", number);
        break;
    default:
        std::snprintf(text, sizeof text, "1000RUB_1997_F_S,%07d", number % 10000000);
        break;
    }
    return text;
}

std::vector<std::string> TextsOfLengths(const std::vector<int>& lengths)
{
    std::vector<std::string> texts;
    for (int length : lengths)
        texts.push_back(ScannerText(length, static_cast<int>(texts.size()) + 1));
    return texts;
}

std::vector<int> MixedLengths(int count)
{
    std::vector<int> lengths;
    // The test for 27 comes first, so it wins where both match, as at i = 31 (31 % 7 = 3, 31 % 5 =
    // 1).
    for (int i = 0; i < count; ++i)
        lengths.push_back(i % 7 == 3 ? 27 : i % 5 == 1 ? 24 : 25);
    return lengths;
}

std::string Backlog(const std::vector<std::string>& texts)
{
    std::string backlog;
    for (const std::string& text : texts)
        backlog += text + "(";
    return backlog;
}

std::vector<std::string> LinesOfBlock(const std::string& block)
{
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (position < block.size()) {
        std::size_t end = block.find('(', position);
        if (end == std::string::npos)
            end = block.size();
        if (end == position)
            break;
        const std::string line = block.substr(position, end - position);
        // The size is tested before the cut at the zero byte, so bytes behind a zero count too.
        if (line.size() < 512)
            lines.push_back(line.substr(0, line.find('\0')));
        position = end + 1;
    }
    return lines;
}

std::vector<std::string> BanknoteTextsOf(const std::vector<std::string>& lines)
{
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        CBanknoteRecord record;
        record.m_strText = line;
        if (record.ParseText())
            texts.push_back(line);
    }
    return texts;
}
