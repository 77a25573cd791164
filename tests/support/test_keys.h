#pragma once
// A record-signing key pair made once per test binary by scripts/make-keys (the step that
// scripts/run uses), kept in a temporary folder for the whole run, and helpers for local-time
// tests.
#include <cstdint>
#include <filesystem>
#include <string>

struct TestKeyPair {
    std::filesystem::path privatePem;  // traditional "DSA PRIVATE KEY", 1024-bit p, 160-bit q
    std::filesystem::path publicPem;   // SubjectPublicKeyInfo
    std::filesystem::path folder;
};

// Makes the pair on first use; fails the calling test when openssl cannot make it.
const TestKeyPair& TestKeys();
// A second pair, made the same way on first use: a public key that is not the test pair's own.
const TestKeyPair& OtherTestKeys();
// Loads the test pair into the record key store; true on success.
bool UseTestKeys();
// The PEM texts of the pair.
const std::string& TestPrivateKeyPem();
const std::string& TestPublicKeyPem();

// Sets TZ for the lifetime of the object and restores the former value after.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::string m_old;
    bool m_had = false;
};

// A zone with daylight saving that needs no tz database: Central European time.
inline constexpr const char* kBerlinTz = "CET-1CEST,M3.5.0,M10.5.0/3";

// The seconds of a local time in the current zone, daylight saving decided by the calendar.
int64_t LocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
// The seconds of the hour of today's date (24: the coming midnight), local time in the current zone.
int64_t TodayAt(int hour);
