#pragma once
// How long a test waits for an event that must come: an idle machine
// brings it at once, a loaded two-core machine running sanitized builds can
// take minutes, and every wait ends as soon as its event has come.
#include <chrono>
#include <thread>

constexpr int kEventWaitMs = 120000;

// Polls until pred holds or ms passed; true when it holds. For states that
// have no event to wait on (a getter, a file, a queue's length).
template <typename TPred>
bool PollUntil(TPred pred, int ms = kEventWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
