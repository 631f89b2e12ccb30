/*
 * Checks how user settings become connection parameters: time-outs are brought into range and
 * converted to milliseconds, and the proxy is picked from the settings, the call's mode or the
 * environment. Most tests build a maker from one shared set of settings, fill a parameter record
 * and compare its fields. The environment is process-wide, so tests that depend on it hold a scope
 * object that clears the proxy variables first. The last test covers the link attributes, which
 * are packed into one option word.
 */
#include "net/connmaker.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/config.h"
#include "net/connection.h"
#include "net/linkattr.h"
#include "net/neterrors.h"

namespace {

// Sets HTTP_PROXY (under the given name) for the scope of one test.
class TEnvProxy {
 public:
  // Both spellings are removed first, so a proxy set on the host machine cannot change the result.
  // A null value leaves them unset. The name is kept as a pointer for the destructor and must
  // outlive the object.
  TEnvProxy(const char* name, const char* value) : name_(name) {
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("http_proxy");
    if (value != nullptr) ::setenv(name, value, 1);
  }
  ~TEnvProxy() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The proxy details are filled in for every type, even for none, so that a test can see them being
// left out.
TZOLInternetParameters Settings(uint8_t type) {
  TZOLInternetParameters s;
  s.ProxyType = type;
  s.ProxyAddress = u"proxy.example";
  s.ProxyPort = 1080;
  s.ProxyUsername = u"user";
  s.ProxyPassword = u"pass";
  s.ProxyCharsetName = u"CP1252";
  return s;
}

TEST(ConnectionMaker, TimeOutsAreClamped) {
  struct Case {
    // Inputs are in seconds. Zero picks the default, and other values are limited: a connect time
    // of 45 becomes 30 s, an activity time of 2 becomes 3 s and 31 becomes 30 s.
    int32_t connect, proxy, io;
    int32_t connectMs, proxyMs, ioSec;
  } cases[] = {
      {0, 0, 0, 10000, 5000, 8},
      {45, 25, 2, 30000, 20000, 3},
      {7, 3, 31, 7000, 3000, 30},
  };
  for (const Case& c : cases) {
    TZOLInternetParameters s = Settings(0);
    s.ConnectTimeout = c.connect;
    s.ProxyConnectTimeout = c.proxy;
    s.ActivityTimeout = c.io;
    TZOLConnectionMaker maker(s);
    TZOLConnectionParams p;
    maker.FillParams(p, 0);
    EXPECT_EQ(c.connectMs, p.ConnectTimeout);
    EXPECT_EQ(c.proxyMs, p.ProxyConnectTimeout);
    EXPECT_EQ(c.ioSec * 1000, p.ReadTimeout);
    EXPECT_EQ(c.ioSec * 1000, p.WriteTimeout);
    EXPECT_EQ(u"CP1252", p.CharsetName);
  }
  TZOLConnectionMaker maker(Settings(0));
  // The two setters use different units: seconds here, milliseconds in the next call.
  maker.SetIoTimeout(12);
  maker.SetConnectTimeoutMs(4000);
  TZOLConnectionParams p;
  maker.FillParams(p, 0);
  EXPECT_EQ(12000, p.ReadTimeout);
  EXPECT_EQ(4000, p.ConnectTimeout);
}

TEST(ConnectionMaker, ProxyModes) {
  TEnvProxy env("HTTP_PROXY", nullptr);
  struct Case {
    // Modes 0 and 2 follow the configured type, while 1 and 7 go direct whatever the type is.
    uint8_t type, mode, kind;
  } cases[] = {
      {kProxySocks5, 0, kProxySocks5}, {kProxySocks5, 2, kProxySocks5}, {kProxySocks5, 1, kProxyNone},
      {kProxySocks4, 7, kProxyNone},   {kProxyHttp, 0, kProxyHttp},     {kProxyNone, 0, kProxyNone},
      // "System" without a proxy in the environment goes direct.
      {kProxySystem, 0, kProxyNone},
  };
  for (const Case& c : cases) {
    TZOLConnectionMaker maker(Settings(c.type));
    TZOLConnectionParams p;
    maker.FillParams(p, c.mode);
    EXPECT_EQ(c.kind, p.ProxyKind) << int(c.type) << "/" << int(c.mode);
    if (c.kind == kProxyNone) {
      EXPECT_EQ(u"", p.ProxyHost);
      EXPECT_EQ(u"", p.ProxyUser);
    } else {
      EXPECT_EQ(u"proxy.example", p.ProxyHost);
      EXPECT_EQ(1080, p.ProxyPort);
      EXPECT_EQ(u"user", p.ProxyUser);
      EXPECT_EQ(u"pass", p.ProxyPassword);
    }
  }
  TZOLConnectionMaker bad(Settings(9));
  TZOLConnectionParams p;
  EXPECT_THROW(bad.FillParams(p, 0), EZOLErrorInvalidProxyType);
  // Mode 1 goes direct without looking at the type, so the invalid 9 does no harm here.
  EXPECT_NO_THROW(bad.FillParams(p, 1));
}

TEST(ConnectionMaker, SystemProxyFromTheEnvironment) {
  {
    TEnvProxy env("http_proxy", "hTTp://cache.example:3128");
    TZOLConnectionParams p;
    TZOLConnectionMaker(Settings(kProxySystem)).FillParams(p, 0);
    EXPECT_EQ(kProxyHttp, p.ProxyKind);
    EXPECT_EQ(u"cache.example", p.ProxyHost);
    EXPECT_EQ(3128, p.ProxyPort);
    // The environment value carries no login, so the user name still comes from the settings.
    EXPECT_EQ(u"user", p.ProxyUser);
  }
  // These have the host:port form with an unusable half, an empty host or port 0, and are reported
  // as errors.
  for (const char* value : {":3128", "cache.example:0"}) {
    TEnvProxy env("HTTP_PROXY", value);
    TZOLConnectionParams p;
    EXPECT_THROW(TZOLConnectionMaker(Settings(kProxySystem)).FillParams(p, 0),
                 EZOLErrorInvalidDefaultProxy)
        << value;
  }
  // These do not match the accepted form at all and count as no proxy rather than as an error.
  for (const char* value : {"cache.example:3128/", "https://cache.example:3128", "cache"}) {
    TEnvProxy env("HTTP_PROXY", value);
    TZOLConnectionParams p;
    TZOLConnectionMaker(Settings(kProxySystem)).FillParams(p, 0);
    EXPECT_EQ(kProxyNone, p.ProxyKind) << value;
  }
}

TEST(ConnectionMaker, NewConnectionAndFailedFill) {
  TZOLInternetParameters s = Settings(kProxyNone);
  s.ActivityTimeout = 5;
  TZOLConnectionMaker maker(s);
  auto conn = maker.NewConnection(true);
  EXPECT_TRUE(conn->RaiseOnPeerClosed);
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_EQ(5000, conn->Params().ReadTimeout);
  // A fill that fails leaves the connection's parameters alone.
  TZOLConnectionMaker bad(Settings(9));
  // The connection already holds 5000 from the good maker, so a partly applied fill would be
  // noticed.
  EXPECT_THROW(ApplyMakerParams(*conn, bad, 0), EZOLErrorInvalidProxyType);
  EXPECT_EQ(5000, conn->Params().ReadTimeout);
}

TEST(LinkAttr, OptionWord) {
  TZOLLinkAttr a;
  EXPECT_EQ(0u, a.Options());
  a.SetSoundAck(1);
  a.SetListFormat(7);
  // Format 7 leaves 3 in the two low bits and must not spill into the bits above them.
  EXPECT_EQ(0x3u | kOptSoundAck, a.Options());
  a.SetListFormat(1);
  // Setting the format again replaces the old bits; merging 1 into 3 would have left 3.
  EXPECT_EQ(0x1u | kOptSoundAck, a.Options());
  const uint32_t before = a.Options();
  a.SetSpeakerInfo(true);
  // One switch drives two bits, 7 and 11, and turning it off must clear both.
  EXPECT_EQ(before | 0x880u, a.Options());
  a.SetSpeakerInfo(false);
  EXPECT_EQ(before, a.Options());
  a.SetUnicode(1);
  a.SetShortFrames(true);
  a.SetCompressList(true);
  a.SetTempMuteBlock(true);
  a.SetNetChangeInfo(true);
  a.SetMoveClient(true);
  a.SetExtender1(true);
  // The setter was called with true, yet the bit must not appear in the word.
  EXPECT_EQ(0u, a.Options() & kOptExtender1);
  EXPECT_EQ(0x1u | kOptSoundAck | kOptUnicode | kOptShortFrames | kOptCompressList |
                kOptTempMuteBlock | kOptNetChangeInfo | kOptMoveClient,
            a.Options());
  a.SetMoveClient(false);
  EXPECT_EQ(0u, a.Options() & kOptMoveClient);
  // Bits 5, 6 and 12 never reach the login line.
  EXPECT_EQ(0u, LoginOptionWord((1u << 5) | kOptCompressList | kOptExtender1) &
                    ((1u << 5) | kOptCompressList | kOptExtender1));
  a.SetNetwork(u"Net");
  EXPECT_EQ(u"Net", a.Network());
}

}  // namespace
