// Charset conversion of received 8-bit text and of text sent out.
#include <iterator>

#include "base/charset.h"
#include "base/utf8.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char16_t* const kCharsets[] = {u"UTF-8",  u"CP1251", u"ISO-8859-1", u"BIN",      u"CP1250",
                                              u"KOI8-R", u"UTF-16", u"SHIFT_JIS",  u"GB18030",  u"UTF-7",
                                              u"ISO-2022-JP", u"CP1252"};
  static TAnsiUnicodeConverter converters[std::size(kCharsets)];
  static bool opened = [] {
    for (size_t i = 0; i < std::size(kCharsets); ++i) {
      try {
        converters[i].SetCharset(kCharsets[i]);
      } catch (const Exception&) {
      }
    }
    return true;
  }();
  (void)opened;
  TFuzzInput in(data, size);
  const size_t which = in.Byte() % std::size(kCharsets);
  TAnsiUnicodeConverter& conv = converters[which];
  const std::string bytes = in.Rest();
  const std::u16string wide = conv.AnsiToUnicode(bytes);
  FUZZ_CHECK(conv.BufToUnicode(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())) == wide);
  const std::string back = conv.UnicodeToAnsi(wide);
  const std::u16string_view name = kCharsets[which];
  // Charsets that define every byte convert there and back unchanged.
  if (name == u"ISO-8859-1" || name == u"KOI8-R" || name == u"BIN") FUZZ_CHECK(back == bytes);
  // Valid UTF-8 reads as the built-in decoder reads it.
  if (name == u"UTF-8" && EncodeUtf8(DecodeUtf8(bytes)) == bytes) FUZZ_CHECK(wide == DecodeUtf8(bytes) && back == bytes);
  conv.UnicodeToAnsi(FuzzUnits(bytes));
  return 0;
}
