// The HTTP CONNECT proxy's answer: the status line and the header lines up
// to the empty line, read by the asynchronous tunnel connect from a proxy
// that sends any bytes.
#include <poll.h>

#include "base/error.h"
#include "net/httptunnel.h"
#include "net/tcpsocket.h"
#include "net/tick.h"
#include "fuzz_util.h"
#include "sockpair.h"

namespace {

// The connection to the proxy is the prepared socket pair.
class TFuzzTunnelSocket : public TTCPBlockSocket {
 public:
  int PreparedFd = -1;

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

  // The status line readers on their own, on the first line of the answer.
  const std::string first = answer.substr(0, answer.find('\n'));
  const int32_t code = TunnelAnswerCode(first);
  FUZZ_CHECK(code == -1 || (code >= 0 && code <= 999));
  TunnelAnswerText(first);

  TFuzzSocketPair pair;
  pair.Answer(answer);
  TFuzzTunnelSocket s;
  s.RaiseOnError = false;
  s.PreparedFd = pair.Release();
  s.TunnelHost = u"proxy.invalid";
  s.TunnelPort = u"8080";
  s.TunnelTimeout = 2000;
  s.ConnectTimeout = 2000;
  if (mode & 1) {
    s.TunnelUser = u"user";
    s.TunnelPassword = u"pass";
  }
  int32_t seenCode = -2;
  s.OnTunnelAnswer = [&](TTCPBlockSocket&, int32_t c, const std::string&) { seenCode = c; };
  try {
    int r = s.ConnectAsyncStart(mode & 2 ? u"2001:db8::1" : u"zol.example", u"5300");
    for (int steps = 0; r == kAsyncWait && steps < 1000; ++steps) {
      pollfd p{s.Descriptor, POLLIN, 0};
      r = ::poll(&p, 1, static_cast<int>(s.AsyncRemaining)) > 0 ? s.ConnectAsyncStep()
                                                                  : s.ConnectAsyncCheckAt(GetTickMs());
    }
    // Every answer ends the exchange: the peer has said all it will say.
    FUZZ_CHECK(r != kAsyncWait);
    if (r == kAsyncDone) {
      FUZZ_CHECK(s.TunnelEstablished);
      FUZZ_CHECK(seenCode >= 200 && seenCode <= 299);
    }
    s.ConnectAsyncReset();
  } catch (const Exception&) {
  }
  return 0;
}
