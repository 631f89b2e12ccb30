// The settings parsers shared by the configuration readers and the protocol.
#include "base/parsers.h"
#include "fuzz_util.h"

// Splits the input into a mode byte, a short keyword and the remaining text, and passes that text
// to the settings parsers as UTF-16 or as bytes. Whatever port a parser accepts must also satisfy
// IsValidPort.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  // The length is one byte modulo 17, so a length byte of 20 gives 3 bytes.
  const std::string keyword = in.Bytes(16);
  const std::string rest = in.Rest();
  const std::u16string text = (mode & 1) ? FuzzUnits(rest) : FuzzWiden(rest);

  MatchAbbrev(FuzzWiden(keyword), text, static_cast<int8_t>(in.Byte()));
  uint8_t v = 0;
  ParseClientType(text, v);
  ParseProxyType(text, v);
  ParseIPVersion(text, v);
  int32_t port = 0;
  if (TryStrToPort(text, port)) FUZZ_CHECK(IsValidPort(port));
  if (TryStrToPortA(rest, port)) FUZZ_CHECK(IsValidPort(port));
  if (TryBufToPort(rest.data(), static_cast<std::ptrdiff_t>(rest.size()), port)) FUZZ_CHECK(IsValidPort(port));
  ParseDelimiterChar(text, u'|');
  BandChannelClientKind(rest.data(), static_cast<std::ptrdiff_t>(rest.size()));
  // The upper-casing gets a writable buffer, so it works on a copy.
  std::string copy = rest;
  UpperCaseBufA(copy.data(), static_cast<std::ptrdiff_t>(copy.size()));
  return 0;
}
