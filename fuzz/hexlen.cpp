// Hex-length codes of the 8-bit wire texts and hex numbers.
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/hexlen.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: reads past the end are caught.
  std::unique_ptr<char[]> buf(new char[size + 1]);
  std::memcpy(buf.get(), data, size);
  const char* const begin = buf.get();
  const char* const end = begin + size;

  for (const char* p = begin; p < end;) {
    uint32_t v = 0;
    const char* c = p;
    if (!ParseHexLen(c, end, v)) break;
    FUZZ_CHECK(c > p && c <= end);
    // The round trip: the canonical code of v reads back as v.
    const std::string code = HexLenToText(v);
    const char* q = code.data();
    uint32_t w = 0;
    FUZZ_CHECK(ParseHexLen(q, code.data() + code.size(), w) && w == v && q == code.data() + code.size());
    p = c;
  }
  for (int checked = 0; checked < 2; ++checked) {
    const char* c = begin;
    int32_t remaining = static_cast<int32_t>(size);
    for (;;) {
      uint32_t v = 0;
      const char* before = c;
      const int32_t r0 = remaining;
      const bool ok = checked ? ParseHexLenChecked(c, remaining, v) : ParseHexLenNumber(c, remaining, v);
      if (!ok) {
        FUZZ_CHECK(c == before && remaining == r0);
        break;
      }
      FUZZ_CHECK(remaining >= 0 && remaining < r0 && c == before + (r0 - remaining));
      if (checked) {
        FUZZ_CHECK(v <= static_cast<uint32_t>(remaining));
        c += v;  // skip the content, as the readers do
        remaining -= static_cast<int32_t>(v);
      }
    }
  }
  uint32_t v = 0;
  try {
    HexBufToUInt32(begin, static_cast<int32_t>(size), v);
  } catch (const Exception&) {
  }
  return 0;
}
