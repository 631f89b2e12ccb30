#pragma once
// The manager loop's sleep between passes at rest. Pure function, any thread.
#include <algorithm>
#include <cstdint>
#include <span>

// The wait before the next pass, given how long until each timer falls due
// (ms): never shorter than the regular wait (a timer due sooner is served by
// the regular pass, as ever, and a loop that other wake-ups keep busy gets no
// extra passes); else the earliest timer, stretched to the latest timer that
// falls due within one regular wait of it, so that timers close together
// share one wake-up and none is served later than the regular wait would
// have served it.
inline uint32_t NextLoopWaitMs(std::span<const uint32_t> dueIn, uint32_t regularMs) noexcept {
  if (dueIn.empty()) return regularMs;
  const uint32_t first = *std::min_element(dueIn.begin(), dueIn.end());
  if (first <= regularMs) return regularMs;
  uint32_t wait = first;
  for (const uint32_t d : dueIn)
    if (d - first <= regularMs) wait = std::max(wait, d);
  return wait;
}
