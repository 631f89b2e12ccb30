// SOCKS4 and SOCKS5 replies (method choice, password answer, connect reply
// with every address type) from a proxy that sends any bytes, read by the
// asynchronous connect and by the blocking building blocks.
#include <poll.h>

#include "base/error.h"
#include "net/tcpsocket.h"
#include "net/tick.h"
#include "fuzz_util.h"
#include "sockpair.h"

namespace {

// The connection to the proxy is the prepared socket pair.
class TFuzzSocksSocket : public TTCPBlockSocket {
 public:
  int PreparedFd = -1;
  using TSocksBlockSocket::SocksDecodeAddress;

 protected:
  int ProxyConnectAsyncStart(const std::u16string&, const std::u16string&) override {
    Descriptor = PreparedFd;
    PreparedFd = -1;
    return kAsyncDone;
  }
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
      int r = s.ConnectAsyncStart(host, u"5300");
      for (int steps = 0; r == kAsyncWait && steps < 1000; ++steps) {
        pollfd p{s.Descriptor, POLLIN, 0};
        r = ::poll(&p, 1, static_cast<int>(s.AsyncRemaining)) > 0 ? s.ConnectAsyncStep()
                                                                    : s.ConnectAsyncCheckAt(GetTickMs());
      }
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
  if (s.PreparedFd >= 0) ::close(s.PreparedFd);
  return 0;
}
