/*
 * Turns a scanned banknote text into a signed line of the record file and reads such a line back
 * into the same fields. Both ways pass through ParseText, which tests the whole text with
 * IsBanknoteForm and then cuts it at the delimiters of g_settings, so signing and reading accept
 * the same texts. Sign writes date, text and signature into m_szLine in that order. ParseFields
 * finds them again by the same offsets, and ParseAndVerify then checks the signature over the
 * leading bytes.
 */
#include "records/banknote_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/settings.h"
#include "records/denomination.h"

namespace {

constexpr std::string_view kDigits = "0123456789";

// Whether the n characters of text from `from` are all digits.
bool AreDigits(std::string_view text, size_t from, size_t n)
{
    // The size test comes first: substr throws when from lies past the end, and a cut-off piece
    // would pass with fewer than n digits.
    return from + n <= text.size() && text.substr(from, n).find_first_not_of(kDigits) == std::string_view::npos;
}

// The bytes up to the first zero byte, as the record keeps its signature.
std::string UpToFirstZero(const unsigned char* bytes, size_t count)
{
    // The signature is binary and may hold a zero byte anywhere, so the string can be shorter than
    // the signature: 30 45 00 7f gives two bytes. Without a zero byte all count bytes are kept.
    const unsigned char* end = std::find(bytes, bytes + count, 0);
    return std::string(reinterpret_cast<const char*>(bytes), end - bytes);
}

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool IsBanknoteForm(std::string_view text)
{
    // For an all-digit text the search returns npos, which min turns into the length, so the
    // substr below starts at the text's end at the latest and cannot throw.
    size_t i = std::min(text.find_first_not_of(kDigits), text.size());
    if (i < 3 || i > 4 || text.substr(i, 4) != "RUB_" || !AreDigits(text, i + 4, 4))
        return false;
    // Now i stands on the '_' after the year: in "1000RUB_1997_F_S,123456789" it moves from 4 to
    // 12, and the four characters tested next are "_F_S".
    i += 8;
    if (text.size() < i + 4 || text[i] != '_' || (text[i + 1] != 'F' && text[i + 1] != 'B') || text[i + 2] != '_'
        || (text[i + 3] != 'S' && text[i + 3] != 'R'))
        return false;
    std::string_view rest = text.substr(i + 4);
    if (!rest.empty() && rest.front() == ',')
        rest.remove_prefix(1);
    return rest.empty() || (rest.size() >= 7 && rest.size() <= 9 && AreDigits(rest, 0, rest.size()));
}

CBanknoteRecord::CBanknoteRecord()
{
    Reset();
}

void CBanknoteRecord::Reset()
{
    m_nLength = 0;
    m_time = -1;
    m_strDate.clear();
    m_strText.clear();
    m_strSignature.clear();
    m_strDenomination.clear();
    m_strNumber.clear();
    m_strYear.clear();
    m_nSide = 'F';
    m_nOrientation = 'S';
    std::memset(m_szLine, 0, sizeof m_szLine);
}

bool CBanknoteRecord::ParseText()
{
    const std::string& text = m_strText;
    if (text.empty())
        return false;

    // Cleared before the form test, so a non-empty text that is refused does not keep the fields
    // of an earlier one. A later refusal can leave some new fields filled; only the result tells
    // whether they count.
    m_strDenomination.clear();
    m_strYear.clear();
    m_strNumber.clear();
    m_nSide = 'F';
    m_nOrientation = 'S';

    if (!IsBanknoteForm(text))
        return false;

    const std::string& p = g_settings.ParYearDelimiter;
    const std::string& y = g_settings.YearNumberDelimiter;
    const size_t n = text.size();
    constexpr size_t npos = std::string::npos;

    // Every delimiter counts as one character wide: the fields start one past each find.
    const size_t e = text.find(p, 0);
    if (e == npos)
        return false;
    // The three characters before the first delimiter are the currency. With '_' as delimiter,
    // "1000RUB_1997_F_S,123456789" gives e = 7 and the first 4 characters as denomination.
    m_strDenomination = e >= 3 ? text.substr(0, e - 3) : std::string();
    if (m_strDenomination.size() < 3 || m_strDenomination.size() > 4)
        return false;
    if (e + 1 >= n)
        return false;

    const size_t f = text.find(p, e + 1);
    if (f == npos)
        return false;
    m_strYear = text.substr(e + 1, 4);
    if (m_strYear.size() != 4)
        return false;

    if (f + 1 > n)
        return false;
    const size_t g = text.find(p, f + 1);
    // In the same example f is 12 and g is 14, so the side is character 13; a wider gap means more
    // than one character between the delimiters.
    if (g == npos || g - f > 2)
        return false;
    const char side = text[f + 1];
    if (side != 'F' && side != 'B')
        return false;
    m_nSide = side;

    const size_t h = g + 1 > n ? npos : text.find(y, g + 1);
    if (h != npos && h - g > 2)
        return false;
    const char orientation = g + 1 < n ? text[g + 1] : '\0';
    if (orientation != 'S' && orientation != 'R')
        return false;
    m_nOrientation = orientation;
    if (h == npos)
        return false;

    m_strNumber = text.substr(std::min(h + 1, n));
    int index = 0;
    if (!GetDenominationIndex(m_strDenomination, &index))
        return false;
    // The form allows 7 to 9 digits, but only the length that belongs to this denomination is
    // accepted.
    return static_cast<int>(m_strNumber.size()) == GetSerialNumberLength(index);
}

int CBanknoteRecord::Sign()
{
    return Sign(SystemRecordClock);
}

int CBanknoteRecord::Sign(const RecordClock& clock)
{
    if (m_strText.empty())
        return kSignEmptyText;
    // Tested before the clock is read, so a refused text leaves the record's time, date and line
    // as they were.
    if (!ParseText())
        return kSignRefused;

    std::memset(m_szLine, 0, sizeof m_szLine);
    char date[kRecordDateBufferSize] = {};
    int64_t now = -1;
    if (int rc = FormatCurrentTime(date, &now, clock); rc != kTimeOk)
        return rc;
    m_time = now;
    m_strDate.assign(date, strnlen(date, kRecordDateLength));

    // ParseText admits at most 26 characters of text, so the line always fits.
    const int dataLength = std::snprintf(m_szLine, sizeof m_szLine, "%s%c%s%c", m_strDate.c_str(), '|',
                                         m_strText.c_str(), '|');
    if (dataLength <= 0 || dataLength >= kRecordLineSize)
        return kSignRefused;

    unsigned char signature[1000] = {};
    unsigned int s = 0;
    // Both bars are part of the signed data: a 19-character date and a 26-character text give 19 +
    // 1 + 26 + 1 = 47 bytes, the count ParseFields gets as k + 21.
    if (SignRecordData(m_szLine, static_cast<size_t>(dataLength), signature, sizeof signature, &s) != kCryptoOk)
        return kSignFailed;
    // ParseFields reads back no more than this. It also bounds the line: 47 bytes, 3 for the
    // length field and 100 hex digits make 150 of the 200.
    if (s > kMaxSignatureBytes)
        return kSignRefused;

    int pos = dataLength;
    pos += std::snprintf(m_szLine + pos, sizeof m_szLine - pos, "%02x|", s);
    for (unsigned int i = 0; i < s; ++i)
        pos += std::snprintf(m_szLine + pos, sizeof m_szLine - pos, "%02x", signature[i]);
    m_nLength = pos;
    m_strSignature = UpToFirstZero(signature, s);
    return kSignOk;
}

int CBanknoteRecord::Parse()
{
    unsigned char signature[kMaxSignatureBytes];
    size_t signatureLength = 0;
    size_t signedLength = 0;
    return ParseFields(signature, &signatureLength, &signedLength);
}

int CBanknoteRecord::ParseAndVerify()
{
    unsigned char signature[kMaxSignatureBytes];
    size_t signatureLength = 0;
    size_t signedLength = 0;
    if (const int status = ParseFields(signature, &signatureLength, &signedLength); status != kLineValid)
        return status;
    if (VerifyRecordData(m_szLine, signedLength, signature, signatureLength) != kCryptoOk)
        return kLineSignatureError;
    return kLineValid;
}

int CBanknoteRecord::ParseFields(unsigned char (&signature)[kMaxSignatureBytes], size_t* signatureLength,
                                 size_t* signedLength)
{
    const int length = m_nLength;
    if (length == 0)
        return kLineEmpty;
    // A length the line buffer cannot hold is no line at all.
    if (length < 0 || length > kRecordLineSize)
        return kLineFormatError;

    const char* line = m_szLine;
    const char* end = line + length;
    auto findBar = [&](int from) -> int {
        // Keeps the byte count passed to memchr from going negative; bars beyond the length are
        // not seen.
        if (from >= length)
            return -1;
        const char* p = static_cast<const char*>(std::memchr(line + from, '|', end - (line + from)));
        return p ? static_cast<int>(p - line) : -1;
    };

    const int first = findBar(0);
    if (first < 0 || first > kRecordDateLength)
        return kLineFormatError;

    const std::string date(line, std::min(length, kRecordDateLength));
    int64_t time = -1;
    if (ParseRecordTime(date.c_str(), &time) != kTimeOk)
        return kLineFormatError;
    m_time = time;
    m_strDate = date;

    constexpr int textStart = kRecordDateLength + 1;
    const int second = findBar(textStart);
    if (second < 0 || length == textStart)
        return kLineFormatError;
    // The text's length, on which all later offsets depend. With k = 26 the second bar is at 46,
    // the length digits at 47 and 48, the third bar at 49, and the signature starts at 50.
    const int k = second - textStart;
    if (k > kMaxRecordTextLength)
        return kLineFormatError;
    m_strText.assign(line + textStart, k);
    if (!ParseText())
        return kLineFormatError;

    if (findBar(k + 21) != k + 23)
        return kLineFormatError;

    const char lengthDigits[3] = {line[k + 21], line[k + 22], '\0'};
    unsigned long s = 0;
    if (std::sscanf(lengthDigits, "%lx", &s) != 1)
        s = 0;
    if (s == 0 || s > kMaxSignatureBytes)
        return kLineFormatError;

    // The digits are read from a terminated copy of all 200 bytes, as they may lie past the
    // length; the text is at most 26 characters, so they always lie inside the buffer.
    char copy[kRecordLineSize + 1];
    std::memcpy(copy, line, kRecordLineSize);
    copy[kRecordLineSize] = '\0';
    std::memset(signature, 0, sizeof signature);
    for (unsigned long i = 0; i < s; ++i) {
        const char* digits = copy + k + 24 + 2 * i;
        const int high = HexDigitValue(digits[0]);
        const int low = high >= 0 ? HexDigitValue(digits[1]) : -1;
        // A pair that is not two hex digits is not refused here: sscanf takes what it can, so "7x"
        // gives 7, and a missing pair counts as 0. Judging the bytes is left to the signature
        // check in ParseAndVerify.
        unsigned char byte = 0;
        if (low >= 0) // two hex digits, the usual case, read without sscanf's cost
            byte = static_cast<unsigned char>(high * 16 + low);
        else if (std::sscanf(digits, "%2hhx", &byte) != 1)
            byte = 0;
        signature[i] = byte;
    }
    m_strSignature = UpToFirstZero(signature, s);
    *signatureLength = s;
    *signedLength = static_cast<size_t>(k + 21);
    return kLineValid;
}
