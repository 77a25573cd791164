#include "records/dsa_fixed_base.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>

namespace {

constexpr int kWindowBits = 8;
constexpr int kDigits = (1 << kWindowBits) - 1; // non-zero digits of a window
constexpr int kMaxModulusBits = 10000;          // OpenSSL's limit for DSA moduli
constexpr int kMaxExponentBytes = 32;           // q has at most 256 bits

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct SigFree {
    void operator()(DSA_SIG* s) const { DSA_SIG_free(s); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Numbers below 2^256 as four 64-bit limbs, least significant first: the inverse mod q of a
// signature's s, which OpenSSL's general BN_mod_inverse makes a sizeable part of a verification.
using Limbs = std::array<uint64_t, 4>;

bool IsZero(const Limbs& a)
{
    return (a[0] | a[1] | a[2] | a[3]) == 0;
}

bool IsOne(const Limbs& a)
{
    return a[0] == 1 && (a[1] | a[2] | a[3]) == 0;
}

bool Less(const Limbs& a, const Limbs& b)
{
    for (int i = 3; i >= 0; --i) {
        if (a[i] != b[i])
            return a[i] < b[i];
    }
    return false;
}

// a -= b (a >= b).
void Subtract(Limbs& a, const Limbs& b)
{
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t d = a[i] - b[i];
        const uint64_t borrowOut = (a[i] < b[i]) | (d < borrow);
        a[i] = d - borrow;
        borrow = borrowOut;
    }
}

// a += b; returns the carry out of the top limb.
uint64_t Add(Limbs& a, const Limbs& b)
{
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t sum = a[i] + b[i];
        const uint64_t carryOut = (sum < a[i]) | (sum + carry < sum);
        a[i] = sum + carry;
        carry = carryOut;
    }
    return carry;
}

// a = a / 2 mod q, for a < q and q odd.
void HalveMod(Limbs& a, const Limbs& q)
{
    const uint64_t carry = (a[0] & 1) ? Add(a, q) : 0;
    for (int i = 0; i < 3; ++i)
        a[i] = (a[i] >> 1) | (a[i + 1] << 63);
    a[3] = (a[3] >> 1) | (carry << 63);
}

// a = a - b mod q, for a, b < q.
void SubtractMod(Limbs& a, const Limbs& b, const Limbs& q)
{
    if (Less(a, b)) {
        Limbs t = q;
        Subtract(t, b);
        Add(a, t); // a + (q - b) < q: no carry
    } else {
        Subtract(a, b);
    }
}

// The inverse of s mod q (q odd, 0 < s < q) by the binary extended Euclidean algorithm; false
// when there is none.
bool InverseMod(const Limbs& s, const Limbs& q, Limbs* inverse)
{
    Limbs u = s, v = q, x1{1, 0, 0, 0}, x2{0, 0, 0, 0};
    while (!IsOne(u) && !IsOne(v)) {
        if (IsZero(u) || IsZero(v))
            return false; // a common factor
        while ((u[0] & 1) == 0) {
            for (int i = 0; i < 3; ++i)
                u[i] = (u[i] >> 1) | (u[i + 1] << 63);
            u[3] >>= 1;
            HalveMod(x1, q);
        }
        while ((v[0] & 1) == 0) {
            for (int i = 0; i < 3; ++i)
                v[i] = (v[i] >> 1) | (v[i + 1] << 63);
            v[3] >>= 1;
            HalveMod(x2, q);
        }
        if (!Less(u, v)) {
            Subtract(u, v);
            SubtractMod(x1, x2, q);
        } else {
            Subtract(v, u);
            SubtractMod(x2, x1, q);
        }
    }
    *inverse = IsOne(u) ? x1 : x2;
    return true;
}

bool ToLimbs(const BIGNUM* a, Limbs* out)
{
    unsigned char bytes[32];
    if (BN_bn2lebinpad(a, bytes, sizeof bytes) != static_cast<int>(sizeof bytes))
        return false;
    for (int i = 0; i < 4; ++i) {
        uint64_t limb = 0;
        for (int b = 7; b >= 0; --b)
            limb = (limb << 8) | bytes[8 * i + b];
        (*out)[i] = limb;
    }
    return true;
}

bool FromLimbs(const Limbs& a, BIGNUM* out)
{
    unsigned char bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = static_cast<unsigned char>(a[i / 8] >> (8 * (i % 8)));
    return BN_lebin2bn(bytes, sizeof bytes, out) != nullptr;
}

BnPtr GetParam(const EVP_PKEY* key, const char* name)
{
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return BnPtr(value);
}

} // namespace

std::unique_ptr<DsaFixedBaseVerifier> DsaFixedBaseVerifier::Create(const EVP_PKEY* key)
{
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_DSA)
        return nullptr;
    BnPtr p = GetParam(key, OSSL_PKEY_PARAM_FFC_P), q = GetParam(key, OSSL_PKEY_PARAM_FFC_Q),
          g = GetParam(key, OSSL_PKEY_PARAM_FFC_G), y = GetParam(key, OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !q || !g || !y)
        return nullptr;
    const int qBits = BN_num_bits(q.get());
    // What OpenSSL refuses, or handles in ways the tables do not follow, stays with OpenSSL.
    if ((qBits != 160 && qBits != 224 && qBits != 256) || BN_num_bits(p.get()) > kMaxModulusBits || !BN_is_odd(p.get())
        || !BN_is_odd(q.get())
        || BN_is_negative(g.get()) || BN_is_negative(y.get()) || BN_ucmp(g.get(), p.get()) >= 0
        || BN_ucmp(y.get(), p.get()) >= 0 || BN_is_zero(g.get()) || BN_is_zero(y.get()))
        return nullptr;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    std::unique_ptr<DsaFixedBaseVerifier> v(new DsaFixedBaseVerifier);
    v->m_qBits = qBits;
    if (!ToLimbs(q.get(), &v->m_qLimbs))
        return nullptr;
    v->m_windows = (qBits + kWindowBits - 1) / kWindowBits;
    v->m_p = p.release();
    v->m_q = q.release();
    v->m_mont = BN_MONT_CTX_new();
    v->m_montOne = BN_new();
    if (!ctx || !v->m_mont || !v->m_montOne || !BN_MONT_CTX_set(v->m_mont, v->m_p, ctx.get())
        || !BN_to_montgomery(v->m_montOne, BN_value_one(), v->m_mont, ctx.get()) || !v->Build(g.get(), &v->m_g, ctx.get())
        || !v->Build(y.get(), &v->m_y, ctx.get())) {
        ERR_clear_error();
        return nullptr;
    }
    return v;
}

DsaFixedBaseVerifier::~DsaFixedBaseVerifier()
{
    for (BIGNUM* b : m_g)
        BN_free(b);
    for (BIGNUM* b : m_y)
        BN_free(b);
    BN_free(m_montOne);
    BN_MONT_CTX_free(m_mont);
    BN_free(m_q);
    BN_free(m_p);
}

// table[i * kDigits + d - 1] = base^(d * 2^(kWindowBits * i)), in Montgomery form.
bool DsaFixedBaseVerifier::Build(const BIGNUM* base, std::vector<BIGNUM*>* table, BN_CTX* ctx)
{
    BnPtr power(BN_new());
    if (!power || !BN_to_montgomery(power.get(), base, m_mont, ctx))
        return false;
    table->reserve(static_cast<size_t>(m_windows) * kDigits);
    for (int i = 0; i < m_windows; ++i) {
        for (int d = 1; d <= kDigits; ++d) {
            BIGNUM* entry = d == 1 ? BN_dup(power.get()) : BN_new();
            if (!entry)
                return false;
            table->push_back(entry);
            if (d > 1 && !BN_mod_mul_montgomery(entry, table->at(table->size() - 2), power.get(), m_mont, ctx))
                return false;
        }
        // The next window's power: base^(2^(kWindowBits * (i + 1))) = the last entry times the power.
        if (!BN_mod_mul_montgomery(power.get(), table->back(), power.get(), m_mont, ctx))
            return false;
    }
    return true;
}

// acc *= the table's entries for the windows of the exponent (0 <= exponent < q).
bool DsaFixedBaseVerifier::MultiplyWindows(const std::vector<BIGNUM*>& table, const BIGNUM* exponent, BIGNUM* acc,
                                           BN_CTX* ctx) const
{
    unsigned char bytes[kMaxExponentBytes + 1] = {}; // little-endian, one spare byte for the last window
    if (BN_bn2lebinpad(exponent, bytes, kMaxExponentBytes) != kMaxExponentBytes)
        return false;
    for (int i = 0; i < m_windows; ++i) {
        const int bit = i * kWindowBits;
        const unsigned pair = bytes[bit / 8] | (unsigned(bytes[bit / 8 + 1]) << 8);
        const unsigned digit = (pair >> (bit % 8)) & kDigits;
        if (digit && !BN_mod_mul_montgomery(acc, acc, table[size_t(i) * kDigits + digit - 1], m_mont, ctx))
            return false;
    }
    return true;
}

bool DsaFixedBaseVerifier::Verify(const unsigned char* digest, size_t digestLength, const unsigned char* der,
                                  size_t derLength) const
{
    if (!digest || !der || derLength > 0x7fffffff)
        return false;
    // The signature must be the DER encoding of (r, s) and nothing else.
    const unsigned char* cursor = der;
    std::unique_ptr<DSA_SIG, SigFree> sig(d2i_DSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!sig) {
        ERR_clear_error();
        return false;
    }
    unsigned char* encoded = nullptr;
    const int encodedLength = i2d_DSA_SIG(sig.get(), &encoded);
    const bool canonical = encodedLength == static_cast<int>(derLength) && std::memcmp(encoded, der, derLength) == 0;
    OPENSSL_free(encoded);
    if (!canonical)
        return false;

    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    DSA_SIG_get0(sig.get(), &r, &s);
    if (BN_is_zero(r) || BN_is_negative(r) || BN_ucmp(r, m_q) >= 0 || BN_is_zero(s) || BN_is_negative(s)
        || BN_ucmp(s, m_q) >= 0)
        return false;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx)
        return false;
    BN_CTX_start(ctx.get());
    BIGNUM* w = BN_CTX_get(ctx.get());
    BIGNUM* u1 = BN_CTX_get(ctx.get());
    BIGNUM* u2 = BN_CTX_get(ctx.get());
    BIGNUM* acc = BN_CTX_get(ctx.get());
    // Digests longer than q keep their leftmost bytes of q's size, as OpenSSL does.
    const size_t used = std::min(digestLength, static_cast<size_t>(m_qBits / 8));
    Limbs sLimbs{}, wLimbs{};
    const bool inverted = ToLimbs(s, &sLimbs) && InverseMod(sLimbs, m_qLimbs, &wLimbs);
    const bool ok = acc && inverted && FromLimbs(wLimbs, w) && BN_bin2bn(digest, static_cast<int>(used), u1)
        && BN_mod_mul(u1, u1, w, m_q, ctx.get()) && BN_mod_mul(u2, r, w, m_q, ctx.get()) && BN_copy(acc, m_montOne)
        && MultiplyWindows(m_g, u1, acc, ctx.get()) && MultiplyWindows(m_y, u2, acc, ctx.get())
        && BN_from_montgomery(acc, acc, m_mont, ctx.get()) && BN_nnmod(acc, acc, m_q, ctx.get());
    const bool valid = ok && BN_cmp(acc, r) == 0;
    BN_CTX_end(ctx.get());
    if (!ok)
        ERR_clear_error();
    return valid;
}
