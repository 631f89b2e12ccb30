// SOCKS4, SOCKS4a, SOCKS5 and HTTP CONNECT against a scripted fake proxy on
// loopback: the exact bytes on the wire, refusals, stalls and malformed
// answers. The fake proxy's side follows the protocols (RFC 1928, RFC 1929,
// SOCKS4/4a, HTTP/1.0 CONNECT), not the client code.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/tcpsocket.h"
#include "net/tick.h"
#include "support/sockpeers.h"

namespace {

// Builds a byte string from numbers. Unlike a plain string literal it may hold zero bytes, which
// nearly all of these messages contain.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Makes binary logs readable when a comparison fails. The loop variable is unsigned so that 0xBB
// prints as BB and is not sign-extended; buf holds two digits, a blank and the final NUL.
std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Cuts each UTF-16 unit to one char. That is enough for test messages but not a conversion to
// UTF-8.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

using ProxyReport = std::tuple<TSocketProxyType, THookSocketReason, std::u16string>;

// A socket that records what its hooks are told and never throws.
struct TProxySocket : TTCPBlockSocket {
  std::vector<std::pair<THookSocketReason, std::u16string>> reports;
  std::vector<ProxyReport> proxyReports;
  std::vector<std::pair<int32_t, std::string>> answers;
  // The hooks capture this, so the socket has to stay where it was constructed: a copy's hooks
  // would still write into the original's lists.
  TProxySocket() {
    // Errors are left in LastError, which the tests read after each connect.
    RaiseOnError = false;
    OnStatus = [this](TBlockSocket&, THookSocketReason r, const std::u16string& v) {
      reports.emplace_back(r, v);
    };
    OnProxyStatus = [this](TTCPBlockSocket&, TSocketProxyType t, THookSocketReason r,
                           const std::u16string& v) { proxyReports.emplace_back(t, r, v); };
    OnTunnelAnswer = [this](TTCPBlockSocket&, int32_t code, const std::string& text) {
      answers.emplace_back(code, text);
    };
  }
  // True if the reason was reported with any value; the overload below also wants the value to
  // match.
  bool Reported(THookSocketReason r) const {
    for (const auto& [reason, value] : reports)
      if (reason == r) return true;
    return false;
  }
  bool Reported(THookSocketReason r, const std::u16string& value) const {
    for (const auto& [reason, v] : reports)
      if (reason == r && v == value) return true;
    return false;
  }
  bool ProxyReported(THookSocketReason r) const {
    for (const auto& [type, reason, value] : proxyReports)
      if (reason == r) return true;
    return false;
  }
  // The proxy's answers come from a thread of this process: the time-outs
  // are the usual ceiling, and a test that wants one to run out sets it.
  void UseSocks(uint16_t port, uint8_t version) {
    SocksHost = u"127.0.0.1";
    SocksPort = PortText(port);
    SocksVersion = version;
    SocksTimeout = kEventWaitMs;
    ConnectTimeout = kEventWaitMs;
  }
  void UseHttp(uint16_t port) {
    TunnelHost = u"127.0.0.1";
    TunnelPort = PortText(port);
    TunnelTimeout = kEventWaitMs;
    ConnectTimeout = kEventWaitMs;
  }
};

const std::string kSocks5Ok = B({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0xD2});

// A SOCKS5 proxy without authentication that grants a CONNECT to an
// eleven-byte host name.
void Socks5NoAuthToElevenByteName(TPeerConn& c) {
  // The only accepted offer is one method, 0, no authentication. Anything else ends the script
  // without a grant, so the client's connect cannot succeed.
  if (c.Read(3) != B({5, 1, 0})) return;
  c.Write(B({5, 0}));
  // Five bytes up to and including the name length, eleven for the name and two for the port, 18
  // in all. A name of another length would leave this read short or bytes unread.
  c.Read(5 + 11 + 2);
  c.Write(kSocks5Ok);
  // Holds the proxy's side open until the client closes, so the client never sees an early end of
  // the connection.
  c.WaitClosed();
}

// ---- SOCKS5 ----

TEST(Socks5, NameWithoutUserOnTheWire) {
  TScriptedPeer proxy(Socks5NoAuthToElevenByteName);
  TProxySocket s;
  s.UseSocks(proxy.Port(), kSocksVersion5);
  s.Connect(u"example.org", u"443");
  EXPECT_EQ(0, s.LastError) << Narrow(s.LastErrorText);
  EXPECT_TRUE(s.UsingSocks);
  // The remote address is the destination as the caller gave it, not the proxy's 127.0.0.1. The
  // name was never resolved here; it went to the proxy as text.
  EXPECT_EQ(u"example.org", s.RemoteAddressText());
  EXPECT_EQ(u"10.0.0.1", s.SocksLocalHost);
  EXPECT_EQ(u"1234", s.SocksLocalPort);
  // Close first, then join: the script waits for the client to close, so joining first would wait
  // on a socket still open. The log is read only after the join, when the proxy's thread no longer
  // writes to it.
  s.CloseSocket();
  proxy.Join();
  // Port 443 is sent high byte first as 0x01 0xBB.
  EXPECT_EQ(Hex(B({5, 1, 0}) + B({5, 1, 0, 3, 11}) + "example.org" + B({1, 0xBB})), Hex(proxy.Log()));
}

TEST(Socks5, UserPasswordAndAddressForms) {
  struct Case {
    std::u16string host;
    std::string wire;
  } cases[] = {
      {u"192.0.2.1", B({1, 192, 0, 2, 1})},
      {u"2001:db8::1", B({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      // An international name goes out in its ASCII form.
      {u"b\u00fccher.example", B({3, 21}) + "xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    // The address forms differ in length, so the request has 10 bytes for IPv4, 22 for IPv6 and 28
    // for the name (3 + 1 + 1 + 21 + 2). The script reads exactly that many before it answers.
    const std::string request = B({5, 1, 0}) + c.wire + B({0, 80});
    TScriptedPeer proxy([&](TPeerConn& conn) {
      // With a user set the client offers two methods, 2 (user and password) before 0 (none).
      if (conn.Read(4) != B({5, 2, 2, 0})) return;
      conn.Write(B({5, 2}));
      // The login message has its own version, 1, then each field after its length: 1 for "u", 2
      // for "pw".
      if (conn.Read(6) != B({1, 1, 'u', 2, 'p', 'w'})) return;
      conn.Write(B({1, 0}));
      conn.Read(request.size());
      // A reply carrying a name.
      conn.Write(B({5, 0, 0, 3, 4}) + "host" + B({0x1F, 0x90}));
      conn.WaitClosed();
    });
    TProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion5);
    s.SocksUser = u"u";
    s.SocksPassword = u"pw";
    s.Connect(c.host, u"80");
    EXPECT_EQ(0, s.LastError) << Narrow(c.host);
    EXPECT_EQ(u"host", s.SocksLocalHost);
    // The reply's port bytes 0x1F 0x90 are 31 * 256 + 144 = 8080.
    EXPECT_EQ(u"8080", s.SocksLocalPort);
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ(Hex(B({5, 2, 2, 0, 1, 1, 'u', 2, 'p', 'w'}) + request), Hex(proxy.Log())) << Narrow(c.host);
  }
}

// Answers that must fail the connect; the log must show where it stopped.
TEST(Socks5, Refusals) {
  // The error is -2 where the proxy's answer is a refusal or breaks the protocol. The other two
  // are Linux socket errors: 104 when the connection ends in the middle of an answer, 110 when no
  // answer comes in time.
  struct Case {
    const char* name;
    bool withUser;
    std::function<void(TPeerConn&)> script;
    int32_t error;
    std::string wire;
  } cases[] = {
      {"no acceptable method", false,
       [](TPeerConn& c) { c.Read(3); c.Write(B({5, 0xFF})); c.WaitClosed(); }, -2, B({5, 1, 0})},
      {"user method not offered", false,
       [](TPeerConn& c) { c.Read(3); c.Write(B({5, 2})); c.WaitClosed(); }, -2, B({5, 1, 0})},
      {"wrong version", false,
       [](TPeerConn& c) { c.Read(3); c.Write(B({4, 0})); c.WaitClosed(); }, -2, B({5, 1, 0})},
      {"credentials refused", true,
       [](TPeerConn& c) { c.Read(4); c.Write(B({5, 2})); c.Read(6); c.Write(B({1, 1})); c.WaitClosed(); },
       -2, B({5, 2, 2, 0, 1, 1, 'u', 2, 'p', 'w'})},
      {"general failure", false,
       [](TPeerConn& c) { c.Read(3); c.Write(B({5, 0})); c.Read(10); c.Write(B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})); c.WaitClosed(); },
       -2, B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 1, 0, 80})},
      {"SOCKS4 success code in a SOCKS5 reply", false,
       [](TPeerConn& c) { c.Read(3); c.Write(B({5, 0})); c.Read(10); c.Write(B({5, 90, 0, 1, 0, 0, 0, 0, 0, 0})); c.WaitClosed(); },
       -2, B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 1, 0, 80})},
      {"short answer", false,
       [](TPeerConn& c) { c.Read(3); c.Write(B({5})); }, 104, B({5, 1, 0})},
      {"stall", false,
       [](TPeerConn& c) { c.Read(3); c.WaitClosed(); }, 110, B({5, 1, 0})},
  };
  for (const Case& c : cases) {
    TScriptedPeer proxy(c.script);
    TProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion5);
    // Only the stall is meant to run out of time. The other cases keep the long ceiling, so a slow
    // machine cannot turn their result into a time-out.
    if (c.error == 110) s.SocksTimeout = 300;
    if (c.withUser) {
      s.SocksUser = u"u";
      s.SocksPassword = u"pw";
    }
    s.Connect(u"192.0.2.1", u"80");
    EXPECT_EQ(c.error, s.LastError) << c.name;
    // The proxy's own connect is reported, the destination's is not.
    EXPECT_FALSE(s.Reported(HR_Connect, u"192.0.2.1:80")) << c.name;
    s.CloseSocket();
    proxy.Join();
    // The log ends at the step that was refused. After rejected credentials, for example, it holds
    // the offer and the login but no connect request.
    EXPECT_EQ(Hex(c.wire), Hex(proxy.Log())) << c.name;
  }
}

TEST(Socks5, FieldsLongerThan255BytesFail) {
  // Round 0 has a long user, round 1 a long password and round 2 a long host name. The first two
  // need the login method, so the proxy selects 2 for them and 0 for the last.
  for (int which = 0; which < 3; ++which) {
    const bool withUser = which < 2;
    TScriptedPeer proxy([withUser](TPeerConn& c) {
      c.Read(withUser ? 4 : 3);
      c.Write(B({5, withUser ? 2 : 0}));
      c.WaitClosed();
    });
    TProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion5);
    // SOCKS5 stores each of these lengths in one byte. 300 would wrap to 44, and the proxy would
    // take the remaining 256 bytes for the fields that follow.
    const std::u16string longText(300, u'a');
    std::u16string host = u"example.org";
    if (which == 0) {
      s.SocksUser = longText;
    } else if (which == 1) {
      s.SocksUser = u"u";
      s.SocksPassword = longText;
    } else {
      host = longText;
    }
    s.Connect(host, u"80");
    EXPECT_EQ(90, s.LastError) << which;
    s.CloseSocket();
    proxy.Join();
    // Nothing with a wrapped length byte went out: only the method offer.
    EXPECT_EQ(withUser ? 4u : 3u, proxy.Log().size()) << which;
  }
}

// A destination name (it may come from a server) holding a line break, a
// blank or a NUL would end the request early and hand the rest to the proxy
// as its own input: the connect fails before the request goes out.
TEST(ProxyRequest, HostWithBlanksOrControlBytesIsRefused) {
  // The SOCKS5 case is refused only after the method exchange, so its three-byte offer is on the
  // wire. The other two kinds send nothing before the request, so their proxy must see no byte at
  // all.
  struct Case {
    const char* name;
    int kind;  // 0 HTTP, 4 SOCKS4a, 5 SOCKS5
    std::u16string host;
    std::string wire;  // what the proxy may see
  } cases[] = {
      {"HTTP line break", 0, u"a.example:80 HTTP/1.0\r\nX-Smuggled: 1\r\n", ""},
      {"HTTP blank", 0, u"a.example b", ""},
      {"SOCKS4a NUL", 4, std::u16string(u"a.example\0b.example", 19), ""},
      {"SOCKS5 blank", 5, u"a.example b", B({5, 1, 0})},
  };
  for (const Case& c : cases) {
    TScriptedPeer proxy([&](TPeerConn& conn) {
      // The left side of the condition keeps the other kinds from reading. Only SOCKS5 needs an
      // answer here, so that the client gets as far as building its request.
      if (c.kind == 5 && conn.Read(3) == B({5, 1, 0})) conn.Write(B({5, 0}));
      conn.WaitClosed();
    });
    TProxySocket s;
    if (c.kind == 0)
      s.UseHttp(proxy.Port());
    else
      s.UseSocks(proxy.Port(), c.kind == 4 ? kSocksVersion4 : kSocksVersion5);
    s.Connect(c.host, u"80");
    EXPECT_EQ(kSockErrHostNotFound, s.LastError) << c.name;
    // The destination must not be reported as connected, in the same host:port form a successful
    // connect would use.
    EXPECT_FALSE(s.Reported(HR_Connect, c.host + u":80")) << c.name;
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ(Hex(c.wire), Hex(proxy.Log())) << c.name;
  }
}

// ---- SOCKS4 and 4a ----

TEST(Socks4, AddressAndNameRequests) {
  struct Case {
    std::u16string host;
    std::string wire;
  } cases[] = {
      {u"192.0.2.1", B({4, 1, 0, 80, 192, 0, 2, 1, 'u', 0})},
      {u"example.org", B({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0}) + "example.org" + B({0})},
  };
  for (const Case& c : cases) {
    TScriptedPeer proxy([&](TPeerConn& conn) {
      conn.Read(c.wire.size());
      // Unlike in SOCKS5, the port comes before the address: 0x1F90 is 8080, then 10.1.2.3. Code
      // 90 is SOCKS4's grant.
      conn.Write(B({0, 90, 0x1F, 0x90, 10, 1, 2, 3}));
      conn.WaitClosed();
    });
    TProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion4);
    s.SocksUser = u"u";
    s.Connect(c.host, u"80");
    EXPECT_EQ(0, s.LastError) << Narrow(c.host);
    EXPECT_TRUE(s.UsingSocks);
    EXPECT_EQ(c.host, s.RemoteAddressText());
    EXPECT_EQ(u"10.1.2.3", s.SocksLocalHost);
    EXPECT_EQ(u"8080", s.SocksLocalPort);
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ(Hex(c.wire), Hex(proxy.Log())) << Narrow(c.host);
  }
}

TEST(Socks4, RefusedReplies) {
  // 91 is a refusal; 0 is SOCKS5's success code, not SOCKS4's; the first
  // byte of a SOCKS4 reply must be 0.
  for (const std::string& reply : {B({0, 91, 0, 0, 0, 0, 0, 0}), B({0, 0, 0, 0, 0, 0, 0, 0}),
                                   B({4, 90, 0, 0, 0, 0, 0, 0})}) {
    TScriptedPeer proxy([&](TPeerConn& c) {
      // Without a user the request is 8 fixed bytes and the zero that ends the empty user field.
      c.Read(9);
      c.Write(reply);
      c.WaitClosed();
    });
    TProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion4);
    s.Connect(u"192.0.2.1", u"80");
    EXPECT_EQ(-2, s.LastError) << Hex(reply);
    // The third reply has a wrong first byte, so its code is not compared; the other two must
    // leave 91 and 0 in SocksReplyCode.
    if (reply[0] == 0) {
      EXPECT_EQ(static_cast<uint8_t>(reply[1]), s.SocksReplyCode);
    }
    EXPECT_FALSE(s.Reported(HR_Connect, u"192.0.2.1:80"));
    s.CloseSocket();
  }
}

// ---- HTTP CONNECT ----

TEST(HttpTunnel, RequestOnTheWire) {
  // The IPv6 address goes into brackets because its colons would otherwise run into the one before
  // the port.
  struct Case {
    std::u16string user;
    std::string wire;
  } cases[] = {
      {u"", "CONNECT [2001:db8::1]:5000 HTTP/1.0\r\n\r\n"},
      {u"u", "CONNECT [2001:db8::1]:5000 HTTP/1.0\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    TScriptedPeer proxy([](TPeerConn& conn) {
      conn.ReadUntil("\r\n\r\n");
      // A status line of exactly twelve characters.
      conn.Write("HTTP/1.0 200\r\n\r\n");
      conn.WaitClosed();
    });
    TProxySocket s;
    s.UseHttp(proxy.Port());
    s.TunnelUser = c.user;
    // The password is set in both cases, yet the first expects no authorization line: the user
    // name decides whether one is sent.
    s.TunnelPassword = u"pw";
    s.Connect(u"2001:db8::1", u"5000");
    EXPECT_EQ(0, s.LastError) << Narrow(s.LastErrorText);
    EXPECT_TRUE(s.TunnelEstablished);
    EXPECT_EQ(u"[2001:db8::1]", s.TunnelRemoteHost);
    // The remote address keeps the bracketed form used in the request, not the bare form given to
    // Connect.
    EXPECT_EQ(u"[2001:db8::1]", s.RemoteAddressText());
    ASSERT_EQ(1u, s.answers.size());
    EXPECT_EQ(200, s.answers[0].first);
    EXPECT_EQ("", s.answers[0].second);
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ(c.wire, proxy.Log());
  }
}

TEST(HttpTunnel, FailingAnswers) {
  // A code of -1 means that the first line could not be read as an HTTP status. Code 0 marks the
  // oversized answer, for which the answer hook is not checked.
  struct Case {
    std::string answer;
    int32_t error;
    int32_t code;
    bool proxyError;  // reported through OnProxyStatus (else the status hook)
  } cases[] = {
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", 111, 503, true},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 111, 407, true},
      {"HTTP/1.0 504 Gateway Timeout\r\n\r\n", 111, 504, false},
      {"HTTP/1.0 20\r\n\r\n", 111, -1, true},            // eleven characters
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", 111, -1, true},    // not HTTP
      {"HTTP/1.0 200 OK\r\nVia: x\r\n", 110, 200, false},  // no empty line
      {"HTTP/1.0 200 " + std::string(9000, 'x') + "\r\n", 90, 0, false},
  };
  for (const Case& c : cases) {
    TScriptedPeer proxy([&](TPeerConn& conn) {
      conn.ReadUntil("\r\n\r\n");
      conn.Write(c.answer);
      conn.WaitClosed();
    });
    TProxySocket s;
    s.UseHttp(proxy.Port());
    // This answer has a good status line but never ends its headers, so the client waits until the
    // tunnel time-out. The short limit keeps that wait small.
    if (c.error == 110) s.TunnelTimeout = 300;
    s.Connect(u"192.0.2.1", u"80");
    // The first 20 characters identify the case and keep the 9000-byte answer out of the failure
    // text.
    const std::string name = c.answer.substr(0, 20);
    EXPECT_EQ(c.error, s.LastError) << name;
    EXPECT_FALSE(s.TunnelEstablished) << name;
    // No connect at all may reach the status hook, even where the proxy's first line said 200.
    EXPECT_FALSE(s.Reported(HR_Connect)) << name;
    if (c.code != 0) {
      ASSERT_EQ(1u, s.answers.size()) << name;
      EXPECT_EQ(c.code, s.answers[0].first) << name;
    }
    if (c.error == 111) {
      // A 504 comes from a proxy that works but got no answer from the destination, so it goes to
      // the status hook. The other refusals count as the proxy's own errors.
      EXPECT_EQ(c.proxyError, s.ProxyReported(HR_Error)) << name;
    }
    if (c.code == 503) {
      EXPECT_EQ("Service Unavailable", s.answers[0].second);
    }
    s.CloseSocket();
  }
}

// ---- asynchronous proxy connects ----

TEST(AsyncProxy, Socks5ReportsAndRestores) {
  TScriptedPeer proxy(Socks5NoAuthToElevenByteName);
  TProxySocket s;
  s.UseSocks(proxy.Port(), kSocksVersion5);
  // With equal values the check of ConnectTimeout below could not tell a restored time-out from
  // one that still holds the SOCKS value.
  s.SocksTimeout = kEventWaitMs + 1000;  // apart from the user's connect time-out
  EXPECT_EQ(kAsyncDone, DriveAsyncConnect(s, u"example.org", u"443"));
  EXPECT_EQ(0, s.LastError);
  const std::u16string proxyAddress = u"127.0.0.1:" + PortText(proxy.Port());
  ASSERT_GE(s.proxyReports.size(), 2u);
  // During the connect the proxy's progress goes to the proxy hook: first its own address, then
  // the destination once the exchange has succeeded.
  EXPECT_EQ(ProxyReport(spt_SocksProxy, HR_ResolvingBegin, proxyAddress), s.proxyReports[0]);
  EXPECT_EQ(ProxyReport(spt_SocksProxy, HR_Connect, u"example.org"), s.proxyReports[1]);
  // The user's status hook hears only of the destination, once. Reports about the proxy's address
  // must not leak into it.
  ASSERT_EQ(1u, s.reports.size());
  EXPECT_EQ(std::make_pair(HR_ResolvingBegin, std::u16string(u"example.org")), s.reports[0]);
  // The reset ends the asynchronous connect and gives the user's time-out and status hook back;
  // the destination stays known afterwards.
  s.ConnectAsyncReset();
  EXPECT_EQ(kEventWaitMs, s.ConnectTimeout);
  s.DoStatus(HR_Wait, u"mine");  // the user's hook is back
  EXPECT_EQ(HR_Wait, s.reports.back().first);
  EXPECT_EQ(u"example.org", s.RemoteAddressText());
  s.CloseSocket();
  proxy.Join();
  EXPECT_EQ(Hex(B({5, 1, 0, 5, 1, 0, 3, 11}) + "example.org" + B({1, 0xBB})), Hex(proxy.Log()));
}

TEST(AsyncProxy, Socks5WithCredentialsAndSocks4) {
  {
    // The reads follow the client's messages: 4 bytes of offer, 6 of login and 10 of request with
    // an IPv4 address. Each answer is sent only after its message has arrived.
    TScriptedPeer proxy([](TPeerConn& c) {
      c.Read(4);
      c.Write(B({5, 2}));
      c.Read(6);
      c.Write(B({1, 0}));
      c.Read(10);
      c.Write(kSocks5Ok);
      c.WaitClosed();
    });
    TProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion5);
    s.SocksUser = u"u";
    s.SocksPassword = u"pw";
    EXPECT_EQ(kAsyncDone, DriveAsyncConnect(s, u"192.0.2.1", u"80"));
    s.ConnectAsyncReset();
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ(Hex(B({5, 2, 2, 0, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 1, 192, 0, 2, 1, 0, 80})), Hex(proxy.Log()));
  }
  {
    TScriptedPeer proxy([](TPeerConn& c) {
      // SOCKS4 has no method exchange, so a single request of 8 bytes and the empty user's zero is
      // answered by a single reply.
      c.Read(9);
      c.Write(B({0, 90, 0, 0, 0, 0, 0, 0}));
      c.WaitClosed();
    });
    TProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion4);
    EXPECT_EQ(kAsyncDone, DriveAsyncConnect(s, u"192.0.2.1", u"80"));
    s.ConnectAsyncReset();
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ(Hex(B({4, 1, 0, 80, 192, 0, 2, 1, 0})), Hex(proxy.Log()));
  }
}

// Method 0xFF means that the proxy accepts none of those offered, so the client must stop before
// it names the destination.
TEST(AsyncProxy, Socks5RefusedMethodSendsNoRequest) {
  TScriptedPeer proxy([](TPeerConn& c) {
    c.Read(3);
    c.Write(B({5, 0xFF}));
    c.WaitClosed();
  });
  TProxySocket s;
  s.UseSocks(proxy.Port(), kSocksVersion5);
  EXPECT_EQ(kAsyncFailed, DriveAsyncConnect(s, u"example.org", u"443"));
  EXPECT_EQ(-2, s.LastError);
  // The failing counterpart of ConnectAsyncReset: afterwards the proxy hook has heard of the error
  // and the user's connect time-out is back.
  s.ConnectAsyncFail(s.LastError);
  EXPECT_TRUE(s.ProxyReported(HR_Error));
  EXPECT_EQ(kEventWaitMs, s.ConnectTimeout);
  s.CloseSocket();
  proxy.Join();
  EXPECT_EQ(Hex(B({5, 1, 0})), Hex(proxy.Log()));
}

// A step is valid only after ConnectAsyncStart. Nothing listens on these ports for the test; the
// call has to raise before it needs a connection.
TEST(AsyncProxy, StepWithoutStartRaises) {
  TProxySocket s;
  s.UseSocks(1080, kSocksVersion5);
  try {
    s.ConnectAsyncStep();
    FAIL();
  } catch (const Exception& e) {
    // The same text is raised with a SOCKS proxy set, although it speaks of http.
    EXPECT_STREQ("Invalid http proxy async status", e.what());
  }
  // Clearing the SOCKS host leaves only the tunnel configured, so the second check takes the HTTP
  // path.
  s.SocksHost.clear();
  s.UseHttp(3128);
  EXPECT_THROW(s.ConnectAsyncStep(), Exception);
}

TEST(AsyncProxy, HttpTunnel) {
  TScriptedPeer proxy([](TPeerConn& c) {
    c.ReadUntil("\r\n\r\n");
    // The answer may use HTTP/1.1 although the request says 1.0, and it may carry more header
    // lines. The tunnel is open only after the empty line.
    c.Write("HTTP/1.1 200 Connection established\r\nProxy-agent: fake\r\n\r\n");
    c.WaitClosed();
  });
  TProxySocket s;
  s.UseHttp(proxy.Port());
  s.TunnelUser = u"u";
  s.TunnelPassword = u"pw";
  EXPECT_EQ(kAsyncDone, DriveAsyncConnect(s, u"2001:db8::1", u"5000"));
  EXPECT_EQ(u"[2001:db8::1]", s.TunnelRemoteHost);
  EXPECT_EQ(u"5000", s.TunnelRemotePort);
  ASSERT_EQ(1u, s.answers.size());
  EXPECT_EQ("Connection established", s.answers[0].second);
  EXPECT_TRUE(s.ProxyReported(HR_Connect));
  s.ConnectAsyncReset();
  s.CloseSocket();
  proxy.Join();
  EXPECT_EQ("CONNECT [2001:db8::1]:5000 HTTP/1.0\r\nProxy-Authorization: Basic dTpwdw==\r\n\r\n",
            proxy.Log());
}

TEST(AsyncProxy, HttpSilentProxyTimesOut) {
  TScriptedPeer proxy([](TPeerConn& c) { c.WaitClosed(); });
  TProxySocket s;
  s.UseHttp(proxy.Port());
  // The connect time-out is replaced by these 200 ms as well, so the whole limit is 200 + 200 =
  // 400 ms. The check below asks for 350 to allow for timer rounding.
  s.TunnelTimeout = 200;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kAsyncFailed, DriveAsyncConnect(s, u"192.0.2.1", u"80"));
  EXPECT_EQ(110, s.LastError);
  // The limit is the connect time-out (the tunnel's while it stands in) plus
  // the tunnel time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  s.ConnectAsyncFail(s.LastError);
  // The 200 ms that stood in for the connect time-out must not stay behind after the failure.
  EXPECT_EQ(kEventWaitMs, s.ConnectTimeout);
  s.CloseSocket();
}

TEST(AsyncProxy, Http504GoesThroughTheForwarder) {
  TScriptedPeer proxy([](TPeerConn& c) {
    c.ReadUntil("\r\n\r\n");
    c.Write("HTTP/1.0 504 Gateway Timeout\r\n\r\n");
    c.WaitClosed();
  });
  TProxySocket s;
  s.UseHttp(proxy.Port());
  EXPECT_EQ(kAsyncFailed, DriveAsyncConnect(s, u"192.0.2.1", u"80"));
  EXPECT_EQ(111, s.LastError);
  // Here the 504 reaches the proxy hook, unlike in the blocking connect, where FailingAnswers
  // expects it at the status hook.
  EXPECT_TRUE(s.ProxyReported(HR_Error));
  s.ConnectAsyncReset();
  s.CloseSocket();
}

// A connect to the proxy that completes at once must still run the exchange.
struct TInstantProxySocket : TProxySocket {
  // Replaces the asynchronous start by a blocking connect. The qualified call picks the base class
  // version, which connects straight to the given address; the derived Connect would run the whole
  // proxy exchange itself.
  int ProxyConnectAsyncStart(const std::u16string& host, const std::u16string& port) override {
    TBlockSocket::Connect(host, port);
    return LastError == 0 ? kAsyncDone : kAsyncFailed;
  }
};

TEST(AsyncProxy, InstantProxyConnectStillExchanges) {
  {
    TScriptedPeer proxy([](TPeerConn& c) {
      if (c.Read(3) != B({5, 1, 0})) return;
      c.Write(B({5, 0}));
      c.Read(10);
      c.Write(kSocks5Ok);
      c.WaitClosed();
    });
    TInstantProxySocket s;
    s.UseSocks(proxy.Port(), kSocksVersion5);
    s.SetNonBlocking(true);
    const int first = s.ConnectAsyncStart(u"192.0.2.1", u"80");
    // The TCP connect is already done, yet the start must ask to wait: the exchange with the proxy
    // has only begun.
    EXPECT_EQ(kAsyncWait, first);
    int r = first;
    // Drives the exchange by hand. Each time data arrives one step runs; when poll gives nothing
    // within the remaining time, the check against the clock decides, so a silent proxy cannot
    // keep the loop going for ever.
    while (r == kAsyncWait) {
      pollfd p{s.Descriptor, POLLIN, 0};
      r = ::poll(&p, 1, static_cast<int>(s.AsyncRemaining)) > 0 ? s.ConnectAsyncStep()
                                                                : s.ConnectAsyncCheckAt(GetTickMs());
    }
    EXPECT_EQ(kAsyncDone, r);
    s.ConnectAsyncReset();
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ(Hex(B({5, 1, 0, 5, 1, 0, 1, 192, 0, 2, 1, 0, 80})), Hex(proxy.Log()));
  }
  {
    TScriptedPeer proxy([](TPeerConn& c) {
      c.ReadUntil("\r\n\r\n");
      c.Write("HTTP/1.0 200 OK\r\n\r\n");
      c.WaitClosed();
    });
    TInstantProxySocket s;
    s.UseHttp(proxy.Port());
    s.SetNonBlocking(true);
    EXPECT_EQ(kAsyncWait, s.ConnectAsyncStart(u"192.0.2.1", u"80"));
    // The request went out during the start, so the socket now waits only for the answer.
    EXPECT_EQ(kAsyncWaitReadable, s.AsyncWaitMask);
    pollfd p{s.Descriptor, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, kEventWaitMs));
    // The answer is short and sent in one write, so a single step is expected to finish the
    // tunnel.
    EXPECT_EQ(kAsyncDone, s.ConnectAsyncStep());
    s.ConnectAsyncReset();
    s.CloseSocket();
    proxy.Join();
    EXPECT_EQ("CONNECT 192.0.2.1:80 HTTP/1.0\r\n\r\n", proxy.Log());
  }
}

TEST(ProxyUnreachable, ErrorsReachTheProxyHook) {
  // Nothing listens on this port, so a connect to it is refused at once with 111.
  const TClosedLoopbackPort closed;
  {
    TProxySocket s;
    s.UseHttp(closed.Port());
    s.Connect(u"192.0.2.1", u"80");
    EXPECT_EQ(111, s.LastError);
    EXPECT_TRUE(s.ProxyReported(HR_Error));
    // The proxy was never reached, so there is no HTTP answer to report.
    EXPECT_TRUE(s.answers.empty());
    // A blocking connect has to restore the status hook on failure too; this direct call shows
    // that it reaches the test's own hook again.
    s.DoStatus(HR_Wait, u"mine");  // the user's hook is back
    EXPECT_EQ(HR_Wait, s.reports.back().first);
  }
  {
    TProxySocket s;
    s.UseSocks(closed.Port(), kSocksVersion5);
    EXPECT_EQ(kAsyncFailed, DriveAsyncConnect(s, u"192.0.2.1", u"80"));
    EXPECT_EQ(111, s.LastError);
    s.ConnectAsyncFail(s.LastError);
    EXPECT_TRUE(s.ProxyReported(HR_Error));
    // With the proxy itself out of reach, neither it nor the destination may be reported as
    // connected.
    EXPECT_FALSE(s.ProxyReported(HR_Connect));
  }
}

}  // namespace
