// WAV files as an operator may name them for announcements and sounds: the
// header walk, the PCM reader (any width and channel count, resampled to
// 8000 Hz), the GSM reader and the check made before a file is played.
#include "audio/soundstream.h"
#include "audio/wavefile.h"
#include "base/error.h"
#include "fuzz_util.h"

namespace {

// Reads until the end of the data, in steps of a size the input picks.
void ReadAll(TWaveFile& reader, int32_t step) {
  static int16_t samples[16 * 640];
  for (int i = 0; i < 4096; ++i) {
    const int32_t n = reader.ReadBlocks(samples, step);
    FUZZ_CHECK(n >= 0 && n <= step);
    if (n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string file = in.Rest();
  TMappedMemoryStream stream(file.data(), static_cast<int64_t>(file.size()));
  int32_t rate = 0;
  CheckExternalSoundFile(stream, (mode & 1) != 0, rate);
  try {
    if (mode & 2) {
      TWaveFileGsm gsm;
      stream.Seek(0, SEEK_SET);
      gsm.Open(stream);
      ReadAll(gsm, 1 + (mode >> 4) % 16);
    } else {
      TWaveFilePcm pcm((mode & 4) ? 8000 : 0);
      stream.Seek(0, SEEK_SET);
      pcm.Open(stream);
      FUZZ_CHECK(pcm.Channels() > 0);
      ReadAll(pcm, 1 + 40 * ((mode >> 4) % 16));
    }
  } catch (const Exception&) {
  }
  return 0;
}
