#pragma once
// The clock and the cryptography of record lines: the local registration time as text and
// back, and the DSA signature over the SHA-1 digest of a line's signed data.
//
// The signing key pair is configuration. It is parsed once (LoadRecordSigningKeys or the
// SetRecord...KeyPem functions) and kept in a process-wide key store; signing and verifying
// never read PEM text again. Key material is never logged or shown.
//
// Threads: every function here is thread-safe. The key store hands each call a shared,
// read-only reference to the parsed key, so many threads may verify (or sign) at once, and
// replacing a key while others verify is safe (they finish with the key they started with).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

// Results of SignRecordData and VerifyRecordData, and of loading a key.
enum RecordCryptoResult : int {
    kCryptoOk = 0,
    kCryptoBufferFailed = 1,   // the key text could not be obtained (memory buffer, unreadable file)
    kCryptoKeyUnreadable = 2,  // no usable DSA key: none loaded, or the PEM text is not one
    kCryptoSignFailed = 3,     // signing failed / the signature does not verify
    kCryptoDigestFailed = 4,   // the SHA-1 digest failed
};

// Results of FormatCurrentTime and ParseRecordTime.
enum RecordTimeResult : int {
    kTimeOk = 0,
    kTimeFailed = 1,    // clock, conversion or format failure; a text that gives no time or a time before 1970
    kTimeNoBuffer = 4,  // no text or no output
};

// Seconds since 1970-01-01 00:00 UTC. Tests pass their own clock; the default reads the system clock.
using RecordClock = std::function<int64_t()>;
int64_t SystemRecordClock();

// Length of the date text of a record line ("03.03.2026 09:05:07") and of its buffer.
constexpr int kRecordDateLength = 19;
constexpr int kRecordDateBufferSize = 20;

// Reads the clock once and writes its local time (daylight saving as the zone gives it) with
// "%d.%m.%Y %H:%M:%S" into buffer (kRecordDateBufferSize bytes) and the seconds into *time.
int FormatCurrentTime(char* buffer, int64_t* time, const RecordClock& clock = SystemRecordClock);

// Reads "%d.%m.%Y %H:%M:%S" back as local time into *time by the program's one rule
// (local_time.h): the calendar decides daylight saving, so a summer line reads back the moment
// it was written; in the repeated autumn hour the earlier reading is taken. Parts must be
// 0 to 99 (the year 0 to 9999); a text outside that, or a time before 1970, gives kTimeFailed.
int ParseRecordTime(const char* text, int64_t* time);

// Signs the SHA-1 digest of data with the kept private key; writes the DER (r, s) signature
// into signature (capacity bytes) and its length into *signatureLength.
int SignRecordData(const void* data, size_t length, unsigned char* signature, size_t capacity,
                   unsigned int* signatureLength);

// Verifies a DER signature over the SHA-1 digest of data with the kept public key: 0 when it
// is valid, kCryptoSignFailed for a wrong signature, or the key-store code when no public key
// is usable.
int VerifyRecordData(const void* data, size_t length, const unsigned char* signature, size_t signatureLength);

// Key store. Each function parses its key at once and returns kCryptoOk, kCryptoBufferFailed
// (file missing or unreadable) or kCryptoKeyUnreadable (not a DSA key with 1024-bit p and
// 160-bit q).
// On failure the previous key is dropped, so a bad key never silently leaves an old one in use;
// signing (or verifying) then returns that failure's code.
// The private key: a DSA private key in PEM (traditional "DSA PRIVATE KEY" or PKCS#8).
// The public key: a DSA SubjectPublicKeyInfo in PEM ("PUBLIC KEY").
int SetRecordPrivateKeyPem(const std::string& pem);
int SetRecordPublicKeyPem(const std::string& pem);
int LoadRecordPrivateKeyFile(const std::filesystem::path& path);
int LoadRecordPublicKeyFile(const std::filesystem::path& path);
// Loads both files; returns the first failure (both are attempted either way).
int LoadRecordSigningKeys(const std::filesystem::path& privatePemPath, const std::filesystem::path& publicPemPath);
// Forgets both keys (signing and verifying then give kCryptoKeyUnreadable).
void ClearRecordSigningKeys();
// kCryptoOk while the private (or public) key is kept, else the code its last load gave.
int GetRecordKeyState(bool isPrivate);

// The only key size the record lines are signed with: 1024-bit p, 160-bit q.
inline constexpr int kRecordKeyPBits = 1024;
inline constexpr int kRecordKeyQBits = 160;

// The file names of the key pair in the layout's configuration folders (see README).
inline constexpr const char* kRecordPrivateKeyFileName = "ledgerbox-private.pem";
inline constexpr const char* kRecordPublicKeyFileName = "ledgerbox-public.pem";
