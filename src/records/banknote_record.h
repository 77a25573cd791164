#pragma once
// One banknote as the scanner reported it: its text, the five fields parsed from it and, once
// signed, the registration time, the signature and the record line of the record file.
//
// A record line: "dd.mm.yyyy hh:mm:ss|<text>|<S as %02x>|<S signature bytes as %02x>", no line
// end. The signed data are the date, '|', the text and '|'.
//
// Threads: a record is a plain value. ParseAndVerify may run on worker threads, each on its
// own record (it reads g_settings' two delimiters and the shared read-only public key;
// nothing may change g_settings meanwhile).
#include <cstdint>
#include <string>
#include <string_view>

#include "records/record_signature.h"

// Results of CBanknoteRecord::Sign.
enum RecordSignResult : int {
    kSignOk = 0,
    kSignClockFailed = 1,  // reading, converting or formatting the clock failed
    kSignRefused = 2,      // the text is refused, or the signature is longer than 50 bytes
    kSignFailed = 3,       // SignRecordData failed (no usable private key, for instance)
    kSignEmptyText = 4,    // the text is empty
};

// Results of CBanknoteRecord::ParseAndVerify.
enum RecordVerifyResult : int {
    kLineValid = 0,
    kLineFormatError = 2,     // the line or its date is malformed, or its text is refused
    kLineSignatureError = 3,  // the signature does not verify (or no public key is usable)
    kLineEmpty = 4,           // no line (length 0)
};

// Whether a text is the scanner's banknote form with the default delimiters, as a whole: 3 or 4
// digits, "RUB_", 4 digits, '_', 'F' or 'B', '_', 'S' or 'R', then an optional comma and an
// optional number of 7 to 9 digits (the steps after this test require both).
bool IsBanknoteForm(std::string_view text);

constexpr int kRecordLineSize = 200;      // bytes of CBanknoteRecord::m_szLine
constexpr int kMaxSignatureBytes = 50;    // longest signature a line may carry
constexpr int kMaxRecordTextLength = 79;  // longest text field ParseAndVerify looks at

class CBanknoteRecord {
public:
    CBanknoteRecord();
    CBanknoteRecord(const CBanknoteRecord&) = default;
    CBanknoteRecord& operator=(const CBanknoteRecord&) = default;
    ~CBanknoteRecord() = default;

    // Back to the empty record: length 0, time -1, empty texts, zero line, 'F', 'S'.
    void Reset();

    std::string GetDate() const { return m_strDate; }
    std::string GetText() const { return m_strText; }
    std::string GetSignature() const { return m_strSignature; }
    std::string GetNumber() const { return m_strNumber; }
    std::string GetDenomination() const { return m_strDenomination; }
    std::string GetYear() const { return m_strYear; }

    // Tests m_strText against the scanner's banknote form with the delimiters of g_settings and
    // fills denomination, year, side, orientation and number; true when accepted.
    bool ParseText();

    // Stamps the record with the clock's local time and signs "date|text|" into m_szLine.
    // Returns a RecordSignResult.
    int Sign();
    int Sign(const RecordClock& clock);

    // Reads m_nLength bytes of m_szLine (filled by the caller, the bytes after it zero), fills
    // every other field and verifies the signature. Returns a RecordVerifyResult.
    int ParseAndVerify();
    // The same without the signature check: kLineValid when every field is well-formed.
    int Parse();

    int32_t m_nLength;            // characters of the line in m_szLine; 0: no line
    int64_t m_time;               // registration time, seconds since 1970 UTC; -1: none
    std::string m_strDate;        // registration time as local text, 19 characters
    std::string m_strText;        // the scanner's text, without its terminator
    std::string m_strSignature;   // the signature bytes up to the first zero byte
    std::string m_strDenomination;
    std::string m_strNumber;
    std::string m_strYear;
    int32_t m_nSide;              // 'F' front or 'B' back
    int32_t m_nOrientation;       // 'S' straight or 'R' rotated
    char m_szLine[kRecordLineSize];

private:
    // Fills every field from the line and decodes the signature; a RecordVerifyResult, with
    // kLineValid meaning well-formed.
    int ParseFields(unsigned char (&signature)[kMaxSignatureBytes], size_t* signatureLength, size_t* signedLength);
};
