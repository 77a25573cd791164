/*
 * Provides signing keys and a controlled time zone to tests. Each key pair lives in a
 * function-local static that runs the key script once and reads both PEM files into memory; the
 * accessors check its result on every call. The time helpers go by the process-wide TZ, so a
 * ScopedTimeZone must be alive while they run if a test needs a certain zone.
 */
#include "support/test_keys.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "records/record_signature.h"
#include "support/temp_dir.h"

namespace {

// A pair made by scripts/make-keys in a folder of its own; kept as a static, it is made on
// first use and removed with the other statics at exit.
struct KeyFolder {
    KeyFolder()
    {
        // The outcome is only stored here; the accessors report it, so every test that asks for
        // the keys fails, not just the one that triggered their making.
        ok = RunCommand("'" LEDGERBOX_SOURCE_DIR "/scripts/make-keys' '" + dir.path().string() + "' >/dev/null 2>&1") == 0;
        keys = {dir / "ledgerbox-private.pem", dir / "ledgerbox-public.pem", dir.path()};
        privatePem = ReadFileBytes(keys.privatePem);
        publicPem = ReadFileBytes(keys.publicPem);
    }
    // Declared first, so the folder exists before the constructor body runs the script in it.
    TempDir dir;
    TestKeyPair keys;
    std::string privatePem, publicPem;
    bool ok = false;
};

KeyFolder& Keys()
{
    static KeyFolder folder;
    return folder;
}

} // namespace

const TestKeyPair& TestKeys()
{
    KeyFolder& f = Keys();
    EXPECT_TRUE(f.ok) << "openssl could not make the test key pair";
    return f.keys;
}

const TestKeyPair& OtherTestKeys()
{
    static KeyFolder other;
    EXPECT_TRUE(other.ok) << "openssl could not make the second key pair";
    return other.keys;
}

const std::string& TestPrivateKeyPem()
{
    // Called for its check alone: without it a failed key script would show up only as an empty
    // text.
    TestKeys();
    return Keys().privatePem;
}

const std::string& TestPublicKeyPem()
{
    TestKeys();
    return Keys().publicPem;
}

bool UseTestKeys()
{
    const TestKeyPair& k = TestKeys();
    return LoadRecordSigningKeys(k.privatePem, k.publicPem) == kCryptoOk;
}

ScopedTimeZone::ScopedTimeZone(const char* tz)
{
    if (const char* old = std::getenv("TZ")) {
        // Copied because the setenv below may invalidate the pointer getenv returned.
        m_old = old;
        m_had = true;
    }
    setenv("TZ", tz, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    // An unset TZ and an empty one mean different zones, so the flag decides between them.
    if (m_had)
        setenv("TZ", m_old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

int64_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out daylight saving for the date. It also normalizes
    // fields, so hour 24 becomes 00:00 of the next day.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

int64_t TodayAt(int hour)
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return LocalTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, hour);
}
