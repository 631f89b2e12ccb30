#pragma once
// The millisecond tick: a 32-bit count of the monotonic clock that every
// time-out of the program is measured with. It wraps after about 49.7 days,
// so ticks are only ever compared through their wrap-safe difference.
#include <cstdint>

// The current tick (monotonic clock, seconds * 1000 + ms, truncated to 32 bits).
uint32_t GetTickMs() noexcept;

// tick + ms, wrapping.
constexpr uint32_t TickAdd(uint32_t tick, uint32_t ms) noexcept { return tick + ms; }
// tick - ms, wrapping; used to back-date a tick.
constexpr uint32_t TickSub(uint32_t tick, uint32_t ms) noexcept { return tick - ms; }
// Milliseconds from older to newer, correct across one wrap.
constexpr uint32_t TickDiff(uint32_t older, uint32_t newer) noexcept { return newer - older; }
// Milliseconds left of limitMs counted from start, at now; zero or negative
// once the time is spent.
constexpr int64_t TickRemaining(uint32_t start, uint32_t now, int32_t limitMs) noexcept {
  return static_cast<int64_t>(limitMs) - static_cast<int64_t>(TickDiff(start, now));
}
