// The UTF-8 decoders for received text.
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> buf(new char[size + 1]);
  std::memcpy(buf.get(), data, size);
  const std::string_view s(buf.get(), size);

  const std::u16string lenient = Utf8ToWide(s);
  FUZZ_CHECK(lenient.size() <= size);
  FUZZ_CHECK(Utf8BufToWide(buf.get(), static_cast<std::ptrdiff_t>(size)) == lenient);

  const std::u16string strict = DecodeUtf8(s);
  FUZZ_CHECK(strict.size() <= size);
  // The strict decoder leaves no lone surrogate, so encoding round-trips.
  const std::string enc = EncodeUtf8(strict);
  FUZZ_CHECK(DecodeUtf8(enc) == strict);
  FUZZ_CHECK(static_cast<size_t>(WideUtf8Length(strict)) <= enc.size() + strict.size());

  // Valid UTF-8 reads the same in both decoders.
  if (enc == s) FUZZ_CHECK(lenient == strict);

  for (std::ptrdiff_t count : {0, 1, 3, 100}) {
    const std::ptrdiff_t n = Utf8CharsByteLen(buf.get(), static_cast<std::ptrdiff_t>(size), count);
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= size);
  }
  Utf8BomLength(buf.get(), static_cast<std::ptrdiff_t>(size));
  // Units straight from the input through the encoder.
  const std::u16string units = FuzzUnits(s);
  const std::string enc2 = EncodeUtf8(units);
  FUZZ_CHECK(Utf8ToWide(enc2).size() <= enc2.size());
  return 0;
}
