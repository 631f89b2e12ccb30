#pragma once
// A thread-safe log of the events a worker fires, for the socket tests: each
// handler adds one entry (its name and its texts); the test thread waits for
// the entries it expects.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "waits.h"

struct TEventEntry {
  std::string Name;
  std::u16string Text;
  std::u16string Extra;
  int32_t Code = 0;
  std::chrono::steady_clock::time_point At;
};

class TEventLog {
 public:
  void Add(std::string name, std::u16string text = {}, std::u16string extra = {}, int32_t code = 0);
  // Waits until an entry whose name is one of names exists (counting from
  // entry `from`), or ms passed; returns its index or -1.
  int WaitAny(const std::vector<std::string>& names, int ms = kEventWaitMs, size_t from = 0);
  // Waits until n entries named `name` exist; false on time-out.
  bool WaitCount(const std::string& name, size_t n, int ms = kEventWaitMs);
  std::vector<TEventEntry> Entries();
  void Clear();
  size_t Count(const std::string& name);
  // Every entry as one line of text, for failure messages.
  std::string Dump();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<TEventEntry> entries_;
};

// UTF-8 of a UTF-16 text, for messages and comparisons.
std::string U8(const std::u16string& s);
