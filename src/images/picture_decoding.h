#pragma once
// Turns the bytes of an encoded picture held in memory into a QImage: JPEG through libjpeg,
// which must decode without a single warning, everything else through Qt's decoders.
#include <QImage>
#include <cstddef>

#include "link/basic_device.h"

// Decodes a JPEG picture. One-component pictures become Format_Grayscale8 (rows padded to
// 4 bytes, top row first), others Format_RGB32. On success the image is replaced; on any
// error or warning the result is false, nothing is printed, and the image is untouched.
// A picture of more than 4096 x 4096 pixels (by its header) is refused before anything is
// allocated for it.
bool DecodeJpegFromMemory(QImage* image, const BYTE* data, std::size_t size);

// Decodes any picture format Qt knows; 8-bit indexed pictures stay 8-bit with their colours.
// The image is emptied first, so it is null whenever the result is false.
bool LoadImageFromMemory(QImage* image, const void* data, std::size_t size);
