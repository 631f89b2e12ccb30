#pragma once
// The built-in service sounds: complete GSM 06.10 WAV files (8000 Hz mono,
// 65-byte blocks, a fact chunk) held in constant data, played when a sound
// kind has no usable file. Made by audio/sounds/make.sh.
#include <cstddef>
#include <cstdint>

struct TBuiltinSound {
  const uint8_t* Data;
  size_t Size;
};

inline constexpr int BUILTIN_SHORT = 0;   // 0.24 s
inline constexpr int BUILTIN_MEDIUM = 1;  // 0.40 s
inline constexpr int BUILTIN_LONG = 2;    // 1.20 s

extern const TBuiltinSound BuiltinSounds[3];
