/*
 * Threads that fire events append entries under one mutex, and the test thread sleeps on a
 * condition variable until the entries it wants are there. Entries keep their index until the log
 * is cleared, so the index from one wait can start the next. Readers get copies, never references
 * into the shared vector.
 */
#include "events.h"

#include <algorithm>

#include "base/utf8.h"

void TEventLog::Add(std::string name, std::u16string text, std::u16string extra, int32_t code) {
  {
    std::lock_guard<std::mutex> g(lock_);
    entries_.push_back({std::move(name), std::move(text), std::move(extra), code, std::chrono::steady_clock::now()});
  }
  // Notified after the lock is released, so a woken waiter need not block on this thread.
  changed_.notify_all();
}

// Passing the last returned index plus one as from skips events already handled: after index 4,
// from 5 waits for a later one.
int TEventLog::WaitAny(const std::vector<std::string>& names, int ms, size_t from) {
  std::unique_lock<std::mutex> g(lock_);
  int found = -1;
  changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
    for (size_t i = from; i < entries_.size(); ++i)
      if (std::find(names.begin(), names.end(), entries_[i].Name) != names.end()) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

bool TEventLog::WaitCount(const std::string& name, size_t n, int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [&](const TEventEntry& e) { return e.Name == name; })) >= n;
  });
}

std::vector<TEventEntry> TEventLog::Entries() {
  std::lock_guard<std::mutex> g(lock_);
  return entries_;
}

void TEventLog::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
}

size_t TEventLog::Count(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const TEventEntry& e) { return e.Name == name; }));
}

std::string TEventLog::Dump() {
  std::lock_guard<std::mutex> g(lock_);
  std::string s;
  for (const auto& e : entries_)
    s += e.Name + "(" + std::to_string(e.Code) + ", " + U8(e.Text) + ", " + U8(e.Extra) + ")\n";
  return s;
}

std::string U8(const std::u16string& s) { return EncodeUtf8(s); }
