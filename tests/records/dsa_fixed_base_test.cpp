// The verification tables against OpenSSL's own DSA verification, and their place in the key store.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "records/dsa_fixed_base.h"
#include "records/record_signature.h"
#include "support/test_keys.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Lets a unique_ptr release the key through OpenSSL, also when an ASSERT leaves the test early.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr ReadPublicKey(const std::string& pem)
{
    // The BIO reads straight from the string's memory without copying it, so it is freed before
    // the string can go away. A text that does not parse gives a null key, which the caller has to
    // check.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    PkeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
    BIO_free_all(bio);
    return key;
}

BIGNUM* Param(const EVP_PKEY* key, const char* name)
{
    // Starting from null makes OpenSSL allocate the number, so the caller owns it and must release
    // it with BN_free.
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    return value;
}

bool OpensslVerifies(EVP_PKEY* key, const Bytes& digest, const Bytes& sig)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Comparing with 1 turns both a wrong signature and a malformed one, which OpenSSL may report
    // with a negative value, into a plain refusal. No hash is set on the context, so the digest is
    // used as given.
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1
        && EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes Encode(const BIGNUM* r, const BIGNUM* s)
{
    DSA_SIG* sig = DSA_SIG_new();
    // DSA_SIG_set0 takes ownership of the numbers it gets. Duplicates are handed over so that the
    // caller's r and s survive DSA_SIG_free.
    DSA_SIG_set0(sig, BN_dup(r), BN_dup(s));
    unsigned char* der = nullptr;
    const int n = i2d_DSA_SIG(sig, &der);
    // A failed encoding returns a value below one; the std::max then makes an empty signature
    // instead of an invalid range.
    Bytes out(der, der + std::max(n, 0));
    OPENSSL_free(der);
    DSA_SIG_free(sig);
    return out;
}

// Damaged and re-built forms of a valid signature: every byte with a bit flipped, cut short,
// with a byte more, r or s out of range or negative, an INTEGER with a needless leading zero.
std::vector<Bytes> Variants(const Bytes& sig, const BIGNUM* q, std::mt19937& rng)
{
    // The untouched signature comes first, so the comparison also covers one that must be
    // accepted.
    std::vector<Bytes> out{sig};
    for (size_t i = 0; i < sig.size(); ++i) {
        Bytes b = sig;
        b[i] ^= static_cast<unsigned char>(1u << (rng() % 8));
        out.push_back(b);
    }
    out.emplace_back(sig.begin(), sig.end() - 1);
    out.push_back(sig);
    out.back().push_back(0);

    // d2i_DSA_SIG moves the pointer it is given, hence a separate one. The r and s fetched below
    // still belong to the parsed signature: they are not freed on their own and it must outlive
    // their use.
    const unsigned char* p = sig.data();
    DSA_SIG* parsed = d2i_DSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(parsed, &r, &s);
    BIGNUM* zero = BN_new();
    BN_zero(zero);
    // Valid r and s lie from 1 to q - 1, so 0, q, q + 1 and a negative number are all outside.
    BIGNUM* qPlus = BN_dup(q);
    BN_add_word(qPlus, 1);
    BIGNUM* negative = BN_dup(r);
    BN_set_negative(negative, 1);
    // Each bad value replaces r once and s once, which makes eight variants, each with the other
    // half left good.
    for (const BIGNUM* bad : {static_cast<const BIGNUM*>(zero), q, static_cast<const BIGNUM*>(qPlus),
                              static_cast<const BIGNUM*>(negative)}) {
        out.push_back(Encode(bad, s));
        out.push_back(Encode(r, bad));
    }
    // Swapped halves are well formed and in range, so the refusal has to come from the arithmetic
    // and not from a range check.
    out.push_back(Encode(s, r));
    // r with a leading zero byte its encoding does not need: 30 L 02 lr r... -> 30 L+1 02 lr+1 00 r...
    if (sig.size() > 4 && sig[1] < 0x7f && sig[3] < 0x7f) {
        // For example 30 2C 02 14 r... becomes 30 2D 02 15 00 r...: both lengths grow by one. The
        // limit of 0x7f in the condition keeps each length in its one-byte form after the
        // addition.
        Bytes b{sig[0], static_cast<unsigned char>(sig[1] + 1), sig[2], static_cast<unsigned char>(sig[3] + 1), 0};
        b.insert(b.end(), sig.begin() + 4, sig.end());
        out.push_back(b);
    }
    BN_free(zero);
    BN_free(qPlus);
    BN_free(negative);
    DSA_SIG_free(parsed);
    return out;
}

TEST(DsaFixedBase, GivesOpensslsAnswerForValidAndDamagedSignatures)
{
    ASSERT_TRUE(UseTestKeys());
    PkeyPtr key = ReadPublicKey(TestPublicKeyPem());
    ASSERT_TRUE(key);
    const auto tables = DsaFixedBaseVerifier::Create(key.get());
    ASSERT_TRUE(tables);
    BIGNUM* q = Param(key.get(), OSSL_PKEY_PARAM_FFC_Q);
    // A fixed seed makes the damaged bits repeatable for the same signatures.
    std::mt19937 rng(18);
    for (int i = 0; i < 24; ++i) {
        const std::string data = "18.03.2026 10:" + std::to_string(10 + i) + ":00|1000RUB_2010_F_S,12345" + std::to_string(10 + i) + "|";
        Bytes sig(80);
        unsigned int length = 0;
        ASSERT_EQ(SignRecordData(data.data(), data.size(), sig.data(), sig.size(), &length), kCryptoOk);
        // The DER length varies from signature to signature, so the buffer is cut to what was
        // written; spare bytes would count as trailing data.
        sig.resize(length);
        Bytes digest(SHA_DIGEST_LENGTH);
        SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
        // One flipped bit gives a digest the signature was not made for, so even the undamaged
        // signature is also tried against a wrong digest.
        Bytes otherDigest = digest;
        otherDigest[rng() % otherDigest.size()] ^= 0x10;

        // Checked by itself first, because the comparison below would also hold if both sides
        // refused everything.
        EXPECT_TRUE(tables->Verify(digest.data(), digest.size(), sig.data(), sig.size())) << i;
        for (const Bytes& variant : Variants(sig, q, rng)) {
            for (const Bytes* d : {&digest, &otherDigest})
                EXPECT_EQ(tables->Verify(d->data(), d->size(), variant.data(), variant.size()),
                          OpensslVerifies(key.get(), *d, variant))
                    << "signature " << i << ", variant of " << variant.size() << " bytes";
        }
    }
    BN_free(q);
}

// The public key of the test pair with another public value (y = g): a key that refuses the
// pair's signatures, with the same group.
std::string OtherPublicKeyPem(const EVP_PKEY* key)
{
    BIGNUM* p = Param(key, OSSL_PKEY_PARAM_FFC_P);
    BIGNUM* q = Param(key, OSSL_PKEY_PARAM_FFC_Q);
    BIGNUM* g = Param(key, OSSL_PKEY_PARAM_FFC_G);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    // With y = g the matching private value is 1, so this is a well-formed key of the group and
    // loads like a real one.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, g);
    // The builder keeps references to the pushed numbers until this call, so p, q and g are
    // released only at the end.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* other = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &other, EVP_PKEY_PUBLIC_KEY, params);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, other);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    // The text lies inside the BIO's own memory and is copied out before the BIO is freed.
    std::string pem(text, static_cast<size_t>(std::max(n, 0L)));
    BIO_free_all(bio);
    EVP_PKEY_free(other);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(q);
    BN_free(g);
    return pem;
}

TEST(DsaFixedBase, PreparedTablesServeOnlyTheKeyTheyWereBuiltFor)
{
    ASSERT_TRUE(UseTestKeys());
    const std::string data = "18.03.2026 10:00:00|1000RUB_2010_F_S,1234567|";
    unsigned char sig[80];
    unsigned int length = 0;
    ASSERT_EQ(SignRecordData(data.data(), data.size(), sig, sizeof sig, &length), kCryptoOk);
    PkeyPtr key = ReadPublicKey(TestPublicKeyPem());
    const std::string other = OtherPublicKeyPem(key.get());

    PrepareRecordVerification();
    EXPECT_EQ(VerifyRecordData(data.data(), data.size(), sig, length), kCryptoOk);
    // The key changes while tables for the old one exist. The next check must already refuse the
    // signature, before new tables are prepared; an answer from the old tables would be kCryptoOk.
    ASSERT_EQ(SetRecordPublicKeyPem(other), kCryptoOk);
    EXPECT_EQ(VerifyRecordData(data.data(), data.size(), sig, length), kCryptoSignFailed);
    PrepareRecordVerification();
    EXPECT_EQ(VerifyRecordData(data.data(), data.size(), sig, length), kCryptoSignFailed);
    ClearRecordSigningKeys();
    // Without a key the answer is a different code, so a caller can tell a missing key from a bad
    // signature.
    EXPECT_EQ(VerifyRecordData(data.data(), data.size(), sig, length), kCryptoKeyUnreadable);
    ASSERT_TRUE(UseTestKeys());
    // This test has not prepared tables again since the keys came back: verification must not
    // depend on that call.
    EXPECT_EQ(VerifyRecordData(data.data(), data.size(), sig, length), kCryptoOk);
}

} // namespace
