#pragma once
// DTMF decoder for 8000 Hz, 16-bit signed, mono audio. Goertzel filters over
// blocks of 200 samples that advance by 100 measure the eight tones; a
// four-state detector reports a digit once per tone, after the level has
// stopped rising and RequiredHits blocks agreed on the digit.
// Owned by the audio engine and used on its thread only; OnDigit runs inside
// WriteI. No locking, no blocking, no allocation after construction.
#include <cstdint>
#include <functional>

class TDtmfDecoder {
 public:
  // One block's measurements.
  struct TMeasure {
    double Energy = 0;      // sqrt(sum of x^2) / 200
    double TotalLevel = 0;  // sqrt(RowNorm^2 + ColNorm^2)
    double RowNorm = 0;
    double ColNorm = 0;
    int32_t BestRow = 0;  // 1..4
    int32_t BestCol = 0;  // 1..4
    float R[5] = {};      // total/energy, row/total, col/total, best row/row, best col/col
    float Q = 0;          // quality figure, the product of R
  };

  static constexpr int32_t kBufferSize = 1000;
  static constexpr int32_t kBlockSize = 200;
  static constexpr const char* kDigits = "147*2580369#ABCD";

  TDtmfDecoder();
  TDtmfDecoder(const TDtmfDecoder&) = delete;
  TDtmfDecoder& operator=(const TDtmfDecoder&) = delete;

  // quality := q; the quality threshold becomes q / 10.
  void SetQuality(int32_t q) noexcept;
  // Stores the format and starts afresh; throws "...setFormat: Invalid
  // arguments" for rate <= 0, bits < 8 or channels < 1, changing nothing.
  void setFormat(int32_t rate, int32_t bits, int32_t channels);
  // Forgets buffered samples and the detector's progress (thresholds kept).
  void Reset() noexcept;
  // Feeds count samples; digits are reported through OnDigit as they are found.
  void WriteI(const int16_t* samples, int32_t count);

  // Set by the owner before use.
  int32_t LevelThreshold = 500;  // total level a tone must reach
  int32_t RequiredHits = 1;      // agreeing blocks that make a digit (1..20)
  std::function<void(char digit, float quality)> OnDigit;

  int32_t Quality() const noexcept { return quality_; }
  float QualityThreshold() const noexcept { return qualityThreshold_; }
  int32_t State() const noexcept { return state_; }
  int32_t Filled() const noexcept { return filled_; }
  // Blocks analysed since construction (for tests and diagnostics).
  uint64_t Blocks() const noexcept { return blocks_; }

 private:
  void _processDTMFBuf_I();
  void Run_G(const int16_t* block);
  void Run_K();
  void Decod_DTMF();
  void Done() noexcept;
  void Idle() noexcept;
  void Report(int32_t index, float q);
  bool LevelReached() const noexcept { return current_.TotalLevel >= LevelThreshold; }
  bool Passes(float q) const noexcept { return q >= qualityThreshold_; }
  static int32_t DigitIndex(const TMeasure& m) noexcept { return (m.BestCol - 1) * 4 + m.BestRow; }

  int32_t rate_ = 0;
  int32_t bits_ = 0;
  int32_t channels_ = 0;
  int32_t filled_ = 0;
  int32_t position_ = 0;
  int16_t buffer_[kBufferSize] = {};
  int32_t blockSize_ = kBlockSize;
  double rowCoef_[4] = {};
  double colCoef_[4] = {};
  int32_t hitsLeft_ = 1;
  int32_t quality_ = 0;
  float qualityThreshold_ = 0;
  int32_t state_ = 0;
  int32_t lastDigit_ = -1;
  TMeasure snapshot_;
  TMeasure current_;
  double rowMag_[4] = {};
  double colMag_[4] = {};
  uint64_t blocks_ = 0;
};
