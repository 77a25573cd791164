#include "support/scanner_texts.h"

#include <cstdio>

std::string ScannerText(int length, int number)
{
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
