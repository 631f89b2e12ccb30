#pragma once
// GSM 06.10 in the WAV49 layout, and the pass-through framing that carries
// unchanged GSM blocks inside ordinary audio frames.
//
// TGSM49Processor owns one libgsm state; it belongs to the thread that codes
// with it (the protocol thread, or a WAV reader) and never blocks. The
// pass-through functions are pure; a TGsmPassExtractor belongs to one thread.
//
// Block layout (libgsm's WAV49): a 65-byte block holds two 160-sample frames.
// The first fills bytes 0..31 and the low half of byte 32, the second starts
// with the high half of byte 32 and fills bytes 33..64. The state remembers
// which half comes next, so a block is always coded by a pair of calls.
#include <cstdint>

#include "base/error.h"

struct gsm_state;

inline constexpr int kGsmBlockBytes = 65;     // one block: two GSM frames
inline constexpr int kGsmFrameSamples = 320;  // one audio frame: 40 ms at 8000 Hz
inline constexpr int kGsmPassFrameBytes = 77;  // signature, block, CRC-32
inline constexpr int kGsmPassFirstSample = 120;  // where the frame starts in the audio frame
inline constexpr uint32_t kGsmPassCrcStart = 0x71BC4C4Du;
inline constexpr uint8_t kGsmPassSignature[8] = {0x0A, 0x00, 0xFE, 0x00, 0x87, 0x00, 0x12, 0x00};

class EGSMProcessorError : public Exception {
 public:
  using Exception::Exception;
};
class EGSMProcessorInvalidOperation : public EGSMProcessorError {
 public:
  using EGSMProcessorError::EGSMProcessorError;
};
class EGSMProcessorCanNotCreateContext : public EGSMProcessorError {
 public:
  using EGSMProcessorError::EGSMProcessorError;
};

class TGSM49Processor {
 public:
  // Creates the state with the WAV49 layout on and the frame chain at 1.
  // Throws EGSMProcessorCanNotCreateContext or EGSMProcessorInvalidOperation;
  // nothing is left allocated when it throws.
  TGSM49Processor();
  TGSM49Processor(const TGSM49Processor&) = delete;
  TGSM49Processor& operator=(const TGSM49Processor&) = delete;
  ~TGSM49Processor();

  // The libgsm handle, for callers that code halves themselves.
  gsm_state* Handle() const noexcept { return handle_; }

  // Encodes 320 samples into one 65-byte block (two halves).
  void EncodeBlock(const int16_t* samples, uint8_t* block) noexcept;
  // Decodes one 65-byte block into 320 samples; false when libgsm refused a
  // half (the samples are then incomplete: call ResetPair before going on).
  bool DecodeBlock(const uint8_t* block, int16_t* samples) noexcept;

  // Makes the next call code the first half of a new block again, after a
  // block whose coding stopped half-way. Throws EGSMProcessorInvalidOperation.
  void ResetPair();

 private:
  gsm_state* handle_ = nullptr;
};

// Codes count bytes as pass-through samples; parity restarts at 0 (even).
void GsmPassBytesToSamples(int16_t* samples, const uint8_t* bytes, int count) noexcept;
// Decodes count pass-through samples into bytes, tolerating small deviations.
void GsmPassSamplesToBytes(uint8_t* bytes, const int16_t* samples, int count) noexcept;
// Writes one block as a pass-through frame into a 320-sample audio frame:
// silence, the 77 frame bytes from sample 120 on, silence.
void GsmPassEncodeFrame(const uint8_t* block, int16_t* samples) noexcept;

// Finds pass-through frames in a stream of captured audio frames. Calling
// pattern: while Ready(), PutSamples the next frame; then Extract.
class TGsmPassExtractor {
 public:
  TGsmPassExtractor() = default;
  TGsmPassExtractor(const TGsmPassExtractor&) = delete;
  TGsmPassExtractor& operator=(const TGsmPassExtractor&) = delete;

  // Appends one 320-sample frame as 320 bytes; returns Ready(). Throws
  // Exception "GSM extractor overflow" when more than 320 bytes were pending.
  bool PutSamples(const int16_t* samples);
  // The next 65-byte block found behind a valid signature and CRC-32, or
  // nullptr when no complete frame is pending. Valid until the next call.
  const uint8_t* Extract() noexcept;

  // Another 320 samples fit; false on a new extractor until the first Extract.
  bool Ready() const noexcept { return ready_; }
  int32_t Pending() const noexcept { return count_; }

 private:
  void Keep(int32_t from) noexcept;

  uint8_t block_[kGsmBlockBytes] = {};
  uint8_t pending_[1283] = {};
  int32_t count_ = 0;
  bool ready_ = false;
};
