// The strict number parsers of settings, files and wire fields.
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/numbers.h"
#include "fuzz_util.h"

namespace {

// The rules written out plainly: blanks (codes up to 32; a NUL ends a
// terminated text first), an optional sign, then digits to the end.
template <typename Char>
bool ReferenceParse(const Char* p, const Char* end, bool terminated, int64_t lo, int64_t hi, int64_t& out) {
  // The cut at the first NUL must come before blanks are skipped, because NUL is itself a code up
  // to 32. A terminated text of NUL then "5" is therefore empty and refused, while the same units
  // with a given length read as 5.
  if (terminated) {
    const Char* stop = p;
    while (stop < end && *stop != 0) ++stop;
    end = stop;
  }
  while (p < end && static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(*p)) <= 32) ++p;
  bool neg = false;
  // At most one sign is taken: in "+-5" the minus reaches the digit loop and is refused.
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  // Empty input, blanks alone and a lone sign all end here.
  if (p == end) return false;
  __int128 v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // The sign is applied only after the loop, so the magnitude may reach hi + 1. For 32 bits
    // "-2147483648" gets to 2147483648 here and becomes lo once negated, while the same digits
    // without the minus fail the range check below. Leaving early also keeps v far from
    // overflowing on long digit strings.
    if (v > static_cast<__int128>(hi) + 1) return false;
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> buf(new char[size + 1]);
  std::memcpy(buf.get(), data, size);
  // The extra byte holds the terminator that strlen and the calls taking b without a length depend
  // on.
  buf[size] = 0;
  const char* b = buf.get();
  const auto len = static_cast<std::ptrdiff_t>(size);

  int32_t i32 = 0;
  int64_t i64 = 0;
  const bool ok32 = TryBufToInt32(b, len, i32);
  const bool ok64 = TryBufToInt64(b, len, i64);
  // Every 32-bit value is a 64-bit one too.
  if (ok32) FUZZ_CHECK(ok64 && i64 == i32);
  // The converse: a 64-bit result that fits must also be accepted by the 32-bit parser.
  if (ok64 && i64 >= INT32_MIN && i64 <= INT32_MAX) FUZZ_CHECK(ok32 && i32 == i64);
  int32_t a32 = 0;
  // The strlen test leaves out inputs with an embedded NUL, where the two forms may differ: "5",
  // NUL, "x" is 5 as a terminated text but is refused when the whole length is read.
  if (TryStrToInt32A(b, a32) && std::strlen(b) == size) FUZZ_CHECK(ok32 && a32 == i32);

  const std::u16string w = FuzzWiden(std::string_view(b, size));
  int32_t w32 = 0;
  int64_t w64 = 0;
  if (TryStrToInt32W(w, w32) && std::strlen(b) == size) FUZZ_CHECK(ok32 && w32 == i32);
  if (TryStrToInt64W(w, w64) && std::strlen(b) == size) FUZZ_CHECK(ok64 && w64 == i64);
  const std::u16string units = FuzzUnits(std::string_view(b, size));
  // From here w32 and w64 belong to units, and the reference checks below compare them.
  const bool u32ok = TryStrToInt32W(units, w32);
  const bool u64ok = TryStrToInt64W(units, w64);

  int64_t ref = 0;
  const bool r64 = ReferenceParse(b, b + size, false, INT64_MIN, INT64_MAX, ref);
  // Values are compared only on success, since a refusal leaves ref as it was.
  FUZZ_CHECK(r64 == ok64 && (!r64 || ref == i64));
  const bool r32 = ReferenceParse(b, b + size, false, INT32_MIN, INT32_MAX, ref);
  FUZZ_CHECK(r32 == ok32 && (!r32 || ref == i32));
  const bool ru64 = ReferenceParse(units.data(), units.data() + units.size(), true, INT64_MIN, INT64_MAX, ref);
  FUZZ_CHECK(ru64 == u64ok && (!ru64 || ref == w64));
  const bool ru32 = ReferenceParse(units.data(), units.data() + units.size(), true, INT32_MIN, INT32_MAX, ref);
  FUZZ_CHECK(ru32 == u32ok && (!ru32 || ref == w32));
  if (ok32) {
    int32_t back = 0;
    FUZZ_CHECK(TryStrToInt32A(IntToStrA(i32), back) && back == i32);
  }
  if (ok64) {
    int64_t back = 0;
    FUZZ_CHECK(TryStrToInt64W(Int64ToStrW(i64), back) && back == i64);
  }

  uint32_t u = 0;
  try {
    ParseDigits(b, len, u);
  } catch (const EConvertError&) {
  }
  bool flag = false;
  TryStrToBoolW(w, flag);
  TryStrToBoolW(units, flag);
  TryHexToUInt32W(w, u);
  TryHexToUInt32W(units, u);
  const char* cursor = b;
  std::ptrdiff_t n = len;
  TrimBuf(cursor, n);
  FUZZ_CHECK(n >= 0 && cursor >= b && cursor + n <= b + size);
  // Starts again from the whole buffer, not from what TrimBuf left.
  cursor = b;
  n = len;
  TrimLeftBuf(cursor, n);
  FUZZ_CHECK(n >= 0 && cursor >= b && cursor + n <= b + size);
  TrimA(std::string_view(b, size));
  TrimLeftW(units);
  EscapeControlChars(units);
  HasControlChars(b, len);
  return 0;
}
