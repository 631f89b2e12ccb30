// GSM blocks as a server sends them in voice packets (any 65 bytes) through
// the decoder, and captured audio (any samples) through the pass-through
// frame finder.
#include <cstring>

#include "base/error.h"
#include "fuzz_util.h"
#include "net/gsm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TGSM49Processor* codec = new TGSM49Processor();
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string rest = in.Rest();
  if (mode & 1) {
    int16_t samples[kGsmFrameSamples];
    for (size_t at = 0; at + kGsmBlockBytes <= rest.size(); at += kGsmBlockBytes) {
      if (!codec->DecodeBlock(reinterpret_cast<const uint8_t*>(rest.data() + at), samples)) codec->ResetPair();
    }
    return 0;
  }
  // Frames of 320 samples; the bytes that do not fill a frame are dropped.
  // After a search that found nothing, another frame always fits.
  TGsmPassExtractor extractor;
  int16_t frame[kGsmFrameSamples];
  for (size_t at = 0;; at += sizeof frame) {
    while (extractor.Extract() != nullptr) {
    }
    FUZZ_CHECK(extractor.Ready());
    if (at + sizeof frame > rest.size()) break;
    std::memcpy(frame, rest.data() + at, sizeof frame);
    extractor.PutSamples(frame);
  }
  FUZZ_CHECK(extractor.Pending() >= 0 && extractor.Pending() <= 1283);
  return 0;
}
