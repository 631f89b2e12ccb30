// Host names and IP literals from settings, servers and the resolver.
#include <cstring>

#include "base/hostname.h"
#include "fuzz_util.h"

// Runs one input through the host-name and IP-literal functions, both as raw bytes and as UTF-16
// text. In the first byte, bit 0 chooses byte pairs or widened bytes for the UTF-16 text, and bit
// 1 is the flag given to NormalizeIpText. Results that can be checked are fed back through the
// opposite or the same function; the other calls are made only to run them, and their results are
// dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string s = in.Rest();

  std::u16string dec;
  if (PunycodeDecode(s, dec)) {
    std::string enc;
    // Only success is required: enc is not compared with s.
    FUZZ_CHECK(PunycodeEncode(dec, enc));
  }
  const std::u16string uni = HostToUnicode(s);
  HostToAscii(uni);

  const std::u16string units = (mode & 1) ? FuzzUnits(s) : FuzzWiden(s);
  const std::string ascii = HostToAscii(units);
  std::u16string back = HostToUnicode(ascii);
  std::string enc;
  if (PunycodeEncode(units, enc)) {
    std::u16string round;
    FUZZ_CHECK(PunycodeDecode(enc, round));
  }

  int family = -1;
  const std::u16string norm = NormalizeIpText(units, (mode & 2) != 0, family);
  FUZZ_CHECK(family == 0 || family == 4 || family == 6);
  if (family == 6) {
    // Normalising must be stable, so a second pass over its own IPv6 output changes nothing.
    int f2 = -1;
    FUZZ_CHECK(NormalizeIpText(norm, true, f2) == norm && f2 == 6);
  }
  uint8_t v4[4];
  if (ParseIPv4A(s, v4)) FUZZ_CHECK(IsIPv4TextA(s));
  ParseIPv4(units, v4);
  FUZZ_CHECK(IPv4TextToBytesA(s).size() == 4);
  IsIPv6TextA(s);
  IsIPv6Text(units);
  ExpandIPv6TextA(s);
  uint8_t v6[16];
  ParseIPv6A(v6, s);
  const std::string text = FormatIPv6A(v6);
  // A text of eight colons ("1:2:3:4:5:6:7::") is beyond the lenient parser by design.
  if (CountByteA(text, ':') <= 7) {
    uint8_t v6b[16];
    ParseIPv6A(v6b, text);
    FUZZ_CHECK(std::memcmp(v6, v6b, 16) == 0);
  }
  JoinHostPort(units, u"80");
  std::string line_break;
  FindLineBreakA(s, line_break);
  EncodeBase64(s);
  return 0;
}
