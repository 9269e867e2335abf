#pragma once
// The console's colour values, 0x00BBGGRR (red in the low byte), as the
// settings store keeps them, and Qt's colours.

#include <cstdint>

#include <QColor>

inline uint32_t ToColorRef(const QColor &Color) {
  return static_cast<uint32_t>(Color.red()) | static_cast<uint32_t>(Color.green()) << 8 |
         static_cast<uint32_t>(Color.blue()) << 16;
}

inline QColor FromColorRef(uint32_t Value) {
  return QColor(static_cast<int>(Value & 0xFF), static_cast<int>((Value >> 8) & 0xFF),
                static_cast<int>((Value >> 16) & 0xFF));
}

// #RRGGBB, as colours are written for people, to 0x00BBGGRR.
constexpr uint32_t RgbToColorRef(uint32_t Value) {
  return ((Value >> 16) & 0xFF) | (Value & 0xFF00) | ((Value & 0xFF) << 16);
}
