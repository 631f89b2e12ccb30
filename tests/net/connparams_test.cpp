/*
 * Covers reading a proxy from the environment and copying connection parameters onto a socket. The
 * parser cases run under a scope object that leaves at most one spelling of the variable set. The
 * socket test applies one proxy kind after another to the same socket, because the settings of the
 * previous kind must be gone each time.
 */
#include "net/connparams.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "net/tcpsocket.h"

namespace {

// Sets exactly one proxy variable (by the given name) for the test's scope.
class TProxyEnv {
 public:
  // Clearing comes first so that no other spelling can win over the one under test. A null name
  // leaves all three unset.
  TProxyEnv(const char* name, const char* value) {
    Clear();
    if (name != nullptr) ::setenv(name, value, 1);
  }
  ~TProxyEnv() { Clear(); }

 private:
  static void Clear() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "Http_Proxy"}) ::unsetenv(n);
  }
};

TEST(EnvHttpProxy, Parsing) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    std::u16string host;
    int32_t port;
  } cases[] = {
      {"http_proxy", "http://proxy.example:3128", true, u"proxy.example", 3128},
      {"Http_Proxy", "HtTp://proxy.example:3128", true, u"proxy.example", 3128},
      {"HTTP_PROXY", "10.1.2.3:8080", true, u"10.1.2.3", 8080},
      {"HTTP_PROXY", "proxy.example:3128/", false, u"", 0},
      {"HTTP_PROXY", "https://proxy.example:3128", false, u"", 0},
      {"HTTP_PROXY", "proxy.example", false, u"", 0},
      {nullptr, nullptr, false, u"", 0},
  };
  for (const Case& c : cases) {
    TProxyEnv env(c.name, c.value);
    // Start values that no case expects, so that a failed parse which still wrote to its outputs
    // would be caught.
    std::u16string host = u"untouched";
    int32_t port = -5;
    EXPECT_EQ(c.ok, ParseEnvHttpProxy(host, port)) << (c.value ? c.value : "unset");
    if (c.ok) {
      EXPECT_EQ(c.host, host) << c.value;
      EXPECT_EQ(c.port, port) << c.value;
    } else {
      EXPECT_EQ(u"untouched", host);
      EXPECT_EQ(-5, port);
    }
  }
  TProxyEnv env("http_proxy", "http://p:1");
  std::u16string value;
  // The raw value comes back with its scheme; splitting it into host and port is the parser's
  // work.
  EXPECT_TRUE(GetEnvHttpProxy(value));
  EXPECT_EQ(u"http://p:1", value);
}

TEST(ApplyParams, OneProxyAtATime) {
  TTCPBlockSocket s;
  TZOLConnectionParams p;
  p.ConnectTimeout = 10000;
  p.ProxyConnectTimeout = 5000;
  p.ProxyHost = u"proxy.example";
  p.ProxyPort = 1080;
  p.ProxyUser = u"user";
  p.ProxyPassword = u"secret";
  p.PreferIPV4 = 0;

  p.ProxyKind = kProxySocks4;
  // Set beforehand to show that applying parameters clears a stop left over from earlier use.
  s.StopFlag = true;
  ApplyParamsToSocket(s, p);
  EXPECT_FALSE(s.RaiseOnError);
  EXPECT_FALSE(s.StopFlag);
  EXPECT_FALSE(s.PreferIPv4);
  EXPECT_EQ(10000, s.ConnectTimeout);
  EXPECT_EQ(u"proxy.example", s.SocksHost);
  // The numeric port becomes decimal text on the socket.
  EXPECT_EQ(u"1080", s.SocksPort);
  EXPECT_EQ(kSocksVersion4, s.SocksVersion);
  EXPECT_EQ(u"user", s.SocksUser);
  EXPECT_EQ(u"secret", s.SocksPassword);
  EXPECT_EQ(5000, s.SocksTimeout);
  EXPECT_TRUE(s.TunnelHost.empty());

  p.ProxyKind = kProxyHttp;
  p.ProxyPort = 3128;
  // Only the user is cleared and the password stays set, yet the tunnel password must come out
  // empty: without a user no password is passed on.
  p.ProxyUser.clear();
  ApplyParamsToSocket(s, p);
  EXPECT_TRUE(s.SocksHost.empty());
  EXPECT_TRUE(s.SocksUser.empty());
  EXPECT_EQ(u"proxy.example", s.TunnelHost);
  EXPECT_EQ(u"3128", s.TunnelPort);
  EXPECT_TRUE(s.TunnelUser.empty());
  EXPECT_TRUE(s.TunnelPassword.empty());
  EXPECT_EQ(5000, s.TunnelTimeout);

  p.ProxyKind = kProxySocks5;
  // Third switch on the same socket: the tunnel host set by the previous step has to be cleared
  // again.
  ApplyParamsToSocket(s, p);
  EXPECT_EQ(kSocksVersion5, s.SocksVersion);
  EXPECT_TRUE(s.TunnelHost.empty());

  p.ProxyKind = kProxyNone;
  ApplyParamsToSocket(s, p);
  EXPECT_TRUE(s.SocksHost.empty());
  EXPECT_TRUE(s.TunnelHost.empty());
}

}  // namespace
