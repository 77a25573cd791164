#pragma once
// Keys, signed record lines and record files for the search tests and the benchmark.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_keys.h"

// Installs the test key pair as the record signing keys.
void InstallTestKeys();

// The record line of a banknote text registered at `time`, signed with the installed key.
std::string SignedLine(const std::string& text, int64_t time);
// "1000RUB_2010_F_S,<number>".
std::string BanknoteText(const std::string& denomination, const std::string& number);

// Writes the lines, each followed by CR LF.
void WriteRecordFile(const std::filesystem::path& path, const std::vector<std::string>& lines);

// Writes a file's pages to the disk and drops them from memory, so that the next read of it
// waits for the disk (a file system that keeps its files in memory keeps them). False when the
// file cannot be opened.
bool DropCachedPages(const std::filesystem::path& file);
