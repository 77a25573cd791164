#include "records/record_signature.h"

#include "records/local_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

// The parsed keys and, for a key that is missing, the code its load gave.
struct KeyStore {
    std::mutex mutex;
    KeyPtr privateKey;
    KeyPtr publicKey;
    int privateError = kCryptoKeyUnreadable;
    int publicError = kCryptoKeyUnreadable;
};

KeyStore& Store()
{
    static KeyStore store;
    return store;
}

// A key protected by a pass phrase is refused at once rather than prompting on a terminal.
int NoPassphrase(char*, int, int, void*)
{
    return -1;
}

// The record line's signatures are made with a 1024-bit p and a 160-bit q; a key of another
// size would sign lines that the archives' readers do not expect.
bool HasRecordKeySize(const EVP_PKEY* pkey)
{
    BIGNUM* q = nullptr;
    const bool ok = EVP_PKEY_get_bits(pkey) == kRecordKeyPBits
        && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_FFC_Q, &q) == 1 && BN_num_bits(q) == kRecordKeyQBits;
    BN_free(q);
    return ok;
}

// Parses a DSA key from PEM text; the text is passed with its length, so no terminator is needed.
int ParseKey(const std::string& pem, bool isPrivate, KeyPtr* key)
{
    key->reset();
    if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return kCryptoKeyUnreadable;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return kCryptoBufferFailed;
    EVP_PKEY* pkey = isPrivate ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr)
                               : PEM_read_bio_PUBKEY(bio, nullptr, NoPassphrase, nullptr);
    BIO_free_all(bio);
    if (!pkey) {
        ERR_clear_error();
        return kCryptoKeyUnreadable;
    }
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_DSA || !HasRecordKeySize(pkey)) {
        EVP_PKEY_free(pkey);
        return kCryptoKeyUnreadable;
    }
    key->reset(pkey, EVP_PKEY_free);
    return kCryptoOk;
}

int SetKey(const std::string& pem, bool isPrivate)
{
    KeyPtr key;
    int rc = ParseKey(pem, isPrivate, &key);
    KeyStore& s = Store();
    std::lock_guard lock(s.mutex);
    (isPrivate ? s.privateKey : s.publicKey) = key;
    (isPrivate ? s.privateError : s.publicError) = rc;
    return rc;
}

int LoadKeyFile(const std::filesystem::path& path, bool isPrivate)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    if (!in || in.bad()) {
        KeyStore& s = Store();
        std::lock_guard lock(s.mutex);
        (isPrivate ? s.privateKey : s.publicKey).reset();
        (isPrivate ? s.privateError : s.publicError) = kCryptoBufferFailed;
        return kCryptoBufferFailed;
    }
    return SetKey(text.str(), isPrivate);
}

// A shared reference to the kept key, or the code to give when there is none.
KeyPtr GetKey(bool isPrivate, int* error)
{
    KeyStore& s = Store();
    std::lock_guard lock(s.mutex);
    *error = isPrivate ? s.privateError : s.publicError;
    return isPrivate ? s.privateKey : s.publicKey;
}

bool Sha1(const void* data, size_t length, unsigned char digest[20])
{
    // Fetched once: an implicit fetch on every line costs a lookup under the library's lock.
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    unsigned int n = 0;
    return sha1 && EVP_Digest(data, length, digest, &n, sha1, nullptr) == 1 && n == 20;
}

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Each thread's verification context on the public key it was made for, kept from line to
// line: making and initialising one costs about a sixth of a verification.
struct Verifier {
    KeyPtr key;
    CtxPtr ctx;
};
thread_local Verifier t_verifier;

} // namespace

int64_t SystemRecordClock()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int FormatCurrentTime(char* buffer, int64_t* time, const RecordClock& clock)
{
    if (!buffer)
        return kTimeNoBuffer;
    const int64_t now = clock ? clock() : SystemRecordClock();
    if (now < 0)
        return kTimeFailed;
    std::tm local{};
    if (!SecondsToLocalTime(now, &local))
        return kTimeFailed;
    if (std::strftime(buffer, kRecordDateBufferSize, "%d.%m.%Y %H:%M:%S", &local) == 0)
        return kTimeFailed;
    if (time)
        *time = now;
    return kTimeOk;
}

int ParseRecordTime(const char* text, int64_t* time)
{
    if (!text || !time)
        return kTimeNoBuffer;
    int day, month, year, hour, minute, second;
    if (std::sscanf(text, "%d.%d.%d %d:%d:%d", &day, &month, &year, &hour, &minute, &second) < 6)
        return kTimeFailed;
    // Only what the written form can hold (two digits a part, four for the year) is a time;
    // within that, parts beyond their range roll over as the calendar does (day 32).
    const auto within = [](int value, int last) { return value >= 0 && value <= last; };
    if (!within(day, 99) || !within(month, 99) || !within(year, 9999) || !within(hour, 99)
        || !within(minute, 99) || !within(second, 99))
        return kTimeFailed;
    int64_t t = 0;
    if (!LocalTimeToSeconds(year, month, day, hour, minute, second, &t))
        return kTimeFailed;
    *time = t;
    return t < 0 ? kTimeFailed : kTimeOk;
}

namespace {

// The kept key (private or public) and the SHA-1 digest of data: kCryptoOk, or the code of
// what failed first.
int KeyAndDigest(bool isPrivate, const void* data, size_t length, KeyPtr* key, unsigned char (&digest)[20])
{
    int error = kCryptoOk;
    *key = GetKey(isPrivate, &error);
    if (!*key)
        return error;
    return Sha1(data, length, digest) ? kCryptoOk : kCryptoDigestFailed;
}

} // namespace

int SignRecordData(const void* data, size_t length, unsigned char* signature, size_t capacity,
                   unsigned int* signatureLength)
{
    KeyPtr key;
    unsigned char digest[20];
    if (const int error = KeyAndDigest(true, data, length, &key, digest))
        return error;
    CtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t n = capacity;
    if (!ctx || !signature || EVP_PKEY_sign_init(ctx.get()) != 1
        || EVP_PKEY_sign(ctx.get(), signature, &n, digest, sizeof digest) != 1) {
        ERR_clear_error();
        return kCryptoSignFailed;
    }
    if (signatureLength)
        *signatureLength = static_cast<unsigned int>(n);
    return kCryptoOk;
}

int VerifyRecordData(const void* data, size_t length, const unsigned char* signature, size_t signatureLength)
{
    KeyPtr key;
    unsigned char digest[20];
    if (const int error = KeyAndDigest(false, data, length, &key, digest))
        return error;
    Verifier& v = t_verifier;
    if (v.key != key || !v.ctx) {
        v.key.reset();
        v.ctx.reset(EVP_PKEY_CTX_new(key.get(), nullptr));
        if (!v.ctx || EVP_PKEY_verify_init(v.ctx.get()) != 1) {
            v.ctx.reset();
            ERR_clear_error();
            return kCryptoSignFailed;
        }
        v.key = key;
    }
    if (!signature || EVP_PKEY_verify(v.ctx.get(), signature, signatureLength, digest, sizeof digest) != 1) {
        // A wrong signature is an everyday result here; leave no error behind for it.
        ERR_clear_error();
        return kCryptoSignFailed;
    }
    return kCryptoOk;
}

int SetRecordPrivateKeyPem(const std::string& pem)
{
    return SetKey(pem, true);
}

int SetRecordPublicKeyPem(const std::string& pem)
{
    return SetKey(pem, false);
}

int LoadRecordPrivateKeyFile(const std::filesystem::path& path)
{
    return LoadKeyFile(path, true);
}

int LoadRecordPublicKeyFile(const std::filesystem::path& path)
{
    return LoadKeyFile(path, false);
}

int LoadRecordSigningKeys(const std::filesystem::path& privatePemPath, const std::filesystem::path& publicPemPath)
{
    const int a = LoadRecordPrivateKeyFile(privatePemPath);
    const int b = LoadRecordPublicKeyFile(publicPemPath);
    return a != kCryptoOk ? a : b;
}

int GetRecordKeyState(bool isPrivate)
{
    int error = kCryptoOk;
    return GetKey(isPrivate, &error) ? kCryptoOk : error;
}

void ClearRecordSigningKeys()
{
    KeyStore& s = Store();
    std::lock_guard lock(s.mutex);
    s.privateKey.reset();
    s.publicKey.reset();
    s.privateError = kCryptoKeyUnreadable;
    s.publicError = kCryptoKeyUnreadable;
}
