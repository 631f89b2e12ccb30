#pragma once
// WAV file readers that deliver 16-bit mono samples at 8000 Hz: the RIFF/WAVE
// header walk (TWaveFile), PCM files of 8/16/24/32 bits and any channel count,
// averaged to mono and resampled with libsamplerate when the file's rate
// differs from the target (TWaveFilePcm), and GSM 06.10 files (TWaveFileGsm);
// CheckExternalSoundFile classifies a file before it is played.
// A reader belongs to one thread (the sound player's); SetAbort may come from
// any thread. Buffers are allocated with the reader, never from header values.
#include <samplerate.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/soundstream.h"
#include "base/bytebuf.h"
#include "base/error.h"

class TGSM49Processor;

class EWaveFileError : public Exception {
 public:
  using Exception::Exception;
};
class EWaveFileErrorNotRiff : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveFileErrorNotWave : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveFileErrorWaveCorrupted : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveFileErrorHeaderIsTooLong : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveGsmFileError : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveGsmFileErrorCorrupted : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorNoFactChunk : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorNotGSM : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorInvalidChannelsNumber : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorInvalidSampleRate : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_GSM610 = 49;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// The abstract reader: a stream (not owned) and the abort flag.
class TSoundReader {
 public:
  virtual ~TSoundReader() = default;
  // Makes ReadBlocks return what it has delivered so far; cleared by Open.
  void SetAbort(bool on) noexcept { abort_.store(on); }
  bool Aborted() const noexcept { return abort_.load(); }

 protected:
  TSoundStream* stream_ = nullptr;
  std::atomic<bool> abort_{false};
};

class TWaveFile : public TSoundReader {
 public:
  TWaveFile() = default;
  TWaveFile(const TWaveFile&) = delete;
  TWaveFile& operator=(const TWaveFile&) = delete;

  // Reads and checks the header; the stream then stands at the first data
  // byte. Throws the EWaveFile errors; "already opened" on an open reader.
  virtual void Open(TSoundStream& stream);
  virtual void Close();
  bool Opened() const noexcept { return opened_; }

  // Header values; "File is not opened" when closed.
  virtual int32_t Channels() const;
  virtual int32_t BytesPerSample() const;
  virtual int32_t BytesPerBlock() const;
  virtual int32_t SampleRate() const;
  virtual int32_t SamplesPerBlock() const;
  virtual int32_t FormatTag() const;
  virtual int32_t BlockAlign() const;
  // Delivers up to count units of 8000 Hz mono samples (what a unit is
  // depends on the reader); fewer at the end of the data or on abort.
  virtual int32_t ReadBlocks(int16_t* dst, int32_t count);
  int64_t DataLeft() const noexcept { return dataLeft_; }

 protected:
  // Accepts any format here; readers refuse what they cannot read.
  virtual void CheckFormat() {}
  virtual const char* ClassName() const { return "TWaveFile"; }
  void RequireOpened() const;
  uint16_t Fmt16(int offset) const;
  uint32_t Fmt32(int offset) const;
  int32_t FmtSize() const noexcept { return fmtSize_; }
  bool HasFact() const noexcept { return factBody_ >= 0; }
  int32_t FactSize() const noexcept { return factSize_; }
  [[noreturn]] void NoImplementation(const char* operation) const;
  // Reads up to the data left (and at most count) bytes; subtracts them.
  int64_t ReadData(void* buffer, int64_t count);

  int64_t dataLeft_ = 0;

 private:
  void ReadHeader(int32_t count);

  uint8_t header_[128] = {};
  int32_t used_ = 0;
  int32_t riff_ = -1, wave_ = -1, fmtHeader_ = -1, fmtBody_ = -1, factHeader_ = -1, factBody_ = -1, dataHeader_ = -1;
  int32_t fmtSize_ = 0, factSize_ = 0;
  bool opened_ = false;
};

class TWaveFilePcm : public TWaveFile {
 public:
  // targetRate <= 0: never resample.
  explicit TWaveFilePcm(int32_t targetRate = 8000);
  ~TWaveFilePcm() override;

  void Open(TSoundStream& stream) override;
  void Close() override;
  int32_t BytesPerBlock() const override;
  int32_t SamplesPerBlock() const override;
  // count and result in output samples.
  int32_t ReadBlocks(int16_t* dst, int32_t count) override;

 protected:
  // "Header of wave file is corrupted" for a short fmt body or a layout that
  // cannot be read (no channels, a width other than 1..4 bytes, a block
  // align that does not hold one sample of each channel, or over 4096);
  // "Not PCM wave" for other format tags.
  void CheckFormat() override;
  const char* ClassName() const override { return "TWaveFilePcm"; }

 private:
  void Refill();
  // Takes blocks from the ring and turns each into one 16-bit sample.
  void ConvertBlocks(int32_t blocks, int16_t* out);

  int32_t targetRate_;
  double ratio_ = 1.0;
  std::vector<uint8_t> raw_;
  std::vector<int16_t> samples_;
  std::vector<float> input_;
  std::vector<float> output_;
  TZxBufferThreadUnSafe ring_;
  int32_t blockAlign_ = 0, bytesPerSample_ = 0, channels_ = 0;
  int32_t readSize_ = 0;
  bool endOfData_ = false;
  SRC_STATE* src_ = nullptr;
  int32_t maxRawStep_ = 0;
  int32_t outIndex_ = 0, outCount_ = 0;
};

class TWaveFileGsm : public TWaveFile {
 public:
  TWaveFileGsm();
  ~TWaveFileGsm() override;

  void Open(TSoundStream& stream) override;
  void Close() override;
  int32_t BytesPerSample() const override { return 2; }
  int32_t BytesPerBlock() const override { return 640; }
  int32_t BlockAlign() const override { return 640; }
  int32_t SamplesPerBlock() const override;
  // count and result in blocks of 320 samples.
  int32_t ReadBlocks(int16_t* dst, int32_t count) override;

 protected:
  void CheckFormat() override;
  const char* ClassName() const override { return "TWaveFileGsm"; }

 private:
  std::unique_ptr<TGSM49Processor> codec_;
  std::vector<uint8_t> raw_;
  TZxBufferThreadUnSafe ring_;
  bool endOfData_ = false;
};

// Classifies a WAV stream without moving it: the format tag, or 0 (not a
// readable WAV header, or a PCM layout that cannot be read), -1 rate not
// 8000 (conversion off), -2 no channels, -4 rate below 8000, -5 above 48000,
// -6 a ratio libsamplerate refuses, -7 no data. rate receives the file's rate.
int32_t CheckExternalSoundFile(TSoundStream& stream, bool convertAllowed, int32_t& rate);

// "external file \"<name>\" ..." for a code of CheckExternalSoundFile (and -3
// for a missing file); rate is used by -6.
std::u16string SoundFileProblemText(int32_t code, std::u16string_view name, int32_t rate = 0);
