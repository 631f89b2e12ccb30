/*
 * Wraps libgsm to code 65-byte blocks, and hides such blocks in audio samples so that they can be
 * recovered on the other side. GsmPassEncodeFrame adds signature and checksum and maps the bytes
 * to samples. TGsmPassExtractor reverses this: PutSamples appends decoded bytes, and Extract
 * searches them for a frame, keeping an incomplete tail for the next call.
 */
#include "net/gsm.h"

#include <gsm.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/crc.h"

namespace {

[[noreturn]] void RaiseGsmInvalidOperation() {
  throw EGSMProcessorInvalidOperation("Invalid GSM operation");
}

void SetOption(gsm handle, int option, int value) {
  // gsm_option returns a negative value for an option the library was built without, such as
  // WAV49.
  if (gsm_option(handle, option, &value) < 0) RaiseGsmInvalidOperation();
}

// libgsm takes non-const pointers but does not write through its inputs.
gsm_signal* In(const int16_t* samples) noexcept { return const_cast<gsm_signal*>(samples); }
gsm_byte* In(const uint8_t* bytes) noexcept { return const_cast<gsm_byte*>(bytes); }

}  // namespace

TGSM49Processor::TGSM49Processor() {
  handle_ = gsm_create();
  if (handle_ == nullptr) throw EGSMProcessorCanNotCreateContext("Could not create GSM context");
  try {
    SetOption(handle_, GSM_OPT_WAV49, 1);
    SetOption(handle_, GSM_OPT_FRAME_CHAIN, 1);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the state has to be freed here.
    gsm_destroy(handle_);
    handle_ = nullptr;
    throw;
  }
}

TGSM49Processor::~TGSM49Processor() {
  if (handle_ != nullptr) gsm_destroy(handle_);
  handle_ = nullptr;
}

void TGSM49Processor::EncodeBlock(const int16_t* samples, uint8_t* block) noexcept {
  gsm_encode(handle_, In(samples), block);
  // Encoding writes 32 bytes and then 33, with the half-byte between them carried in the state.
  // Decoding splits the other way, reading 33 bytes and then 32, hence the offset of 33 there.
  gsm_encode(handle_, In(samples + 160), block + 32);
}

bool TGSM49Processor::DecodeBlock(const uint8_t* block, int16_t* samples) noexcept {
  if (gsm_decode(handle_, In(block), samples) != 0) return false;
  return gsm_decode(handle_, In(block + 33), samples + 160) == 0;
}

void TGSM49Processor::ResetPair() {
  // libgsm picks the half by the frame index; the chain value is only the
  // half-byte carried between the halves, so both are restarted.
  SetOption(handle_, GSM_OPT_FRAME_INDEX, 0);
  SetOption(handle_, GSM_OPT_FRAME_CHAIN, 1);
}

void GsmPassBytesToSamples(int16_t* samples, const uint8_t* bytes, int count) noexcept {
  for (int k = 0; k < count; ++k) {
    const int v = bytes[k] << 5;
    // Even positions land in -8192..-32 and odd ones in 8192..16352, so the signal alternates in
    // sign: byte 0x0A becomes -7872 or 8512.
    samples[k] = static_cast<int16_t>((k & 1) == 0 ? v - 8192 : v + 8192);
  }
}

void GsmPassSamplesToBytes(uint8_t* bytes, const int16_t* samples, int count) noexcept {
  for (int k = 0; k < count; ++k) {
    // The clamp keeps loud samples from wrapping: 32767 is cut to 32750 and gives 1023, byte 255,
    // where 1024 would give byte 0.
    int s = std::clamp<int>(samples[k], -32751, 32750);
    s += s >= 0 ? 16 : -16;
    // The offset of 8192 is 256 steps of 32 and vanishes in the cast to a byte, so the decoder
    // need not know the parity. Adding 16 away from zero rounds to the nearest step: -7882 becomes
    // -7898, then -246, which is byte 10 again.
    bytes[k] = static_cast<uint8_t>(s / 32);
  }
}

void GsmPassEncodeFrame(const uint8_t* block, int16_t* samples) noexcept {
  uint8_t frame[kGsmPassFrameBytes];
  std::memcpy(frame, kGsmPassSignature, sizeof kGsmPassSignature);
  std::memcpy(frame + 8, block, kGsmBlockBytes);
  const uint32_t crc = Crc32Update(kGsmPassCrcStart, frame, 73);
  for (int i = 0; i < 4; ++i) frame[73 + i] = static_cast<uint8_t>(crc >> (8 * i));
  std::fill(samples, samples + kGsmFrameSamples, int16_t{0});
  GsmPassBytesToSamples(samples + kGsmPassFirstSample, frame, kGsmPassFrameBytes);
}

bool TGsmPassExtractor::PutSamples(const int16_t* samples) {
  if (count_ > kGsmFrameSamples) throw Exception("GSM extractor overflow");
  GsmPassSamplesToBytes(pending_ + count_, samples, kGsmFrameSamples);
  count_ += kGsmFrameSamples;
  // Two frames, 640 bytes, are the most that can be pending, since the check above refuses a
  // third.
  ready_ = count_ <= kGsmFrameSamples;
  return ready_;
}

void TGsmPassExtractor::Keep(int32_t from) noexcept {
  const int32_t r = count_ - from;
  std::memmove(pending_, pending_ + from, static_cast<size_t>(r));
  count_ = r;
  ready_ = count_ <= kGsmFrameSamples;
}

// The signature starts with a line feed byte, so the search jumps from one such byte to the next.
// After a hit, Ready can still be false: with 640 bytes pending and a frame at 120, 443 remain,
// and Extract must be called again before more samples fit.
const uint8_t* TGsmPassExtractor::Extract() noexcept {
  int32_t pos = 0;
  for (;;) {
    const uint8_t* hit = ScanLF(pending_ + pos, count_ - pos);
    if (hit == nullptr) {
      count_ = 0;
      ready_ = true;
      return nullptr;
    }
    const int32_t at = static_cast<int32_t>(hit - pending_);
    const int32_t r = count_ - at;
    if (r < 8) {
      Keep(at);
      return nullptr;
    }
    if (std::memcmp(hit, kGsmPassSignature, sizeof kGsmPassSignature) == 0) {
      if (r < kGsmPassFrameBytes) {
        Keep(at);
        return nullptr;
      }
      uint32_t stored = 0;
      for (int i = 3; i >= 0; --i) stored = (stored << 8) | hit[73 + i];
      if (Crc32Update(kGsmPassCrcStart, hit, 73) == stored) {
        // Copied out first because Keep moves the remaining bytes over the place where the block
        // was.
        std::memcpy(block_, hit + 8, kGsmBlockBytes);
        Keep(at + kGsmPassFrameBytes);
        return block_;
      }
    }
    // Moves on by one byte only, as a real signature may begin inside the rejected candidate.
    pos = at + 1;
  }
}
