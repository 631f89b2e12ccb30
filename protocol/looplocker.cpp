/*
 * Moves each sender and text pair through three states: absent, armed and disarmed. Check arms a
 * pair, Sweep disarms it and later erases it, so the map shrinks only while Sweep is called.
 */
#include "protocol/looplocker.h"

#include "client/config.h"
#include "net/tick.h"
#include "protocol/message.h"

TZOLCLILoopLocker::TZOLCLILoopLocker(const TSection_Message& settings)
    : detectionTimeMs_(settings.LoopDetectionTime * 1000),
      protectionTimeMs_(settings.LoopProtectionTime * 1000) {}

std::string TZOLCLILoopLocker::MakeKey(std::u16string_view senderId, std::string_view rawText) {
  // The sender's code units low byte first, a separator byte 3, the text.
  std::string key;
  key.reserve(senderId.size() * 2 + 1 + kMessageRawTextMax);
  for (char16_t c : senderId) {
    key += static_cast<char>(c & 0xFF);
    key += static_cast<char>(c >> 8);
  }
  key += '\x03';
  key.append(rawText.substr(0, kMessageRawTextMax));
  return key;
}

bool TZOLCLILoopLocker::Check(std::u16string_view senderId, std::string_view rawText, uint32_t now) {
  TEntry& e = entries_[MakeKey(senderId, rawText)];
  if (!e.Armed) {
    e.Armed = true;
    e.Tick = now;
    return true;
  }
  // A refusal leaves Tick alone, so the time runs from the last allowed answer: with 30 s, a call
  // 29999 ms later is refused and one 30000 ms later is allowed.
  if (TickDiff(e.Tick, now) >= static_cast<uint32_t>(protectionTimeMs_)) {
    e.Tick = now;
    return true;
  }
  return false;
}

void TZOLCLILoopLocker::Sweep(uint32_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    TEntry& e = it->second;
    const uint32_t age = TickDiff(e.Tick, now);
    if (e.Armed) {
      if (age >= static_cast<uint32_t>(protectionTimeMs_)) {
        // The tick restarts here, so the detection time counts from the disarming, not from the
        // last answer.
        e.Tick = now;
        e.Armed = false;
      }
    } else if (age >= static_cast<uint32_t>(detectionTimeMs_)) {
      it = entries_.erase(it);
      continue;
    }
    ++it;
  }
}
