// Signed record lines: their form, the result codes of signing and verifying, tampered and
// malformed lines, the key store, local time with daylight saving, and the openssl CLI.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/banknote_record.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

class RecordSignature : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(UseTestKeys()); }
    void TearDown() override { UseTestKeys(); }

    ScopedTimeZone m_tz{kBerlinTz};
};

CBanknoteRecord SignedRecord(const std::string& text, int64_t time)
{
    CBanknoteRecord r;
    r.m_strText = text;
    EXPECT_EQ(r.Sign([time] { return time; }), kSignOk) << text;
    return r;
}

// A record holding a stored line, as the readers of record files fill it.
int Verify(const std::string& line, CBanknoteRecord* out = nullptr)
{
    CBanknoteRecord r;
    r.m_nLength = static_cast<int32_t>(line.size());
    std::memcpy(r.m_szLine, line.data(), std::min<size_t>(line.size(), kRecordLineSize));
    const int rc = r.ParseAndVerify();
    if (out)
        *out = r;
    return rc;
}

std::string LineOf(const CBanknoteRecord& r)
{
    return std::string(r.m_szLine, r.m_nLength);
}

std::string Hex(const std::string& bytes)
{
    std::string s;
    char b[3];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

TEST_F(RecordSignature, SignWritesTheLineForm)
{
    const int64_t t = LocalTime(2026, 3, 3, 9, 5, 7);
    CBanknoteRecord r = SignedRecord("100RUB_1997_F_S,1234567", t);
    const std::string line = LineOf(r);
    const std::string data = "03.03.2026 09:05:07|100RUB_1997_F_S,1234567|";
    ASSERT_EQ(line.substr(0, data.size()), data);
    const int s = std::stoi(line.substr(44, 2), nullptr, 16);
    EXPECT_GE(s, 40);
    EXPECT_LE(s, 48);
    EXPECT_EQ(line[46], '|');
    EXPECT_EQ(r.m_nLength, 47 + 2 * s);
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 47), std::string::npos);
    EXPECT_EQ(std::string(r.m_szLine + r.m_nLength, kRecordLineSize - r.m_nLength),
              std::string(kRecordLineSize - r.m_nLength, '\0'));
    EXPECT_EQ(r.m_time, t);
    EXPECT_EQ(r.GetDate(), "03.03.2026 09:05:07");
    // The signature starts with the DER sequence tag and is kept up to its first zero byte.
    ASSERT_FALSE(r.GetSignature().empty());
    EXPECT_EQ(static_cast<unsigned char>(r.GetSignature()[0]), 0x30);
    EXPECT_EQ(line.substr(47, 2 * r.GetSignature().size()), Hex(r.GetSignature()));

    CBanknoteRecord back;
    ASSERT_EQ(Verify(line, &back), kLineValid);
    EXPECT_EQ(back.m_time, t);
    EXPECT_EQ(back.GetDate(), r.GetDate());
    EXPECT_EQ(back.GetText(), r.GetText());
    EXPECT_EQ(back.GetSignature(), r.GetSignature());
    EXPECT_EQ(back.GetDenomination(), "100");
    EXPECT_EQ(back.GetYear(), "1997");
    EXPECT_EQ(back.GetNumber(), "1234567");
    EXPECT_EQ(back.m_nSide, 'F');
    EXPECT_EQ(back.m_nOrientation, 'S');
}

TEST_F(RecordSignature, SignRefusalsLeaveTheLineUntouched)
{
    struct Case {
        const char* text;
        int64_t time;
        int expected;
    } cases[] = {
        {"", 1'000'000'000, kSignEmptyText},
        {"300RUB_1997_F_S,1234567", 1'000'000'000, kSignRefused},
        {"100RUB_1997_F_S", 1'000'000'000, kSignRefused},
        {"100RUB_1997_F_S,1234567", -5, kSignClockFailed},
    };
    for (const Case& c : cases) {
        CBanknoteRecord r;
        r.m_strText = c.text;
        std::memset(r.m_szLine, 'q', 10);
        r.m_nLength = 10;
        EXPECT_EQ(r.Sign([&] { return c.time; }), c.expected) << c.text;
        EXPECT_EQ(r.m_nLength, 10);
        if (c.expected != kSignClockFailed) {
            EXPECT_EQ(std::string(r.m_szLine, 10), std::string(10, 'q'));
        }
        EXPECT_EQ(r.m_time, -1);
    }
}

TEST_F(RecordSignature, StoredLinesGiveTheirCodes)
{
    const std::string good = LineOf(SignedRecord("1000RUB_1997_F_S,1234567", LocalTime(2026, 3, 3, 9, 5, 7)));
    const size_t textEnd = good.find('|', 20);  // 44
    const size_t sigStart = textEnd + 4;
    auto with = [&](size_t pos, const std::string& s) { return good.substr(0, pos) + s + good.substr(pos + s.size()); };
    std::string upper = good;
    for (size_t i = sigStart; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    const int s = std::stoi(good.substr(textEnd + 1, 2), nullptr, 16);
    char fewer[3];
    std::snprintf(fewer, sizeof fewer, "%02x", s - 1);
    const std::string binary("\x01\xff\x7f\x80|\x00\x10\x0d\x0a", 10);

    struct Case {
        const char* what;
        std::string line;
        int expected;
    } cases[] = {
        {"valid", good, kLineValid},
        {"upper-case digits", upper, kLineValid},
        {"extra characters after the signature", good + "zz|junk", kLineValid},
        {"empty", "", kLineEmpty},
        {"serial digit changed", with(textEnd - 1, good[textEnd - 1] == '9' ? "8" : "9"), kLineSignatureError},
        {"date changed, still a date", with(0, "04"), kLineSignatureError},
        {"date unreadable", with(0, "xx"), kLineFormatError},
        {"signature length 00", with(textEnd + 1, "00"), kLineFormatError},
        {"signature length 33 (51)", with(textEnd + 1, "33"), kLineFormatError},
        {"signature length no hex", with(textEnd + 1, "zz"), kLineFormatError},
        {"signature length one less", with(textEnd + 1, fewer), kLineSignatureError},
        {"signature digits no hex", with(sigStart + 10, "zz"), kLineSignatureError},
        {"signature truncated", good.substr(0, sigStart + 20), kLineSignatureError},
        {"third separator moved", with(textEnd + 1, "2|3"), kLineFormatError},
        {"no third separator", good.substr(0, textEnd + 3), kLineFormatError},
        {"first bar at 20", "x" + good, kLineFormatError},
        {"text refused", with(24, "RUR"), kLineFormatError},
        {"text too long", good.substr(0, 20) + std::string(80, '1') + good.substr(textEnd), kLineFormatError},
        {"no separators", std::string(150, 'A'), kLineFormatError},
        {"date only", "03.03.2026 09:05:07|", kLineFormatError},
        {"binary", binary, kLineFormatError},
        {"all bars", std::string(200, '|'), kLineFormatError},
        {"east of UTC before 1970", with(0, "01.01.1970 00:00:00"), kLineFormatError},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Verify(c.line), c.expected) << c.what << ": " << c.line;
}

TEST_F(RecordSignature, LengthsTheBufferCannotHoldAreFormatErrors)
{
    CBanknoteRecord r;
    std::memset(r.m_szLine, '7', kRecordLineSize);
    for (int length : {1000, 201, -1, -1000}) {
        r.m_nLength = length;
        EXPECT_EQ(r.ParseAndVerify(), kLineFormatError) << length;
    }
}

TEST_F(RecordSignature, DaylightSavingRoundTrip)
{
    for (int64_t t : {LocalTime(2026, 7, 15, 14, 30, 0), LocalTime(2026, 1, 15, 14, 30, 0),
                      LocalTime(2026, 3, 29, 3, 0, 0), LocalTime(2026, 10, 25, 1, 59, 59)}) {
        CBanknoteRecord back;
        ASSERT_EQ(Verify(LineOf(SignedRecord("500RUB_2010_B_R,7654321", t)), &back), kLineValid);
        EXPECT_EQ(back.m_time, t) << back.GetDate();
    }
    int64_t t = 0;
    EXPECT_EQ(ParseRecordTime("15.07.2026 14:30:00", &t), kTimeOk);
    EXPECT_EQ(t, 1784118600);  // 12:30:00 UTC, summer time
    EXPECT_EQ(ParseRecordTime("15.01.2026 14:30:00", &t), kTimeOk);
    EXPECT_EQ(t, 1768483800);  // 13:30:00 UTC
    EXPECT_EQ(ParseRecordTime("32.01.2026 00:00:00", &t), kTimeOk);
    EXPECT_EQ(t, LocalTime(2026, 2, 1, 0, 0, 0));
}

TEST_F(RecordSignature, TheRepeatedAutumnHourReadsAsItsFirstPass)
{
    // 25.10.2026 02:30 is 00:30 UTC (summer time) and again 01:30 UTC; a line holds no offset,
    // so both lines read back as the first, which keeps each inside its day.
    const int64_t firstPass = 1792888200, secondPass = firstPass + 3600;
    for (int64_t t : {firstPass, secondPass}) {
        CBanknoteRecord back;
        const std::string line = LineOf(SignedRecord("500RUB_2010_B_R,7654321", t));
        EXPECT_EQ(line.substr(0, 19), "25.10.2026 02:30:00");
        ASSERT_EQ(Verify(line, &back), kLineValid);
        EXPECT_EQ(back.m_time, firstPass);
    }
    int64_t t = 0;
    EXPECT_EQ(ParseRecordTime("25.10.2026 03:00:00", &t), kTimeOk);
    EXPECT_EQ(t, secondPass + 1800);  // past the repeated hour: winter time
    EXPECT_EQ(ParseRecordTime("29.03.2026 02:30:00", &t), kTimeOk);  // skipped by the clocks
    EXPECT_EQ(t, LocalTime(2026, 3, 29, 3, 0, 0));                  // the moment of the change
}

TEST_F(RecordSignature, TimeFunctionsGiveTheirCodes)
{
    int64_t t = 7;
    EXPECT_EQ(ParseRecordTime(nullptr, &t), kTimeNoBuffer);
    EXPECT_EQ(ParseRecordTime("01.01.2000 00:00:00", nullptr), kTimeNoBuffer);
    EXPECT_EQ(ParseRecordTime("", &t), kTimeFailed);
    EXPECT_EQ(ParseRecordTime("01.01.2000 00:00", &t), kTimeFailed);
    EXPECT_EQ(ParseRecordTime("01.01.1970 00:00:00", &t), kTimeFailed);  // 23:00 UTC the day before
    // Parts the written form cannot hold are refused before any arithmetic on them.
    for (const char* text : {"1.1.-2147483648 0:0:0", "1.1.2147483647 0:0:0", "2147483647.1.2026 0:0:0",
                             "1.-2147483648.2026 0:0:0", "1.1.2026 2147483647:0:0", "1.1.2026 0:-1:0",
                             "1.1.2026 0:0:2147483647", "1.1.10000 0:0:0", "100.1.2026 00:00:00"}) {
        t = 7;
        EXPECT_EQ(ParseRecordTime(text, &t), kTimeFailed) << text;
        EXPECT_EQ(t, 7) << text;
    }
    EXPECT_EQ(ParseRecordTime("99.99.9999 99:99:99", &t), kTimeOk);  // the largest parts roll over
    EXPECT_EQ(ParseRecordTime("0.0.2026 00:00:00", &t), kTimeOk);
    EXPECT_EQ(t, LocalTime(2025, 11, 30));

    char buffer[kRecordDateBufferSize];
    EXPECT_EQ(FormatCurrentTime(nullptr, &t), kTimeNoBuffer);
    EXPECT_EQ(FormatCurrentTime(buffer, &t, [] { return int64_t{-1}; }), kTimeFailed);
    EXPECT_EQ(FormatCurrentTime(buffer, &t, [] { return int64_t{1784118600}; }), kTimeOk);
    EXPECT_STREQ(buffer, "15.07.2026 14:30:00");
    EXPECT_EQ(t, 1784118600);
    EXPECT_EQ(FormatCurrentTime(buffer, &t), kTimeOk);  // the system clock
    EXPECT_EQ(std::strlen(buffer), 19u);
}

TEST_F(RecordSignature, KeysMissingOrMalformed)
{
    const std::string line = LineOf(SignedRecord("100RUB_1997_F_S,1234567", 1'700'000'000));
    TempDir dir;
    WriteFileBytes(dir / "garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n");
    WriteFileBytes(dir / "empty.pem", "");
    ASSERT_EQ(RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + (dir / "rsa.pem").string()
                         + "' 2>/dev/null && openssl pkey -in '" + (dir / "rsa.pem").string() + "' -pubout -out '"
                         + (dir / "rsapub.pem").string() + "' && openssl pkey -in '" + TestKeys().privatePem.string()
                         + "' -aes128 -passout pass:secret -out '" + (dir / "locked.pem").string() + "' 2>/dev/null"),
              0);

    struct Case {
        std::filesystem::path file;
        int load;
    } publicCases[] = {{dir / "missing.pem", kCryptoBufferFailed},
                       {dir / "garbage.pem", kCryptoKeyUnreadable},
                       {dir / "empty.pem", kCryptoKeyUnreadable},
                       {dir / "rsapub.pem", kCryptoKeyUnreadable},
                       {TestKeys().privatePem, kCryptoKeyUnreadable}},
      privateCases[] = {{dir / "missing.pem", kCryptoBufferFailed},
                        {dir / "garbage.pem", kCryptoKeyUnreadable},
                        {dir / "rsa.pem", kCryptoKeyUnreadable},
                        {dir / "locked.pem", kCryptoKeyUnreadable},  // refused, never prompts
                        {TestKeys().publicPem, kCryptoKeyUnreadable}};
    for (const Case& c : publicCases) {
        EXPECT_EQ(LoadRecordPublicKeyFile(c.file), c.load) << c.file;
        EXPECT_EQ(Verify(line), kLineSignatureError) << c.file;
        const unsigned char sig[2] = {0x30, 0};
        EXPECT_EQ(VerifyRecordData("x", 1, sig, 2), c.load) << c.file;
    }
    for (const Case& c : privateCases) {
        EXPECT_EQ(LoadRecordPrivateKeyFile(c.file), c.load) << c.file;
        CBanknoteRecord r;
        r.m_strText = "100RUB_1997_F_S,1234567";
        EXPECT_EQ(r.Sign(), kSignFailed) << c.file;
        EXPECT_EQ(r.m_nLength, 0);
    }
    ClearRecordSigningKeys();
    CBanknoteRecord r;
    r.m_strText = "100RUB_1997_F_S,1234567";
    EXPECT_EQ(r.Sign(), kSignFailed);
    EXPECT_EQ(Verify(line), kLineSignatureError);

    // PEM text set directly, as a store other than a file would give it.
    ASSERT_EQ(SetRecordPublicKeyPem(ReadFileBytes(TestKeys().publicPem)), kCryptoOk);
    EXPECT_EQ(Verify(line), kLineValid);
    EXPECT_EQ(SetRecordPrivateKeyPem(ReadFileBytes(TestKeys().privatePem)), kCryptoOk);
    EXPECT_EQ(r.Sign(), kSignOk);
}

TEST_F(RecordSignature, ProgramSignatureVerifiesWithOpensslCli)
{
    TempDir dir;
    const CBanknoteRecord r = SignedRecord("2000RUB_2010_B_R,123456789", 1'750'000'000);
    const std::string line = LineOf(r);
    const size_t dataLength = line.find('|', 20) + 1;
    const int s = std::stoi(line.substr(dataLength, 2), nullptr, 16);
    std::string der;
    for (int i = 0; i < s; ++i)
        der += static_cast<char>(std::stoi(line.substr(dataLength + 3 + 2 * i, 2), nullptr, 16));
    WriteFileBytes(dir / "data", line.substr(0, dataLength));
    WriteFileBytes(dir / "sig.der", der);
    const std::string verify = "openssl dgst -sha1 -verify '" + TestKeys().publicPem.string() + "' -signature '"
                               + (dir / "sig.der").string() + "' '" + (dir / "data").string() + "'";
    std::string out;
    EXPECT_EQ(RunCommand(verify, &out), 0);
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    // The same signature over data with one digit changed does not verify.
    std::string tampered = line.substr(0, dataLength);
    tampered[dataLength - 2] = tampered[dataLength - 2] == '9' ? '8' : '9';
    WriteFileBytes(dir / "data", tampered);
    EXPECT_NE(RunCommand(verify + " 2>/dev/null"), 0);
}

TEST_F(RecordSignature, OpensslCliSignatureVerifiesInTheProgram)
{
    TempDir dir;
    const std::string data = "17.12.2026 08:00:01|5000RUB_2017_F_R,7777777|";
    WriteFileBytes(dir / "data", data);
    ASSERT_EQ(RunCommand("openssl dgst -sha1 -sign '" + TestKeys().privatePem.string() + "' -out '"
                         + (dir / "sig.der").string() + "' '" + (dir / "data").string() + "'"),
              0);
    const std::string der = ReadFileBytes(dir / "sig.der");
    ASSERT_GE(der.size(), 8u);
    char length[3];
    std::snprintf(length, sizeof length, "%02x", static_cast<unsigned>(der.size()));
    const std::string line = data + length + "|" + Hex(der);
    CBanknoteRecord back;
    EXPECT_EQ(Verify(line, &back), kLineValid);
    EXPECT_EQ(back.GetNumber(), "7777777");
    EXPECT_EQ(VerifyRecordData(data.data(), data.size(), reinterpret_cast<const unsigned char*>(der.data()), der.size()),
              kCryptoOk);
}

TEST_F(RecordSignature, VerifiesFromManyThreadsAtOnce)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i)
        lines.push_back(LineOf(SignedRecord("100RUB_1997_F_S,123456" + std::to_string(i), 1'700'000'000 + i)));
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round)
                for (const std::string& line : lines)
                    failures[t] += Verify(line) != kLineValid;
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

} // namespace

// The key step of scripts/run makes the pair the record lines need: a DSA key with a 1024-bit p
// and a 160-bit q, the private key in the traditional PEM form and readable by its owner only.
TEST(RecordKeyGeneration, MakeKeysGivesTheExpectedPair)
{
    const TestKeyPair& keys = TestKeys();
    const auto perms = std::filesystem::status(keys.privatePem).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(ReadFileBytes(keys.privatePem).rfind("-----BEGIN DSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(ReadFileBytes(keys.publicPem).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

    std::string text;
    ASSERT_EQ(RunCommand("openssl pkey -in '" + keys.privatePem.string() + "' -text -noout", &text), 0);
    EXPECT_NE(text.find("Private-Key: (1024 bit)"), std::string::npos);
    // q in hex between "Q:" and "G:", without a leading sign byte: 20 bytes.
    const auto q = text.find("Q:"), g = text.find("G:");
    ASSERT_TRUE(q != std::string::npos && g != std::string::npos && q < g);
    std::string hex;
    for (char c : text.substr(q + 2, g - q - 2))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += c;
    if (hex.rfind("00", 0) == 0)
        hex.erase(0, 2);
    EXPECT_EQ(hex.size(), 40u);

    // Running it again keeps the pair.
    const std::string before = ReadFileBytes(keys.privatePem);
    ASSERT_EQ(RunCommand("'" LEDGERBOX_SOURCE_DIR "/scripts/make-keys' '" + keys.folder.string() + "' >/dev/null 2>&1"), 0);
    EXPECT_EQ(ReadFileBytes(keys.privatePem), before);
}
