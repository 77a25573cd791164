/*
 * Makes a throwaway DSA key pair with the openssl command line, and pins the time zone and local
 * clock values that tests depend on. The pair is made on first request; later requests, loading
 * included, share its folder and outcome.
 */
#include "test_keys.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "records/record_signature.h"
#include "support/temp_dir.h"

namespace {

struct KeyFolder {
    TempDir dir;
    TestKeyPair keys;
    bool ok = false;
};

KeyFolder& Keys()
{
    // Made once and removed with the other statics at exit.
    static KeyFolder folder;
    // This initialiser runs once, so a failed openssl run is remembered in ok and not tried again.
    static const bool made = [] {
        KeyFolder* f = &folder;
        const std::string d = f->dir.path().string();
        const std::string cmd =
            "cd '" + d + "' && "
            "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
            "-pkeyopt dsa_paramgen_q_bits:160 -out params.pem 2>/dev/null && "
            "openssl genpkey -paramfile params.pem -out key8.pem 2>/dev/null && "
            "openssl pkey -in key8.pem -traditional -out private.pem 2>/dev/null && "
            "openssl pkey -in private.pem -pubout -out public.pem 2>/dev/null";
        f->ok = RunCommand(cmd) == 0;
        f->keys = {f->dir / "private.pem", f->dir / "public.pem", f->dir.path()};
        return f->ok;
    }();
    (void)made;
    return folder;
}

} // namespace

const TestKeyPair& TestKeys()
{
    KeyFolder& f = Keys();
    // EXPECT lets the caller go on and still receive the paths, since ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(f.ok) << "openssl could not make the test key pair";
    return f.keys;
}

bool UseTestKeys()
{
    const TestKeyPair& k = TestKeys();
    return LoadRecordSigningKeys(k.privatePem, k.publicPem) == kCryptoOk;
}

ScopedTimeZone::ScopedTimeZone(const char* tz)
{
    if (const char* old = std::getenv("TZ")) {
        // Copied, because setenv may change the storage getenv points into.
        m_old = old;
        m_had = true;
    }
    setenv("TZ", tz, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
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
    // -1 leaves it to mktime to work out whether daylight saving applies in the current TZ.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}
