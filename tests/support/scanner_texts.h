#pragma once
// Banknote texts as a scanner sends them, for tests that feed the emulator's text stream.
#include <string>
#include <vector>

// A valid banknote text of the given length with its terminator: 24 (100 roubles), 25 (1000
// roubles, any other length) or 27 (2000 roubles, a 9-digit number), with the number given.
std::string ScannerText(int length, int number);
// Texts of the given lengths (terminator included), numbered from 1.
std::vector<std::string> TextsOfLengths(const std::vector<int>& lengths);
// The lengths of a day's mix: mostly 1000-rouble texts, some of 100 and 2000 roubles, so that
// the stream's 125-byte pieces end inside texts as often as not.
std::vector<int> MixedLengths(int count);
// The texts as the scanner's stream holds them, each ended by its terminator '('.
std::string Backlog(const std::vector<std::string>& texts);
// The lines that cutting one whole block of the scanner's stream gives, its pieces put together:
// cut at each terminator '(' (a last line without one included); an empty line ends the cutting
// and drops the rest; a line of 512 bytes or more, too long for the line buffer, is left out;
// each line is what the buffer holds of it, up to its first zero byte.
std::vector<std::string> LinesOfBlock(const std::string& block);
// The banknote texts among lines: what the record file gets of them.
std::vector<std::string> BanknoteTextsOf(const std::vector<std::string>& lines);
