/*
 * Finds DTMF digits in 8000 Hz mono 16-bit audio. WriteI buffers samples of any chunk size, and
 * _processDTMFBuf_I cuts them into blocks that overlap by half. For each block Run_G measures the
 * eight tones and Decod_DTMF advances a state machine, which calls Run_K to rate the blocks it
 * keeps as the snapshot. A digit is reported after RequiredHits passing snapshots in a row, and
 * the level must then drop before another can start.
 */
#include "audio/dtmf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "base/error.h"

namespace {

constexpr double kRowFreq[4] = {697, 770, 852, 941};
constexpr double kColFreq[4] = {1209, 1336, 1477, 1633};
// Minus infinity lies below every finite threshold, so a block without a figure cannot pass by a
// low quality setting.
constexpr float kNoQuality = -std::numeric_limits<float>::infinity();

// Runs f; an exception leaving it is raised again with prefix in front of its
// message, so a failure deep inside names the way it came.
template <class F>
void WithPrefix(const char* prefix, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    throw Exception(std::string(prefix) + e.what());
  }
}

}  // namespace

TDtmfDecoder::TDtmfDecoder() {
  setFormat(8000, 16, 1);
  SetQuality(25);
}

void TDtmfDecoder::SetQuality(int32_t q) noexcept {
  quality_ = q;
  qualityThreshold_ = static_cast<float>(q) / 10.0f;
}

// Accepts formats that WriteI later refuses, such as 44100 Hz stereo; here only impossible values
// throw. A change of format also drops the buffered samples and any digit in progress.
void TDtmfDecoder::setFormat(int32_t rate, int32_t bits, int32_t channels) {
  WithPrefix("unaDspDTMFDecoder.setFormat: ", [&] {
    if (rate <= 0 || bits < 8 || channels < 1) throw Exception("Invalid arguments");
    rate_ = rate;
    bits_ = bits;
    channels_ = channels;
    // The tones are always measured at 8000 Hz; WriteI refuses other rates.
    for (int i = 0; i < 4; ++i) {
      rowCoef_[i] = 2.0 * std::cos(2.0 * std::numbers::pi * kRowFreq[i] / 8000.0);
      colCoef_[i] = 2.0 * std::cos(2.0 * std::numbers::pi * kColFreq[i] / 8000.0);
    }
    blockSize_ = kBlockSize;
    Reset();
  });
}

void TDtmfDecoder::Reset() noexcept {
  filled_ = 0;
  position_ = 0;
  state_ = 0;
  lastDigit_ = -1;
  hitsLeft_ = RequiredHits;
}

void TDtmfDecoder::WriteI(const int16_t* samples, int32_t count) {
  if (count == 0) return;
  WithPrefix("unaDspDTMFDecoder.WriteI: ", [&] {
    if (samples == nullptr) throw Exception("Invalid arguments");
    if (channels_ != 1) throw Exception("Wrong channels number (<>1)");
    if (rate_ != 8000) throw Exception("Wrong sample rate (<>8000)");
    if (bits_ != 16) throw Exception("Wrong sample formant (not signed int16)");
    while (count > 0) {
      // Processing leaves less than one block behind, so there is room for more as long as
      // kBufferSize is at least a block; a smaller buffer would make n 0 and the loop endless.
      const int32_t n = std::min(count, kBufferSize - filled_);
      std::memcpy(buffer_ + filled_, samples, static_cast<size_t>(n) * sizeof(int16_t));
      filled_ += n;
      _processDTMFBuf_I();
      count -= n;
      samples += n;
    }
  });
}

void TDtmfDecoder::_processDTMFBuf_I() {
  WithPrefix("unaDspDTMFDecoder._processDTMFBuf_I: ", [&] {
    while (filled_ - position_ >= blockSize_) {
      Run_G(buffer_ + position_);
      Decod_DTMF();
      // Half a block per step, so a tone that straddles one block's edge lies further inside the
      // next. With blocks of, say, 100 samples, 250 buffered ones give blocks at 0, 50, 100 and
      // 150, and the last 50 stay for the next call.
      position_ += blockSize_ / 2;
    }
    if (filled_ > 0 && position_ > 0) {
      std::memmove(buffer_, buffer_ + position_,
                   static_cast<size_t>(filled_ - position_) * sizeof(int16_t));
      filled_ -= position_;
      position_ = 0;
    }
  });
}

void TDtmfDecoder::Run_G(const int16_t* block) {
  double coef[8];
  std::copy(rowCoef_, rowCoef_ + 4, coef);
  std::copy(colCoef_, colCoef_ + 4, coef + 4);
  double q1[8] = {};
  double q2[8] = {};
  double sum = 0.0;
  for (int32_t n = 0; n < blockSize_; ++n) {
    const double x = block[n];
    sum += x * x;
    for (int k = 0; k < 8; ++k) {
      // Goertzel recursion: one multiplication by the coefficient per tone and sample, with the
      // magnitude taken from the last two values after the loop.
      const double s = x + coef[k] * q1[k] - q2[k];
      q2[k] = q1[k];
      q1[k] = s;
    }
  }
  double rowSq = 0.0;
  double colSq = 0.0;
  for (int k = 0; k < 8; ++k) {
    const double power = q1[k] * q1[k] + q2[k] * q2[k] - coef[k] * q1[k] * q2[k];
    // Rounding can leave a tiny negative power, whose square root would be NaN.
    const double magnitude = std::sqrt(std::max(power, 0.0)) / blockSize_;
    if (k < 4) {
      rowMag_[k] = magnitude;
      rowSq += magnitude * magnitude;
    } else {
      colMag_[k - 4] = magnitude;
      colSq += magnitude * magnitude;
    }
  }
  current_.RowNorm = std::sqrt(rowSq);
  current_.ColNorm = std::sqrt(colSq);
  current_.TotalLevel = std::sqrt(rowSq + colSq);
  current_.Energy = std::sqrt(sum) / blockSize_;
  ++blocks_;
}

// Must run before current_ is copied to the snapshot: Run_G leaves BestRow, BestCol, R and Q as an
// earlier block set them. Rows and columns count from 1, and on a tie the lower one wins.
void TDtmfDecoder::Run_K() {
  double best = -1.0;
  for (int r = 0; r < 4; ++r) {
    if (rowMag_[r] > best) {
      best = rowMag_[r];
      current_.BestRow = r + 1;
    }
  }
  best = -1.0;
  for (int c = 0; c < 4; ++c) {
    if (colMag_[c] > best) {
      best = colMag_[c];
      current_.BestCol = c + 1;
    }
  }
  TMeasure& m = current_;
  // A block without energy (or without any tone) has no quality figure.
  if (m.Energy == 0.0 || m.TotalLevel == 0.0 || m.RowNorm == 0.0 || m.ColNorm == 0.0) {
    std::fill(std::begin(m.R), std::end(m.R), 0.0f);
    m.Q = kNoQuality;
    return;
  }
  m.R[0] = static_cast<float>(m.TotalLevel / m.Energy);
  m.R[1] = static_cast<float>(m.RowNorm / m.TotalLevel);
  m.R[2] = static_cast<float>(m.ColNorm / m.TotalLevel);
  m.R[3] = static_cast<float>(rowMag_[m.BestRow - 1] / m.RowNorm);
  m.R[4] = static_cast<float>(colMag_[m.BestCol - 1] / m.ColNorm);
  // R[1] times R[2] peaks at 0.5 when the row and column groups are equally strong, and a lone
  // tone pulls it towards 0: 0.6 x 0.8 is 0.48, 0.1 x 0.995 about 0.1. R[3] and R[4] near 1 mean
  // that one tone dominates its group; four equal tones give 0.5.
  m.Q = m.R[0] * m.R[1] * m.R[2] * m.R[3] * m.R[4];
}

// Ends a tone, reported or rejected. State 3 then ignores everything until the level drops, so a
// held key gives one digit.
void TDtmfDecoder::Done() noexcept {
  snapshot_.TotalLevel = 0;
  hitsLeft_ = RequiredHits;
  lastDigit_ = -1;
  state_ = 3;
}

void TDtmfDecoder::Idle() noexcept {
  lastDigit_ = -1;
  hitsLeft_ = RequiredHits;
  state_ = 0;
}

void TDtmfDecoder::Report(int32_t index, float q) {
  if (OnDigit && index >= 1 && index <= 16) OnDigit(kDigits[index - 1], q);
}

void TDtmfDecoder::Decod_DTMF() {
  WithPrefix("Decod_DTMF: ", [&] {
    switch (state_) {
      case 0:
        if (LevelReached()) {
          state_ = 1;
          snapshot_.TotalLevel = 0;
          // The snapshot still describes an earlier tone; until a block of
          // this rise has been measured it must not count as a candidate.
          snapshot_.Q = kNoQuality;
        }
        break;
      case 1:
        // Follows the rise to its peak: with levels 500, 900, 880 the first two become the
        // snapshot in turn, and the third, not being louder, has the 900 block judged.
        if (current_.TotalLevel > snapshot_.TotalLevel) {
          Run_K();
          snapshot_ = current_;
        } else if (Passes(snapshot_.Q)) {
          const int32_t index = DigitIndex(snapshot_);
          if (--hitsLeft_ == 0) {
            Report(index, snapshot_.Q);
            Done();
          } else if (LevelReached()) {
            Run_K();
            snapshot_ = current_;
            lastDigit_ = index;
            state_ = 2;
          } else {
            Idle();
          }
        } else if (LevelReached()) {
          Done();
        } else {
          Idle();
        }
        break;
      case 2:
        // Judges the block kept last time, so the decision runs one block behind the audio. A
        // different digit without a drop in level between rejects the whole tone.
        if (Passes(snapshot_.Q) && DigitIndex(snapshot_) == lastDigit_) {
          if (--hitsLeft_ == 0) {
            Report(lastDigit_, snapshot_.Q);
            Done();
          } else if (LevelReached()) {
            Run_K();
            snapshot_ = current_;
          } else {
            Idle();
          }
        } else {
          Done();
        }
        break;
      default:
        if (current_.TotalLevel < LevelThreshold) Idle();
        break;
    }
  });
}
