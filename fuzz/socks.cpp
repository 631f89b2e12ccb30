// SOCKS4 and SOCKS5 replies (method choice, password answer, connect reply
// with every address type) from a proxy that sends any bytes, read by the
// asynchronous connect and by the blocking building blocks.
#include "base/error.h"
#include "fuzz_util.h"
#include "sockpair.h"

namespace {

class TFuzzSocksSocket : public TFuzzProxySocket {
 public:
  using TSocksBlockSocket::SocksDecodeAddress;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string answer = in.Rest();

  TFuzzSocketPair pair;
  pair.Answer(answer);
  TFuzzSocksSocket s;
  s.RaiseOnError = false;
  s.SocksHost = u"proxy.invalid";
  s.SocksTimeout = 2000;
  s.ConnectTimeout = 2000;
  s.SocksVersion = (mode & 1) ? kSocksVersion4 : kSocksVersion5;
  if (mode & 2) {
    s.SocksUser = u"user";
    s.SocksPassword = u"pass";
  }
  const std::u16string host = (mode & 4) ? u"zol.example" : u"192.0.2.7";
  try {
    if (mode & 8) {
      // The blocking exchange's steps on the connected pair.
      s.Descriptor = pair.Release();
      if (s.SocksNegotiate() && s.SocksSendRequest(1, host, u"5300") && s.SocksReadReply()) {
        FUZZ_CHECK(s.SocksReplyCode == (s.SocksVersion == kSocksVersion4 ? 90 : 0));
      }
    } else {
      s.PreparedFd = pair.Release();
      const int r = FuzzRunAsyncConnect(s, host, u"5300");
      FUZZ_CHECK(r != kAsyncWait);
      if (r == kAsyncDone) FUZZ_CHECK(s.UsingSocks);
      s.ConnectAsyncReset();
    }
  } catch (const Exception&) {
  }
  // The address decoder on any reply, of either version.
  s.SocksDecodeAddress(answer);
  s.SocksVersion = s.SocksVersion == kSocksVersion4 ? kSocksVersion5 : kSocksVersion4;
  s.SocksDecodeAddress(answer);
  return 0;
}
