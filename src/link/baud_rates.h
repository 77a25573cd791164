#pragma once
// The link speeds the scanner and the port agree on, chosen by a speed index.

constexpr int kBaudRateCount = 10;
constexpr int kDefaultSpeedIndex = 2; // 9600 baud

// 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600 baud.
extern const int g_baudRates[kBaudRateCount];

// The rate of a speed index; an index outside 0..9 means 9600 baud (index 2).
int BaudRateAt(int speedIndex);
