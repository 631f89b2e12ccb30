#pragma once
// Sample-rate conversion between the sound card's rate and the 8000 Hz of the
// audio frames. Holds the quality table, the band-limited resampler adapter
// (libresample behind our own status codes and handle checks), the
// libsamplerate helpers, the sample-format conversions and TRateConverter,
// the converter of one open stream.
// Nothing here blocks or locks; a TRateConverter belongs to one thread at a
// time (the audio engine's) and allocates only when it is created or opened.
#include <samplerate.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Converter kinds of the quality table.
inline constexpr uint8_t CONVERTER_NONE = 0;
inline constexpr uint8_t CONVERTER_BANDLIMITED = 1;  // libresample
inline constexpr uint8_t CONVERTER_SRC = 2;          // libsamplerate

// Quality indices as configured by [Audio].InQuality / OutQuality.
inline constexpr uint8_t QUALITY_NONE = 0;
inline constexpr uint8_t QUALITY_LOW = 1;
inline constexpr uint8_t QUALITY_MEDIUM = 2;
inline constexpr uint8_t QUALITY_HIGH = 3;
inline constexpr uint8_t QUALITY_SUPER = 4;

struct TResampleQualityRec {
  uint8_t kind;   // CONVERTER_BANDLIMITED or CONVERTER_SRC
  int32_t param;  // high-quality flag, or libsamplerate's converter type
};

// Index 0..4 (NONE, LOW, MEDIUM, HIGH, SUPER) -> converter kind and parameter.
extern const TResampleQualityRec ResampleQualityTable[5];

// The rates a sound card stream may run at (Hz), and whether one is of them.
inline constexpr int32_t CardRates[14] = {8000,  11025, 12000, 16000,  22050,  24000,  32000,
                                          36000, 44100, 48000, 88200, 96000, 176400, 192000};
bool IsCardRateAccepted(int32_t rate) noexcept;
// Throws Exception "Invalid sample rate: <rate>" for a rate not in CardRates.
void CheckCardRate(int32_t rate);
// Card samples in one period of `factor` frames: (rate div 25) x factor.
int32_t CardSamplesPerPeriod(int32_t rate, int32_t factor) noexcept;

// Status codes of the band-limited resampler adapter.
inline constexpr int32_t RESAMPLE_SUCCESS = 0;
inline constexpr int32_t RESAMPLE_INVALID_HANDLE = 1;
inline constexpr int32_t RESAMPLE_OUT_OF_MEMORY = 2;
inline constexpr int32_t RESAMPLE_INVALID_MIN_FACTOR = 3;
inline constexpr int32_t RESAMPLE_INVALID_MAX_FACTOR = 4;
inline constexpr int32_t RESAMPLE_INVALID_FACTORS = 5;
inline constexpr int32_t RESAMPLE_INVALID_FACTOR = 6;
inline constexpr int32_t RESAMPLE_OUTPUT_OVERFLOW = 7;

// The adapter over libresample. Its functions carry the library's names but
// live in this namespace (and have C++ linkage), so they never clash with the
// library's own C symbols. Samples are floats of any scale.
namespace BandLimited {

struct THandle;  // opaque; carries a marker word that every call checks

// Opens a resampler for factors in [minFactor, maxFactor] (output rate /
// input rate); stores the handle and returns 0, or a status code.
int32_t resample_open(int32_t highQuality, double minFactor, double maxFactor,
                      THandle*& handle) noexcept;
// Converts up to inCount samples into at most outCapacity; returns the number
// written and sets status 0, or returns -1 with the status code.
int32_t resample_process(THandle* handle, double factor, const float* in, int32_t inCount,
                         int32_t lastFlag, int32_t& inUsed, float* out, int32_t outCapacity,
                         int32_t& status) noexcept;
// Releases the resampler and sets the reference to none; 1 when there is none.
int32_t resample_close(THandle*& handle) noexcept;

}  // namespace BandLimited

// Text of an adapter status code ("Unknown error" for codes not in the table).
const char* ResampleStatusText(int32_t code) noexcept;
std::string ResampleStatusToStr(int32_t code);

// Deletes a libsamplerate state when there is one and sets the reference to none.
void SrcFree(SRC_STATE*& state) noexcept;
// libsamplerate's text for an error code.
std::string SrcErrorText(int code);

// 16-bit samples -> floats of the same value (no scaling).
void Sample16ToFloat(const int16_t* in, float* out, size_t count) noexcept;
// Multiplies each value by gain in place.
void ScaleFloats(float* values, size_t count, float gain) noexcept;
// Floats of the 16-bit range -> samples, clipped to +-32767, rounded half to even.
void FloatToSample16(const float* in, int16_t* out, size_t count) noexcept;
// Floats in -1..1 -> samples: x * 2^31 clipped, rounded half to even, shifted
// right by 16 with sign.
void FloatNormToSample16(const float* in, int16_t* out, size_t count) noexcept;
// Samples -> floats in -1..1 (x / 32768), as libsamplerate's own conversion.
void Sample16ToNormFloat(const int16_t* in, float* out, size_t count) noexcept;

// The converter of one stream between a card rate and 8000 Hz. Created once
// with its work buffers, opened for each stream and closed when it ends.
// Period methods return false with the error text (prefixed as the engine
// reports it) when the converter fails, after zeroing the output; they throw
// Exception when the counts do not fit a period, which fails the whole pass.
class TRateConverter {
 public:
  // Largest period on either side (192000 Hz x 5 frames; 5 frames at 8 kHz).
  static constexpr size_t kMaxCardSamples = 38400;
  static constexpr size_t kMax8kSamples = 1600;

  TRateConverter();
  ~TRateConverter();
  TRateConverter(const TRateConverter&) = delete;
  TRateConverter& operator=(const TRateConverter&) = delete;

  // Creates the converter for a capture (card -> 8000) or play stream at
  // cardRate with the quality index; none at 8000 Hz. Releases any previous
  // one. Throws "Invalid sample rate: <rate>", "resample_open: <text>" or
  // "SRC_new: <text>"; the kind is then CONVERTER_NONE.
  void Open(uint8_t quality, int32_t cardRate, bool capture);
  // Releases the converter; the kind becomes CONVERTER_NONE.
  void Close() noexcept;

  uint8_t Kind() const noexcept { return kind_; }
  int32_t Param() const noexcept { return param_; }
  double Ratio() const noexcept { return ratio_; }
  int32_t CardRate() const noexcept { return cardRate_; }

  // One capture period: card samples in, a whole 8 kHz period out, times the
  // capture gain. Without a converter both sides have the same length.
  bool Capture(std::span<const int16_t> card, std::span<int16_t> out, float gain,
               std::string& error);
  // One play period: an 8 kHz period in, a whole card period out.
  bool Play(std::span<const int16_t> in, std::span<int16_t> card, std::string& error);
  // One silent 8 kHz period through the converter, so that its history stays
  // continuous; writes a whole card period.
  bool PlaySilence(std::span<int16_t> card, std::string& error);

 private:
  bool ConvertToCard(const int16_t* in, size_t inCount, std::span<int16_t> card,
                     const char* resampleError, const char* srcError,
                     const char* countError, std::string& error);
  static void CheckLength(size_t count, size_t max);
  // libsamplerate over inCount normalised floats after the input it left
  // unused before; 0 with the samples made (at most outCapacity), or its
  // error code.
  int SrcRun(const float* in, size_t inCount, float* out, size_t outCapacity,
             size_t& produced) noexcept;
  // The produced samples at the end of out, silence before them; converted
  // by the rule of this converter's kind.
  void PlaceAtEnd(const float* values, size_t produced, std::span<int16_t> out) const noexcept;

  uint8_t kind_ = CONVERTER_NONE;
  BandLimited::THandle* handle_ = nullptr;
  SRC_STATE* state_ = nullptr;
  int32_t param_ = 0;
  double ratio_ = 1.0;
  int32_t cardRate_ = 8000;
  std::vector<float> cardFloats_;
  std::vector<float> rateFloats_;
  // libsamplerate's input: what it left unused last time, then the new period.
  static constexpr size_t kMaxPending = 1024;
  std::vector<float> srcInput_;
  size_t pendingCount_ = 0;
  std::vector<int16_t> silence_;
};
