#pragma once
// Automatic gain control: brings each block of audio towards a target level
// with a gain that is limited and changed gradually from block to block.
// The caller owns one TAgcState per direction and runs it on one thread;
// nothing here blocks or allocates.
#include <cstdint>

#include "client/normalise.h"  // TAgcSettings: the AGC settings of one direction

// Option bits of the mode word.
inline constexpr int32_t AGC_NO_LIMIT = 0x10;      // the gain may exceed the maximum
inline constexpr int32_t AGC_QUIET_DECAY = 0x80;   // decay after 64 quiet blocks
inline constexpr int32_t AGC_NEVER_DECAY = 0x100;  // keep following the target slowly
inline constexpr int32_t AGC_FIXED_STEPS = 0x200;  // steps of 1/16, 1/32, 1/128
inline constexpr int32_t AGC_FAST_DECAY = 0x400;   // decay by 0.975 per block

struct TAgcState {
  float Gain = 1.0f;          // gain at the end of the last block
  float Target = 0.0f;        // 327.67 x Level
  float MaxGain = 1.0f;       // as a factor
  float PrevLevel = 1.0f;     // effective level of the last block that set the gain
  float TimeConst = 1.0f;     // in blocks
  float Decay = 0.0f;         // 1 - 1 / TimeConst
  int32_t Mode = 0;           // mode word with the measure limited to 7
  int32_t QuietBlocks = 0;    // blocks since the level last rose
};

// One block: 16-bit samples or floats of the 16-bit range on either side;
// output may be the input.
struct TAgcBlock {
  const void* Input = nullptr;
  void* Output = nullptr;
  int32_t Count = 0;
  uint8_t InputIsFloat = 0;
  uint8_t OutputIsFloat = 0;
};

// Clamps the settings and starts the state at unity gain.
void AgcInit(TAgcState& state, const TAgcSettings& params) noexcept;
// Levels one block. A quiet block (level below 8) is passed through at unity
// gain and leaves the state alone. Throws "Unknown AGC mode" for a measure
// above 7 (impossible after AgcInit).
void AgcProcess(const TAgcBlock& block, TAgcState& state);
// dB -> factor.
float DbToFactor(float db) noexcept;
