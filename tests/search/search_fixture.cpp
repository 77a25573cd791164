#include "search_fixture.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "records/banknote_record.h"
#include "records/record_signature.h"
#include "support/temp_dir.h"

namespace {

struct KeyPair {
    std::string privatePem, publicPem;
};

const KeyPair& Keys()
{
    static const KeyPair keys = [] {
        TempDir dir;
        const std::string d = dir.path().string();
        const std::string cmd = "cd '" + d + "' && "
            "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
            "-pkeyopt dsa_paramgen_q_bits:160 -out params.pem 2>/dev/null && "
            "openssl genpkey -paramfile params.pem -out key8.pem 2>/dev/null && "
            "openssl pkey -in key8.pem -traditional -out private.pem 2>/dev/null && "
            "openssl pkey -in private.pem -pubout -out public.pem 2>/dev/null";
        if (RunCommand(cmd) != 0)
            throw std::runtime_error("openssl could not make the test keys");
        return KeyPair{ReadFileBytes(dir / "private.pem"), ReadFileBytes(dir / "public.pem")};
    }();
    return keys;
}

} // namespace

const std::string& TestPrivateKeyPem()
{
    return Keys().privatePem;
}

const std::string& TestPublicKeyPem()
{
    return Keys().publicPem;
}

void InstallTestKeys()
{
    SetRecordPrivateKeyPem(TestPrivateKeyPem());
    SetRecordPublicKeyPem(TestPublicKeyPem());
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
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string SignedLine(const std::string& text, int64_t time)
{
    CBanknoteRecord record;
    record.m_strText = text;
    if (record.Sign([time] { return time; }) != kSignOk)
        throw std::runtime_error("cannot sign " + text);
    return std::string(record.m_szLine, static_cast<size_t>(record.m_nLength));
}

std::string BanknoteText(const std::string& denomination, const std::string& number)
{
    return denomination + "RUB_2010_F_S," + number;
}

void WriteRecordFile(const std::filesystem::path& path, const std::vector<std::string>& lines)
{
    std::string bytes;
    for (const auto& line : lines)
        bytes += line + "\r\n";
    WriteFileBytes(path, bytes);
}
