#pragma once
// Some drawing code (Qt's text rendering here) returns with the upper halves of the AVX
// registers still in use. Until that state is cleared, the SSE code of our own pixel loops
// runs about three times slower on current x86 processors, so those loops clear it first.

inline void ClearUpperVectorState()
{
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool hasAvx = __builtin_cpu_supports("avx");
    if (hasAvx)
        asm volatile("vzeroupper"); // leaves the lower 128 bits of every register as they are
#endif
}
