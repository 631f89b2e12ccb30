// The default proxy taken from an HTTP_PROXY value of any bytes.
#include <stdlib.h>

#include <string>

#include "net/connparams.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool cleared = [] {
    // Only the variable this target sets may be found.
    for (const char* name : {"http_proxy", "Http_Proxy", "HTTP_proxy", "http_PROXY"}) ::unsetenv(name);
    return true;
  }();
  (void)cleared;
  std::string value(reinterpret_cast<const char*>(data), size);
  value = value.substr(0, value.find('\0'));  // an environment value ends at its first zero byte
  ::setenv("HTTP_PROXY", value.c_str(), 1);
  std::u16string host = u"unchanged";
  int32_t port = -7;
  if (ParseEnvHttpProxy(host, port)) {
    FUZZ_CHECK(host.find(u':') == std::u16string::npos);
  } else {
    FUZZ_CHECK(host == u"unchanged" && port == -7);
  }
  return 0;
}
