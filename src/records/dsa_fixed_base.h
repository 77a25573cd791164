#pragma once
// DSA signature verification for one public key with precomputed powers of its two fixed
// bases, the group generator g and the public value y. A verification computes
// g^u1 * y^u2 mod p; with the powers g^(d * 2^(w*i)) and y^(d * 2^(w*i)) kept for every
// window i and digit d, that is one multiplication per window of each exponent and no
// squaring, several times cheaper than OpenSSL's general exponentiation. The answer is the
// one OpenSSL gives: the same DER decoding (canonical form required), the same range checks
// on r and s, the same digest truncation, the same comparison.
//
// Threads: Verify is const and may run on many threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>

class DsaFixedBaseVerifier {
public:
    // The tables for a DSA public key; nullptr when the key is none this serves (no DSA
    // public key, parameters OpenSSL would refuse): OpenSSL verifies for such keys.
    static std::unique_ptr<DsaFixedBaseVerifier> Create(const EVP_PKEY* key);
    ~DsaFixedBaseVerifier();

    DsaFixedBaseVerifier(const DsaFixedBaseVerifier&) = delete;
    DsaFixedBaseVerifier& operator=(const DsaFixedBaseVerifier&) = delete;

    // Whether the DER signature is valid for the digest.
    bool Verify(const unsigned char* digest, size_t digestLength, const unsigned char* der, size_t derLength) const;

private:
    DsaFixedBaseVerifier() = default;
    bool Build(const BIGNUM* base, std::vector<BIGNUM*>* table, BN_CTX* ctx);
    bool MultiplyWindows(const std::vector<BIGNUM*>& table, const BIGNUM* exponent, BIGNUM* acc, BN_CTX* ctx) const;

    BIGNUM* m_p = nullptr;
    BIGNUM* m_q = nullptr;
    BN_MONT_CTX* m_mont = nullptr;
    BIGNUM* m_montOne = nullptr; // 1 in Montgomery form
    std::array<uint64_t, 4> m_qLimbs{}; // q as 64-bit limbs, least significant first
    int m_qBits = 0;
    int m_windows = 0;           // windows of the exponents, each kWindowBits wide
    std::vector<BIGNUM*> m_g;    // [window * kDigits + digit - 1], Montgomery form
    std::vector<BIGNUM*> m_y;
};
