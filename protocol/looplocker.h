#pragma once
// TZOLCLILoopLocker: keeps two clients that both answer private messages
// automatically from answering each other for ever. It remembers each
// (sender, text) pair it allowed an answer for and refuses a further answer
// to the same pair within the protection time; a pair no longer armed is
// forgotten after the detection time.
//
// Used by the protocol thread only; no lock. Ticks are the wrap-safe
// millisecond tick.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

struct TSection_Message;

class TZOLCLILoopLocker {
 public:
  // The two times from LoopProtectionTime and LoopDetectionTime (seconds).
  explicit TZOLCLILoopLocker(const TSection_Message& settings);
  TZOLCLILoopLocker(const TZOLCLILoopLocker&) = delete;
  TZOLCLILoopLocker& operator=(const TZOLCLILoopLocker&) = delete;

  // True when an automatic answer to this sender and text (its first 200
  // bytes count) is allowed now.
  bool Check(std::u16string_view senderId, std::string_view rawText, uint32_t now);
  // Disarms pairs whose protection time has passed and forgets pairs left
  // disarmed for the detection time. The protocol calls it every 10 s.
  void Sweep(uint32_t now);

  size_t Count() const noexcept { return entries_.size(); }

 private:
  struct TEntry {
    bool Armed = false;
    uint32_t Tick = 0;
  };
  static std::string MakeKey(std::u16string_view senderId, std::string_view rawText);

  int32_t detectionTimeMs_;
  int32_t protectionTimeMs_;
  std::map<std::string, TEntry> entries_;
};
