// The HTTP CONNECT proxy's answer: the status line and the header lines up
// to the empty line, read by the asynchronous tunnel connect from a proxy
// that sends any bytes.
#include "base/error.h"
#include "net/httptunnel.h"
#include "fuzz_util.h"
#include "sockpair.h"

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
  TFuzzProxySocket s;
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
    const int r = FuzzRunAsyncConnect(s, mode & 2 ? u"2001:db8::1" : u"zol.example", u"5300");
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
