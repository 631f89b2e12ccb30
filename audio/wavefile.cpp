/*
 * Walks a RIFF header and turns the sound data behind it into 16-bit mono samples. Open comes
 * first: it gathers the header in header_, lets CheckFormat accept or refuse it and leaves the
 * stream at the data. ReadBlocks then draws bytes through ReadData, which counts dataLeft_ down,
 * into a ring and converts whole blocks from there. PCM blocks are averaged to one channel and may
 * pass through libsamplerate; GSM blocks go through the codec. CheckExternalSoundFile uses the
 * base class, which accepts any format, to grade a stream before playing.
 */
#include "audio/wavefile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/resampler.h"
#include "base/utf8.h"
#include "net/gsm.h"

namespace {

uint16_t Le16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) noexcept {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 does not fit a
  // signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

constexpr int32_t kMaxBlockAlign = 4096;

}  // namespace

// ---------------------------------------------------------------------------
// TWaveFile

void TWaveFile::ReadHeader(int32_t count) {
  // Checked before reading, so a header can never write past the 128 bytes of header_.
  if (count > static_cast<int32_t>(sizeof header_) - used_)
    throw EWaveFileErrorHeaderIsTooLong("WAVE file header is too long");
  if (stream_->Read(header_ + used_, count) != count) throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted");
  used_ += count;
}

void TWaveFile::Open(TSoundStream& stream) {
  if (opened_) throw Exception("already opened");
  stream_ = &stream;
  abort_.store(false);
  // The offsets point into header_, not into the file; -1 means the chunk was not seen.
  riff_ = wave_ = fmtHeader_ = fmtBody_ = factHeader_ = factBody_ = dataHeader_ = -1;
  fmtSize_ = factSize_ = 0;
  used_ = 0;
  dataLeft_ = 0;
  ReadHeader(8);
  if (std::memcmp(header_, "RIFF", 4) != 0) throw EWaveFileErrorNotRiff("File is not RIFF");
  riff_ = 0;
  ReadHeader(4);
  if (std::memcmp(header_ + 8, "WAVE", 4) != 0) throw EWaveFileErrorNotWave("File is not WAVE");
  wave_ = 8;
  for (;;) {
    const int32_t at = used_;
    // Skipped chunks leave their 8-byte headers in header_ as well. With a 16-byte fmt body the
    // needed parts take 12 + 24 + 8 = 44 bytes, so ten other chunks fit (124) and an eleventh is
    // too long.
    ReadHeader(8);
    const uint8_t* id = header_ + at;
    const uint32_t size = Le32(id + 4);
    if (std::memcmp(id, "data", 4) == 0) {
      if (size & 0x80000000u) throw EWaveFileErrorHeaderIsTooLong("WAVE file data is too long");
      dataHeader_ = at;
      dataLeft_ = size;
      // The walk ends at the data, so fmt and fact chunks count only when they stand before it.
      break;
    }
    const bool fmt = std::memcmp(id, "fmt ", 4) == 0;
    const bool fact = std::memcmp(id, "fact", 4) == 0;
    if (fmt && fmtHeader_ >= 0) throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted");
    if (size & 0x80000000u) throw EWaveFileErrorHeaderIsTooLong("WAVE file header is too long");
    if (fmt || fact) {
      // The cap of 129 is already more than header_ holds, so a huge size fails in ReadHeader and
      // still fits the cast. A size that passes was read in full.
      ReadHeader(static_cast<int32_t>(std::min<uint32_t>(size, sizeof header_ + 1)));
      if (fmt) {
        fmtHeader_ = at;
        fmtBody_ = at + 8;
        fmtSize_ = static_cast<int32_t>(size);
      } else {
        factHeader_ = at;
        factBody_ = at + 8;
        factSize_ = static_cast<int32_t>(size);
      }
    } else {
      // The body of another chunk is skipped without being stored.
      stream_->Seek(size, SEEK_CUR);
    }
    // RIFF pads a chunk of odd size with one byte.
    if (size & 1u) stream_->Seek(1, SEEK_CUR);
  }
  if (fmtBody_ < 0 || dataHeader_ < 0) throw EWaveFileErrorWaveCorrupted("WAVE file is corrupted");
  // Set before CheckFormat because Fmt16 and Fmt32 need an open reader; taken back on a refusal so
  // that Open can be called again.
  opened_ = true;
  try {
    CheckFormat();
  } catch (...) {
    opened_ = false;
    throw;
  }
}

// The stream is not owned and is left as it stands.
void TWaveFile::Close() { opened_ = false; }

void TWaveFile::RequireOpened() const {
  if (!opened_) throw Exception("File is not opened");
}

uint16_t TWaveFile::Fmt16(int offset) const {
  RequireOpened();
  // A field beyond a short fmt body reads as 0: with a 14-byte body the bits per sample at offset
  // 14 would need 16 bytes.
  return offset + 2 <= fmtSize_ ? Le16(header_ + fmtBody_ + offset) : 0;
}

uint32_t TWaveFile::Fmt32(int offset) const {
  RequireOpened();
  return offset + 4 <= fmtSize_ ? Le32(header_ + fmtBody_ + offset) : 0;
}

void TWaveFile::NoImplementation(const char* operation) const {
  throw Exception(std::string(ClassName()) + "." + operation + ": no implementation");
}

int32_t TWaveFile::Channels() const { return Fmt16(2); }
int32_t TWaveFile::BytesPerSample() const { return Fmt16(14) / 8; }
int32_t TWaveFile::BytesPerBlock() const { NoImplementation("_get_BytesPerBlock"); }
// Capped so that a rate with the top bit set does not turn negative.
int32_t TWaveFile::SampleRate() const { return static_cast<int32_t>(std::min<uint32_t>(Fmt32(4), 0x7FFFFFFF)); }
int32_t TWaveFile::SamplesPerBlock() const { NoImplementation("_get_SamplesPerBlock"); }
int32_t TWaveFile::FormatTag() const { return Fmt16(0); }
int32_t TWaveFile::BlockAlign() const { return Fmt16(12); }
int32_t TWaveFile::ReadBlocks(int16_t*, int32_t) { NoImplementation("ReadBlocks"); }

int64_t TWaveFile::ReadData(void* buffer, int64_t count) {
  // Keeps chunks that follow the data from being read as sound.
  const int64_t want = std::min(count, dataLeft_);
  if (want <= 0) return 0;
  const int64_t got = stream_->Read(buffer, want);
  dataLeft_ -= got;
  return got;
}

// ---------------------------------------------------------------------------
// TWaveFilePcm

TWaveFilePcm::TWaveFilePcm(int32_t targetRate)
    : targetRate_(targetRate), raw_(65536), samples_(8192), input_(4096), output_(4096), ring_(131072) {}

TWaveFilePcm::~TWaveFilePcm() { SrcFree(src_); }

void TWaveFilePcm::CheckFormat() {
  // The bits per sample lie in bytes 14 and 15, so 16 bytes are the least that will do.
  if (FmtSize() < 16) throw EWaveFileErrorWaveCorrupted("Header of wave file is corrupted");
  const int32_t tag = FormatTag();
  if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_EXTENSIBLE) throw EWaveFileErrorNotWave("Not PCM wave");
  // Layouts that cannot be read are refused here rather than trusted.
  const int32_t bits = Fmt16(14);
  const int32_t channels = Channels();
  const int32_t align = TWaveFile::BlockAlign();
  // The align may exceed the samples, which leaves padding, but not fall short of them: 16-bit
  // stereo needs at least 4, or ConvertBlocks would read beyond its block.
  if (channels < 1 || bits < 8 || bits > 32 || bits % 8 != 0 || align < channels * (bits / 8) ||
      align > kMaxBlockAlign || SampleRate() < 1)
    throw EWaveFileErrorWaveCorrupted("Header of wave file is corrupted");
}

void TWaveFilePcm::Open(TSoundStream& stream) {
  TWaveFile::Open(stream);
  endOfData_ = false;
  blockAlign_ = TWaveFile::BlockAlign();
  bytesPerSample_ = TWaveFile::BytesPerSample();
  channels_ = Channels();
  // A whole number of blocks: align 6 gives 65536 / 6 * 6 = 65532.
  readSize_ = 65536 / blockAlign_ * blockAlign_;
  outIndex_ = outCount_ = 0;
  ring_.Clear();
  maxRawStep_ = 16384;
  // ReadBlocks takes a null src_ as "no resampling", so the converter of an earlier file must be
  // gone by here.
  SrcFree(src_);
  const int32_t rate = SampleRate();
  if (targetRate_ > 0 && targetRate_ != rate) {
    int err = 0;
    // One channel is enough because ConvertBlocks averages to mono first.
    src_ = src_new(SRC_SINC_FASTEST, 1, &err);
    if (src_ == nullptr) {
      // Without this the reader would count as open with no converter.
      TWaveFile::Close();
      throw Exception(SrcErrorText(err));
    }
    ratio_ = static_cast<double>(targetRate_) / rate;
    // Raising the rate yields more samples than go in, so the input step shrinks in proportion:
    // from 4000 to 8000 Hz with align 2 it is 8192 - 4 = 8188 bytes.
    if (targetRate_ > rate) maxRawStep_ = static_cast<int32_t>(static_cast<int64_t>(rate) * 16384 / targetRate_) - 2 * blockAlign_;
  }
  // A low rate with a large align can make the step negative; it becomes 0 here, and ReadBlocks
  // still takes one block.
  maxRawStep_ = std::clamp(maxRawStep_ / 4 * 4, 0, 16384);
}

void TWaveFilePcm::Close() {
  TWaveFile::Close();
  ring_.Clear();
  SrcFree(src_);
}

int32_t TWaveFilePcm::BytesPerBlock() const {
  RequireOpened();
  return blockAlign_;
}

int32_t TWaveFilePcm::SamplesPerBlock() const {
  RequireOpened();
  return 1;
}

void TWaveFilePcm::Refill() {
  // Reads while a full portion fits, so Write is never given more than the ring has room for.
  while (!endOfData_ && ring_.Free() >= readSize_) {
    const int64_t got = ReadData(raw_.data(), readSize_);
    if (got <= 0) {
      endOfData_ = true;
      return;
    }
    ring_.Write(raw_.data(), static_cast<int32_t>(got));
    if (Aborted()) return;
  }
}

void TWaveFilePcm::ConvertBlocks(int32_t blocks, int16_t* out) {
  ring_.Read(raw_.data(), blocks * blockAlign_);
  const uint8_t* p = raw_.data();
  for (int32_t b = 0; b < blocks; ++b, p += blockAlign_) {
    // 64 bits, since a few 32-bit channels already overflow an int32_t.
    int64_t sum = 0;
    for (int32_t c = 0; c < channels_; ++c) {
      const uint8_t* s = p + c * bytesPerSample_;
      switch (bytesPerSample_) {
        // 8-bit samples are unsigned with silence at 128: 128 * 256 - 32768 = 0, and 255 gives
        // 32512.
        case 1: sum += s[0] * 256 - 32768; break;
        case 2: sum += static_cast<int16_t>(Le16(s)); break;
        // Shifting up and back down extends the sign: FF FF FF becomes 0xFFFFFF00, then -1.
        case 3: sum += static_cast<int32_t>(static_cast<uint32_t>(s[0] | (s[1] << 8) | (s[2] << 16)) << 8) >> 8; break;
        default: sum += static_cast<int32_t>(Le32(s)); break;
      }
    }
    int64_t v;
    switch (bytesPerSample_) {
      case 1:
      case 2:
        if (channels_ == 1) {
          // Mono needs no averaging and skips the clamp below, so -32768 can come out here.
          out[b] = static_cast<int16_t>(sum);
          continue;
        }
        v = sum / channels_;
        break;
      // Averages first, then scales to 16 bits: 8388607 / 256 = 32767, while -8388608 gives -32768
      // and is clamped to -32767.
      case 3: v = sum / channels_ / 256; break;
      default: v = sum / channels_ / 65536; break;
    }
    out[b] = static_cast<int16_t>(std::clamp<int64_t>(v, -32767, 32767));
  }
}

int32_t TWaveFilePcm::ReadBlocks(int16_t* dst, int32_t count) {
  RequireOpened();
  int32_t delivered = 0;
  while (count > 0 && !Aborted()) {
    // A resampler step can yield more than was asked for. With 3000 made and 160 wanted, the other
    // 2840 wait in output_ for later rounds or calls.
    if (src_ != nullptr && outIndex_ < outCount_) {
      const int32_t n = std::min(outCount_ - outIndex_, count);
      FloatNormToSample16(output_.data() + outIndex_, dst, static_cast<size_t>(n));
      outIndex_ += n;
      dst += n;
      count -= n;
      delivered += n;
      continue;
    }
    Refill();
    if (Aborted()) return delivered;
    // Rounds down, so an incomplete block at the end of the data is not delivered.
    const int32_t available = ring_.Count() / blockAlign_;
    if (available == 0) return delivered;
    if (src_ == nullptr) {
      int32_t take = std::min(available, count);
      if (bytesPerSample_ == 2 && channels_ == 1) {
        // CheckFormat lets padded blocks through, but this direct copy would take the padding for
        // samples.
        if (blockAlign_ != 2) throw Exception("Align must be 2");
        ring_.Read(dst, take * 2);
      } else {
        take = std::min(take, 4096);
        ConvertBlocks(take, dst);
      }
      dst += take;
      count -= take;
      delivered += take;
      continue;
    }
    int32_t take = std::min(available, maxRawStep_ / blockAlign_);
    // Keeps the result within output_: at ratio 2 at most 2048 - 1 = 2047 samples go in and about
    // 4094 come out.
    if (ratio_ > 1.0) take = std::min(take, static_cast<int32_t>(std::lround(4096 / ratio_)) - 1);
    // At least one block, so that the loop moves on when the limits above reach 0, and at most
    // what samples_ and input_ hold.
    take = std::clamp(take, 1, 4096);
    ConvertBlocks(take, samples_.data());
    Sample16ToNormFloat(samples_.data(), input_.data(), static_cast<size_t>(take));
    SRC_DATA data{};
    data.data_in = input_.data();
    data.input_frames = take;
    data.data_out = output_.data();
    data.output_frames = static_cast<long>(output_.size());
    data.src_ratio = ratio_;
    data.end_of_input = 0;
    if (const int err = src_process(src_, &data); err != 0) throw Exception(SrcErrorText(err));
    // The blocks have already left the ring, so input the converter did not use would be lost.
    if (data.input_frames_used != take) {
      char text[96];
      std::snprintf(text, sizeof text, "input count does not match used count: %d <> %ld", take, data.input_frames_used);
      throw Exception(text);
    }
    outIndex_ = 0;
    // May be 0 while the converter fills its filter; the loop then feeds it the next step.
    outCount_ = static_cast<int32_t>(data.output_frames_gen);
  }
  return delivered;
}

// ---------------------------------------------------------------------------
// TWaveFileGsm

TWaveFileGsm::TWaveFileGsm() : codec_(std::make_unique<TGSM49Processor>()), raw_(16380), ring_(32760) {}
TWaveFileGsm::~TWaveFileGsm() = default;

void TWaveFileGsm::CheckFormat() {
  if (FmtSize() != 20) throw EWaveGsmFileErrorCorrupted("Header of wave gsm 610 file is corrupted");
  if (FormatTag() != WAVE_FORMAT_GSM610) throw EWaveGsmFileErrorNotGSM("Not GSM format");
  if (Channels() != 1) throw EWaveGsmFileErrorInvalidChannelsNumber("Not mono sound");
  if (SampleRate() != 8000) throw EWaveGsmFileErrorInvalidSampleRate("Sample rate is not 8000 Hz");
  // Asks the base class for the value in the file, because BlockAlign is overridden here with the
  // decoded size of 640.
  if (TWaveFile::BlockAlign() != 65) throw EWaveGsmFileErrorNotGSM("Not GSM format");
  if (Fmt16(16) != 2 || Fmt16(18) != 320)
    throw EWaveGsmFileErrorCorrupted("Unknown format of header of wave gsm 610 file");
  if (!HasFact() || FactSize() != 4) throw EWaveGsmFileErrorNoFactChunk("No \"fact\" chunk in wave");
}

void TWaveFileGsm::Open(TSoundStream& stream) {
  TWaveFile::Open(stream);
  endOfData_ = false;
  ring_.Clear();
  // Drops the state of the previous file, so that decoding starts on a first half.
  codec_->ResetPair();
}

void TWaveFileGsm::Close() {
  TWaveFile::Close();
  ring_.Clear();
}

int32_t TWaveFileGsm::SamplesPerBlock() const { return Fmt16(18); }

int32_t TWaveFileGsm::ReadBlocks(int16_t* dst, int32_t count) {
  RequireOpened();
  int32_t delivered = 0;
  while (count > 0 && !Aborted()) {
    // Two portions of 16380 bytes fill the ring of 32760.
    while (!endOfData_ && ring_.Free() >= 16380) {
      const int64_t got = ReadData(raw_.data(), 16380);
      if (got <= 0) {
        endOfData_ = true;
        break;
      }
      ring_.Write(raw_.data(), static_cast<int32_t>(got));
      if (Aborted()) return delivered;
    }
    // 252 blocks of 65 bytes are 16380, the size of raw_.
    const int32_t blocks = std::min({ring_.Count() / kGsmBlockBytes, count, 252});
    if (blocks == 0) return delivered;
    ring_.Read(raw_.data(), blocks * kGsmBlockBytes);
    for (int32_t b = 0; b < blocks && !Aborted(); ++b) {
      if (codec_->DecodeBlock(raw_.data() + b * kGsmBlockBytes, dst)) {
        // A damaged block moves neither dst nor the counts, so the next good one takes its place
        // and the result has no gap.
        dst += kGsmFrameSamples;
        ++delivered;
        --count;
      } else {
        // A damaged block is skipped; the next one starts on a first half.
        codec_->ResetPair();
      }
    }
  }
  return delivered;
}

// ---------------------------------------------------------------------------

int32_t CheckExternalSoundFile(TSoundStream& stream, bool convertAllowed, int32_t& rate) {
  // Remembered because Open moves the stream; it is put back below after a failure too.
  const int64_t position = stream.Position();
  int32_t result = 0;
  TWaveFile wave;
  try {
    wave.Open(stream);
    rate = wave.SampleRate();
    const int32_t tag = wave.FormatTag();
    const int32_t bits = wave.BytesPerSample() * 8;
    // The first test that hits decides: an empty file with a wrong rate is reported as -7, not by
    // its rate.
    if (wave.DataLeft() == 0) {
      result = -7;
    } else if (!convertAllowed && rate != 8000) {
      result = -1;
    } else if (convertAllowed && rate < 8000) {
      result = -4;
    } else if (convertAllowed && rate > 48000) {
      // The limits come before the ratio test, so -6 can arise only for rates from 8000 to 48000.
      result = -5;
    } else if (convertAllowed && !src_is_valid_ratio(static_cast<double>(rate) / 8000)) {
      result = -6;
    } else if (wave.Channels() == 0) {
      result = -2;
    } else if ((tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_EXTENSIBLE) &&
               (bits < 8 || bits > 32 || wave.BlockAlign() < wave.Channels() * (bits / 8) ||
                wave.BlockAlign() > kMaxBlockAlign)) {
      result = 0;  // a PCM layout that cannot be read
    } else {
      result = tag;
    }
  } catch (const Exception&) {
    // A read or seek error ends here as well; if Open threw, rate keeps the caller's value.
    result = 0;
  }
  wave.Close();
  stream.SetPosition(position);
  return result;
}

std::u16string SoundFileProblemText(int32_t code, std::u16string_view name, int32_t rate) {
  // The quote stays open here; each case below closes it with its own text.
  std::u16string text = u"external file \"" + std::u16string(name);
  switch (code) {
    case -1: return text + u"\" has sample rate not 8000 hz";
    case -2: return text + u"\" is not mono";
    case -3: return text + u"\" not found";
    case -4: return text + u"\" has sample rate less 8000 hz";
    case -5: return text + u"\" has sample rate more 48000 hz";
    case -6: return text + u"\" has incorrect sample rate: " + DecodeUtf8(std::to_string(rate));
    case -7: return text + u"\" has zero sound length";
    // Takes in 0 and any code without a text of its own.
    default: return text + u"\" has unknown audio format";
  }
}
