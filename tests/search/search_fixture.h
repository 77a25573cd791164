#pragma once
// Keys, signed record lines and record files for the search tests and the benchmark.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A DSA key pair with a 160-bit q made by the openssl command line once per process, and
// installed as the record signing keys.
const std::string& TestPrivateKeyPem();
const std::string& TestPublicKeyPem();
void InstallTestKeys();

// A local time.
int64_t LocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// The record line of a banknote text registered at `time`, signed with the installed key.
std::string SignedLine(const std::string& text, int64_t time);
// "1000RUB_2010_F_S,<number>".
std::string BanknoteText(const std::string& denomination, const std::string& number);

// Writes the lines, each followed by CR LF.
void WriteRecordFile(const std::filesystem::path& path, const std::vector<std::string>& lines);
