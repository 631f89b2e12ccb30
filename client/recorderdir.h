#pragma once
// The [Recorder] Direction keyword: which voice is recorded. Pure functions,
// safe on any thread.
#include <cstdint>
#include <string_view>

inline constexpr uint8_t RECORDER_DIRECTION_BOTH = 0;
inline constexpr uint8_t RECORDER_DIRECTION_SERVER = 1;
inline constexpr uint8_t RECORDER_DIRECTION_RADIO = 2;

// Upper-cased (not trimmed), abbreviations of one letter or more: "SERVER" 1,
// "BOTH" 0, "RADIO" 2. False, direction unchanged, when nothing matches.
bool TryParseRecorderDirection(std::u16string_view text, uint8_t& direction);
// The same; BOTH when nothing matches.
uint8_t ParseRecorderDirection(std::u16string_view text);
