#pragma once
// The scanner's model code as the user sees it, and its device number.
#include <cstdint>
#include <string>

#include "link/basic_device.h"

// A known model: its name (nameOnly) or "kind \"name\""; any other code:
// "Неизвестная модель (code)". UTF-8.
std::string GetDeviceModelName(BYTE modelCode, bool nameOnly);

// The device number of a scanner that has none.
inline constexpr std::uint32_t kNoDeviceNumber = 0xFFFFFFFF;

// "-" for a scanner without a number (0xFFFFFFFF), else the decimal number.
std::string FormatDeviceNumber(std::uint32_t number);
