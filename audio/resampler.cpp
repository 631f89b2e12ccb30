/*
 * Converts 16-bit audio periods between a card rate and 8000 Hz by turning samples into floats,
 * resampling them with one of two libraries and turning the result back. Open picks the library
 * from the quality table and fixes the ratio; Capture, Play and PlaySilence then run period by
 * period, and Close drops the converter together with its history. kind_ steers the period
 * methods: it selects the library, the float scale (16-bit range for libresample, -1..1 for
 * libsamplerate) and the matching conversion back. Input that libsamplerate leaves over is carried
 * in srcInput_ to the next period, so periods must be fed in stream order.
 */
#include "audio/resampler.h"

#include <libresample.h>

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/sample.h"
#include "base/error.h"

// Open indexes this table directly with the quality value, so the row order must follow the
// QUALITY_ constants. The meaning of the second column depends on the first: a high-quality flag
// for libresample, a converter type for libsamplerate.
const TResampleQualityRec ResampleQualityTable[5] = {
    {CONVERTER_SRC, SRC_ZERO_ORDER_HOLD},  // NONE
    {CONVERTER_SRC, SRC_LINEAR},           // LOW
    {CONVERTER_BANDLIMITED, 0},            // MEDIUM
    {CONVERTER_SRC, SRC_SINC_FASTEST},     // HIGH
    {CONVERTER_BANDLIMITED, 1},            // SUPER
};

bool IsCardRateAccepted(int32_t rate) noexcept {
  return std::find(std::begin(CardRates), std::end(CardRates), rate) != std::end(CardRates);
}

void CheckCardRate(int32_t rate) {
  if (!IsCardRateAccepted(rate)) throw Exception("Invalid sample rate: " + std::to_string(rate));
}

// One frame is 1/25 s, or 40 ms. 48000 Hz with factor 2 gives 1920 * 2 = 3840 samples, and 192000
// Hz with factor 5 gives 38400, exactly kMaxCardSamples. Every rate in CardRates divides by 25
// without remainder (11025 / 25 = 441), so no period is cut short.
int32_t CardSamplesPerPeriod(int32_t rate, int32_t factor) noexcept {
  return (rate / 25) * factor;
}

// ---------------------------------------------------------------------------
// Band-limited resampler adapter

namespace BandLimited {

namespace {
constexpr uint32_t kMarker = 0x55AADF17;
}

struct THandle {
  // Stays 0 until resample_open has succeeded and goes back to 0 on close, so IsValid accepts only
  // a handle that is fully open.
  uint32_t marker = 0;
  void* resampler = nullptr;  // libresample's own handle
  double minFactor = 0;
  double maxFactor = 0;
};

static bool IsValid(const THandle* handle) noexcept {
  return handle != nullptr && handle->marker == kMarker;
}

// The caller's handle is written only on success; after a failure it keeps its former value, which
// lets Open throw with handle_ still null.
int32_t resample_open(int32_t highQuality, double minFactor, double maxFactor,
                      THandle*& handle) noexcept {
  // Written so that NaN factors are refused as well.
  if (!(minFactor > 0)) return RESAMPLE_INVALID_MIN_FACTOR;
  if (!(maxFactor > 0)) return RESAMPLE_INVALID_MAX_FACTOR;
  if (!(maxFactor >= minFactor)) return RESAMPLE_INVALID_FACTORS;
  auto* h = new (std::nothrow) THandle;
  if (h == nullptr) return RESAMPLE_OUT_OF_MEMORY;
  // The leading :: selects the library's C function. Without it the name would resolve to this
  // adapter, which has the same name in the enclosing namespace.
  h->resampler = ::resample_open(highQuality, minFactor, maxFactor);
  if (h->resampler == nullptr) {
    delete h;
    return RESAMPLE_OUT_OF_MEMORY;
  }
  h->marker = kMarker;
  h->minFactor = minFactor;
  h->maxFactor = maxFactor;
  handle = h;
  return RESAMPLE_SUCCESS;
}

int32_t resample_process(THandle* handle, double factor, const float* in, int32_t inCount,
                         int32_t lastFlag, int32_t& inUsed, float* out, int32_t outCapacity,
                         int32_t& status) noexcept {
  // Set before the checks, so a refused call reports that no input was consumed.
  inUsed = 0;
  if (!IsValid(handle)) {
    status = RESAMPLE_INVALID_HANDLE;
    return -1;
  }
  // A NaN factor fails both comparisons and is refused too. TRateConverter opens with one ratio as
  // both minimum and maximum, so the factor it passes here must be that identical double, which
  // ratio_ keeps.
  if (!(factor >= handle->minFactor && factor <= handle->maxFactor)) {
    status = RESAMPLE_INVALID_FACTOR;
    return -1;
  }
  int used = 0;
  // libresample only copies from its input buffer; its prototype lacks the const.
  const int written = ::resample_process(handle->resampler, factor, const_cast<float*>(in),
                                         std::max(inCount, 0), lastFlag, &used, out,
                                         std::max(outCapacity, 0));
  inUsed = used;
  if (written < 0) {
    status = RESAMPLE_OUTPUT_OVERFLOW;
    return -1;
  }
  status = RESAMPLE_SUCCESS;
  return written;
}

int32_t resample_close(THandle*& handle) noexcept {
  if (!IsValid(handle)) return RESAMPLE_INVALID_HANDLE;
  ::resample_close(handle->resampler);
  handle->marker = 0;
  delete handle;
  handle = nullptr;
  return RESAMPLE_SUCCESS;
}

}  // namespace BandLimited

const char* ResampleStatusText(int32_t code) noexcept {
  switch (code) {
    case RESAMPLE_SUCCESS: return "Success";
    case RESAMPLE_INVALID_HANDLE: return "Invalid handle";
    case RESAMPLE_OUT_OF_MEMORY: return "Out of memory";
    case RESAMPLE_INVALID_MIN_FACTOR: return "Invalid min factor";
    case RESAMPLE_INVALID_MAX_FACTOR: return "Invalid max factor";
    case RESAMPLE_INVALID_FACTORS: return "Invalid factors";
    case RESAMPLE_INVALID_FACTOR: return "Invalid factor";
    case RESAMPLE_OUTPUT_OVERFLOW: return "Output array overflow";
    default: return "Unknown error";
  }
}

std::string ResampleStatusToStr(int32_t code) {
  const char* text = ResampleStatusText(code);
  return text != nullptr ? std::string(text) : std::string();
}

// ---------------------------------------------------------------------------
// libsamplerate helpers and sample formats

void SrcFree(SRC_STATE*& state) noexcept {
  if (state != nullptr) {
    src_delete(state);
    state = nullptr;
  }
}

std::string SrcErrorText(int code) {
  const char* text = src_strerror(code);
  return text != nullptr ? std::string(text) : std::string();
}

void Sample16ToFloat(const int16_t* in, float* out, size_t count) noexcept {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
}

void ScaleFloats(float* values, size_t count, float gain) noexcept {
  for (size_t i = 0; i < count; ++i) values[i] *= gain;
}

// Both conversions below run four samples at a time with SSE2 where it is
// there (every x86-64): the values are exact in float, and the packed
// conversion rounds half to even as lrint does in the default rounding mode.
// Elsewhere, and for the tail, the scalar form gives the same results.

void FloatToSample16(const float* in, int16_t* out, size_t count) noexcept {
  // Counts the samples already converted; the vector loop advances it by eight and the scalar loop
  // finishes the remaining 0 to 7.
  size_t i = 0;
#if defined(__SSE2__)
  // The limits are symmetric, so -32768 is not produced: 40000.0 becomes 32767 and -40000.0
  // becomes -32767. Clamping while still in float also keeps the conversion to int32 within range.
  const __m128 lo = _mm_set1_ps(-32767.0f), hi = _mm_set1_ps(32767.0f);
  for (; i + 8 <= count; i += 8) {
    // max_ps gives its second operand for a NaN: NaN saturates to -32767.
    const __m128 a = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), lo), hi);
    const __m128 b = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i + 4), lo), hi);
    // The pack puts a's four results before b's, which preserves sample order. The values are
    // already within 16 bits, so its own saturation changes nothing.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
  }
#endif
  for (; i < count; ++i) out[i] = SaturateToSample16(in[i]);
}

// Works at 32-bit scale and keeps the upper half: 0.5 becomes 1073741824, and shifted right by 16
// that is 16384. -1.0 gives -32768, while 1.0 is clipped first and gives 32767.
void FloatNormToSample16(const float* in, int16_t* out, size_t count) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  // x * 2^31 is exact in float; the largest float below 2^31 stands for
  // "2^31 or more", which shifts to 32767 as the scalar rule gives.
  const __m128 scale = _mm_set1_ps(2147483648.0f), lo = _mm_set1_ps(-2147483648.0f),
               hi = _mm_set1_ps(2147483520.0f);
  for (; i + 8 <= count; i += 8) {
    const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i), scale), lo), hi);
    const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(in + i + 4), scale), lo), hi);
    // The arithmetic shift rounds toward minus infinity, so a tiny negative value such as
    // -0.000001 (about -2147 after scaling) becomes -1, not 0.
    const __m128i ia = _mm_srai_epi32(_mm_cvtps_epi32(a), 16);
    const __m128i ib = _mm_srai_epi32(_mm_cvtps_epi32(b), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(ia, ib));
  }
#endif
  for (; i < count; ++i) {
    // Double is needed here because it holds the upper limit 2147483647 exactly, which float
    // cannot.
    double v = static_cast<double>(in[i]) * 2147483648.0;
    v = v > -2147483648.0 ? v : -2147483648.0;  // a NaN gives -32768
    v = v < 2147483647.0 ? v : 2147483647.0;
    out[i] = static_cast<int16_t>(static_cast<int32_t>(RoundHalfEven(v)) >> 16);
  }
}

void Sample16ToNormFloat(const int16_t* in, float* out, size_t count) noexcept {
  // The same values as libsamplerate's src_short_to_float_array (x / 32768,
  // exact either way), without its division per sample.
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) * (1.0f / 32768.0f);
}

// ---------------------------------------------------------------------------
// TRateConverter

TRateConverter::TRateConverter()
    : cardFloats_(kMaxCardSamples),
      rateFloats_(kMaxCardSamples),
      srcInput_(kMaxCardSamples + kMaxPending),
      silence_(kMax8kSamples) {}

TRateConverter::~TRateConverter() { Close(); }

// Close runs first and kind_ is set last, so a throw on the way leaves the object without a
// converter instead of with the previous stream's.
void TRateConverter::Open(uint8_t quality, int32_t cardRate, bool capture) {
  Close();
  CheckCardRate(cardRate);
  cardRate_ = cardRate;
  if (cardRate == 8000) return;
  // The configuration limits the index to 0..4; anything above reads as SUPER.
  const TResampleQualityRec& q = ResampleQualityTable[std::min<uint8_t>(quality, QUALITY_SUPER)];
  // Output rate over input rate, as both libraries expect. At 48000 Hz capture uses 1/6 and play
  // uses 6.
  const double ratio = capture ? 8000.0 / cardRate : cardRate / 8000.0;
  if (q.kind == CONVERTER_BANDLIMITED) {
    const int32_t status = BandLimited::resample_open(q.param, ratio, ratio, handle_);
    if (status != RESAMPLE_SUCCESS) throw Exception("resample_open: " + ResampleStatusToStr(status));
  } else {
    int err = 0;
    state_ = src_new(q.param, 1, &err);
    if (state_ == nullptr) throw Exception("SRC_new: " + SrcErrorText(err));
  }
  kind_ = q.kind;
  param_ = q.param;
  ratio_ = ratio;
}

// Can be called repeatedly, or with nothing open. Dropping the pending count matters because
// leftover samples of one stream would otherwise be heard at the start of the next. The work
// buffers and cardRate_ are kept.
void TRateConverter::Close() noexcept {
  if (handle_ != nullptr) BandLimited::resample_close(handle_);
  SrcFree(state_);
  pendingCount_ = 0;
  kind_ = CONVERTER_NONE;
  param_ = 0;
  ratio_ = 1.0;
}

// The work buffers are filled through raw pointers with no bounds checks, so the period methods
// must call this before they touch them.
void TRateConverter::CheckLength(size_t count, size_t max) {
  if (count > max) throw Exception("period longer than the converter's buffers");
}

int TRateConverter::SrcRun(const float* in, size_t inCount, float* out, size_t outCapacity,
                           size_t& produced) noexcept {
  // Input libsamplerate left unused is kept and goes in first next time, so
  // no sample is lost between periods.
  const float* source = in;
  size_t total = inCount;
  // With nothing pending the library reads the caller's buffer directly and no copy is made.
  // Otherwise the new period is appended to the leftovers. The buffer has room for a full period
  // plus kMaxPending, so for checked lengths take equals inCount.
  if (pendingCount_ > 0) {
    const size_t take = std::min(inCount, srcInput_.size() - pendingCount_);
    std::copy_n(in, take, srcInput_.data() + pendingCount_);
    source = srcInput_.data();
    total = pendingCount_ + take;
  }
  SRC_DATA data{};
  data.data_in = source;
  data.data_out = out;
  data.input_frames = static_cast<long>(total);
  data.output_frames = static_cast<long>(outCapacity);
  data.src_ratio = ratio_;
  // The stream continues with the next period; a nonzero value would tell the library that this is
  // its last input.
  data.end_of_input = 0;
  const int err = src_process(state_, &data);
  // The leftovers are discarded on an error, so the next period starts from its own input alone.
  if (err != 0) {
    produced = 0;
    pendingCount_ = 0;
    return err;
  }
  produced = std::min(static_cast<size_t>(data.output_frames_gen), outCapacity);
  const size_t used = std::min(static_cast<size_t>(data.input_frames_used), total);
  // At most kMaxPending samples wait; more would mean the output side is too
  // small, and the oldest are then dropped.
  const size_t left = std::min(total - used, kMaxPending);
  // The kept samples may come from srcInput_ itself. They move toward its front, and the forward
  // copy reads each one before it can be overwritten.
  std::copy(source + (total - left), source + total, srcInput_.data());
  pendingCount_ = left;
  return 0;
}

// Needs produced to be at most out.size(), or the start of the tail would lie before the buffer.
// SrcRun caps its count, and the libresample paths throw on a larger one. For example, 300 samples
// for a period of 320 give 20 zeros followed by the 300.
void TRateConverter::PlaceAtEnd(const float* values, size_t produced,
                                std::span<int16_t> out) const noexcept {
  // A converter delivers less than a period while its history fills; the
  // shortfall is silence at the start, never stale buffer contents.
  std::fill(out.begin(), out.end() - produced, 0);
  int16_t* tail = out.data() + (out.size() - produced);
  // Must match the scale the input was converted with. Rounding -1..1 floats by the 16-bit rule
  // would leave almost nothing but 0 and +-1.
  if (kind_ == CONVERTER_SRC)
    FloatNormToSample16(values, tail, produced);
  else
    FloatToSample16(values, tail, produced);
}

bool TRateConverter::Capture(std::span<const int16_t> card, std::span<int16_t> out, float gain,
                             std::string& error) {
  CheckLength(card.size(), kMaxCardSamples);
  CheckLength(out.size(), kMaxCardSamples);
  if (kind_ == CONVERTER_NONE) {
    if (card.size() != out.size()) throw Exception("CAPT: wrong frames count");
    // Unity gain is copied bit for bit, so -32768 survives; the float route below would clip it to
    // -32767.
    if (gain == 1.0f) {
      std::copy(card.begin(), card.end(), out.begin());
    } else {
      Sample16ToFloat(card.data(), rateFloats_.data(), card.size());
      ScaleFloats(rateFloats_.data(), card.size(), gain);
      FloatToSample16(rateFloats_.data(), out.data(), out.size());
    }
    return true;
  }
  size_t produced = 0;
  if (kind_ == CONVERTER_BANDLIMITED) {
    Sample16ToFloat(card.data(), cardFloats_.data(), card.size());
    int32_t used = 0;
    int32_t status = 0;
    const int32_t n = BandLimited::resample_process(
        handle_, ratio_, cardFloats_.data(), static_cast<int32_t>(card.size()), 0, used,
        rateFloats_.data(), static_cast<int32_t>(out.size()), status);
    // A library failure costs this one period: the output is silence, the caller gets the text and
    // the converter stays open.
    if (status != RESAMPLE_SUCCESS) {
      std::fill(out.begin(), out.end(), 0);
      error = "CAPT: resample_process: " + ResampleStatusToStr(status);
      return false;
    }
    if (static_cast<size_t>(n) > out.size())
      throw Exception("CAPT: resample_process: wrong output frames count");
    // Unlike SrcRun, this path keeps no leftovers, so input the library did not take would be
    // lost; it is treated as a hard error.
    if (static_cast<size_t>(used) != card.size())
      throw Exception("CAPT: resample_process: wrong input frames count");
    produced = static_cast<size_t>(n);
  } else {
    Sample16ToNormFloat(card.data(), cardFloats_.data(), card.size());
    const int err = SrcRun(cardFloats_.data(), card.size(), rateFloats_.data(), out.size(), produced);
    if (err != 0) {
      std::fill(out.begin(), out.end(), 0);
      error = "CAPT: SRC_process2: " + SrcErrorText(err);
      return false;
    }
  }
  // Gain is applied before the conversion to 16 bits, so loud results are clipped there instead of
  // wrapping. Being a plain factor, it works for either float scale.
  if (gain != 1.0f) ScaleFloats(rateFloats_.data(), produced, gain);
  PlaceAtEnd(rateFloats_.data(), produced, out);
  return true;
}

bool TRateConverter::Play(std::span<const int16_t> in, std::span<int16_t> card,
                          std::string& error) {
  return ConvertToCard(in.data(), in.size(), card, "PLAY: resample_process: ",
                       "PLAY: SRC_process3: ", "PLAY: resample_process: wrong output frames count",
                       error);
}

bool TRateConverter::PlaySilence(std::span<int16_t> card, std::string& error) {
  // Without a converter there is no history to keep continuous, so plain zeros are enough.
  if (kind_ == CONVERTER_NONE) {
    std::fill(card.begin(), card.end(), 0);
    return true;
  }
  // Turns the card period back into its 8 kHz length: 1920 samples at 48000 Hz give 320.
  // Multiplying first is essential, since 1920 / 48000 alone would be 0 in integers.
  const size_t count = card.size() * 8000 / static_cast<size_t>(cardRate_);
  return ConvertToCard(silence_.data(), std::min(count, silence_.size()), card,
                       "resample_process1: ", "SRC_process1: ",
                       "resample_process: wrong var frames count", error);
}

// Shared by Play and PlaySilence, which differ in their input and in the error texts they pass.
// The work buffers swap roles compared with Capture: rateFloats_ holds the 8 kHz input here and
// cardFloats_ receives the card-rate output.
bool TRateConverter::ConvertToCard(const int16_t* in, size_t inCount, std::span<int16_t> card,
                                   const char* resampleError, const char* srcError,
                                   const char* countError, std::string& error) {
  CheckLength(inCount, kMaxCardSamples);
  CheckLength(card.size(), kMaxCardSamples);
  // Reached only from Play, because PlaySilence handles this case itself.
  if (kind_ == CONVERTER_NONE) {
    if (inCount != card.size()) throw Exception("PLAY: wrong frames count");
    std::copy(in, in + inCount, card.begin());
    return true;
  }
  size_t produced = 0;
  if (kind_ == CONVERTER_BANDLIMITED) {
    Sample16ToFloat(in, rateFloats_.data(), inCount);
    int32_t used = 0;
    int32_t status = 0;
    const int32_t n = BandLimited::resample_process(
        handle_, ratio_, rateFloats_.data(), static_cast<int32_t>(inCount), 0, used,
        cardFloats_.data(), static_cast<int32_t>(card.size()), status);
    if (status != RESAMPLE_SUCCESS) {
      std::fill(card.begin(), card.end(), 0);
      error = resampleError + ResampleStatusToStr(status);
      return false;
    }
    if (static_cast<size_t>(n) > card.size()) throw Exception(countError);
    produced = static_cast<size_t>(n);
  } else {
    Sample16ToNormFloat(in, rateFloats_.data(), inCount);
    // Silence passes through the same leftovers as speech, so samples still pending from the last
    // Play go out ahead of the silence.
    const int err = SrcRun(rateFloats_.data(), inCount, cardFloats_.data(), card.size(), produced);
    if (err != 0) {
      std::fill(card.begin(), card.end(), 0);
      error = srcError + SrcErrorText(err);
      return false;
    }
  }
  PlaceAtEnd(cardFloats_.data(), produced, card);
  return true;
}
