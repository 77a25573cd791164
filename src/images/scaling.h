#pragma once
// Resampling of 32-bit pixels (blue, green, red in bits 0-23; bits 24-31 ignored on input and
// 0 on output) in fixed-point arithmetic with 8 fractional bits. Both routines are fixed bit
// for bit: every destination pixel is written, and the same input always gives the same
// output. No widgets, no display.
#include <cstdint>

using DWORD = std::uint32_t;

// Enlarging: bilinear interpolation between the four nearest source pixels.
void ScaleBilinear(DWORD* dst, unsigned dstW, unsigned dstH, const DWORD* src, unsigned srcW,
                   unsigned srcH);

// Reducing (and equal widths): the area average over each destination pixel's source window.
// A source of one pixel in either direction has steps of 0 and gives a black result.
void ScaleBoxFilter(DWORD* dst, unsigned dstW, unsigned dstH, const DWORD* src, unsigned srcW,
                    unsigned srcH);
