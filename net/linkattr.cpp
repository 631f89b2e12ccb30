/*
 * Holds the link settings that one thread changes while others read them. The option switches
 * share one atomic word and go through SetBits or a compare-and-swap loop, so a change to one
 * never loses another; the network name is a string and needs the mutex.
 */
#include "net/linkattr.h"

#include "base/parsers.h"

// The mask is applied last, so bits 5, 6 and 12 stay out whatever the normalising returns.
uint32_t LoginOptionWord(uint32_t options) noexcept {
  return NormalizeProtoOptions(options) & kLoginOptionsMask;
}

void TZOLLinkAttr::SetBits(uint32_t mask, bool on) noexcept {
  if (on)
    options_.fetch_or(mask, std::memory_order_acq_rel);
  else
    options_.fetch_and(~mask, std::memory_order_acq_rel);
}

void TZOLLinkAttr::SetListFormat(uint8_t value) noexcept {
  uint32_t old = options_.load();
  // A failed exchange reloads old and the word is rebuilt from it. With old 0x0D and value 2 the
  // result is 0x0E.
  while (!options_.compare_exchange_weak(old, (old & ~kOptListFormatMask) | (value & kOptListFormatMask))) {
  }
}

void TZOLLinkAttr::SetSoundAck(uint8_t flag) noexcept { SetBits(kOptSoundAck, flag != 0); }
void TZOLLinkAttr::SetUnicode(uint8_t flag) noexcept { SetBits(kOptUnicode, flag != 0); }
void TZOLLinkAttr::SetShortFrames(bool flag) noexcept { SetBits(kOptShortFrames, flag); }
void TZOLLinkAttr::SetCompressList(bool flag) noexcept { SetBits(kOptCompressList, flag); }
// Both bits change in one atomic operation, so no reader sees them differ.
void TZOLLinkAttr::SetSpeakerInfo(bool flag) noexcept { SetBits(kOptSpeakerInfo | kOptCacheList, flag); }
void TZOLLinkAttr::SetTempMuteBlock(bool flag) noexcept { SetBits(kOptTempMuteBlock, flag); }
void TZOLLinkAttr::SetNetChangeInfo(bool flag) noexcept { SetBits(kOptNetChangeInfo, flag); }
void TZOLLinkAttr::SetMoveClient(bool flag) noexcept { SetBits(kOptMoveClient, flag); }
void TZOLLinkAttr::SetExtender1(bool) noexcept { SetBits(kOptExtender1, false); }

void TZOLLinkAttr::SetNetwork(const std::u16string& network) {
  std::lock_guard<std::mutex> guard(lock_);
  network_ = network;
}

std::u16string TZOLLinkAttr::Network() const {
  std::lock_guard<std::mutex> guard(lock_);
  return network_;
}
