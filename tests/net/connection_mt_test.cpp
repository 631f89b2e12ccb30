// The socket-backed connection against real peers on loopback: scripted
// servers and proxies (for the answers a real proxy will not give on
// demand: refusals, trickling, silence), the real tinyproxy and danted, and
// a second thread that wakes or stops the owner. Also the socket layer's
// limits against slow and hostile peers.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fileops.h"
#include "net/collector.h"
#include "net/connection.h"
#include "net/neterrors.h"
#include "net/resolver.h"
#include "net/tcpsocket.h"
#include "net/tick.h"
#include "net/waiter.h"
#include "support/blocked.h"
#include "support/sockpeers.h"
#include "support/waits.h"

namespace {

using namespace std::chrono_literals;

TZOLConnectionParams Params(uint8_t kind = kProxyNone, uint16_t proxyPort = 0) {
  TZOLConnectionParams p;
  // Long enough that an operation which waits for one of them, instead of
  // ending at once, stands apart from one that ends at once on any machine.
  p.ConnectTimeout = 30000;
  p.ProxyConnectTimeout = 30000;
  p.ReadTimeout = 30000;
  p.WriteTimeout = 30000;
  p.ProxyKind = kind;
  p.ProxyHost = u"127.0.0.1";
  p.ProxyPort = proxyPort;
  p.PreferIPV4 = 1;
  return p;
}

std::string ReadLineOf(TZOLConnection& c) {
  std::string line;
  c.ReadLine(line, 4096);
  return line;
}

// An HTTP proxy that reads the CONNECT request and gives the answer.
TScriptedPeer HttpProxy(std::string answer) {
  return TScriptedPeer([answer](TPeerConn& p) {
    p.ReadUntil("\r\n\r\n");
    p.Write(answer);
    p.WaitClosed();
  });
}

uint32_t Since(uint32_t start) { return TickDiff(start, GetTickMs()); }

TEST(ConnSNPS, DirectLinesEventsAndPeerClose) {
  TScriptedPeer server([](TPeerConn& p) {
    p.Write("one\r\ntwo\r\n");
    p.ReadUntil("\r\n");
  });
  TZOLConnSNPS c(true);
  c.ApplyParams(Params());
  c.SetHost(u"127.0.0.1");
  c.SetPort(server.Port());
  int resolving = 0, connected = 0;
  c.OnResolving = [&](const std::u16string& host, int32_t port) {
    EXPECT_EQ(u"127.0.0.1", host);
    EXPECT_EQ(server.Port(), port);
    ++resolving;
  };
  c.OnConnected = [&] { ++connected; };
  c.Connect();
  EXPECT_EQ(1, resolving);
  EXPECT_EQ(1, connected);
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ("127.0.0.1", c.PeerAddress());
  c.WriteAll("hello\r\n", 7);
  EXPECT_EQ("one", ReadLineOf(c));
  EXPECT_EQ("two", ReadLineOf(c));
  EXPECT_THROW(ReadLineOf(c), EZOLErrorPeerDisconnected);
  EXPECT_FALSE(c.IsOpen());
  server.Join();
  EXPECT_EQ("hello\r\n", server.Log());
}

TEST(ConnSNPS, RefusedConnect) {
  TZOLConnSNPS c(false);
  c.ApplyParams(Params());
  c.SetHost(u"127.0.0.1");
  TClosedLoopbackPort closed;
  c.SetPort(closed.Port());
  bool connected = false;
  c.OnConnected = [&] { connected = true; };
  try {
    c.Connect();
    FAIL() << "connected";
  } catch (const EZOLErrorConnectError& e) {
    EXPECT_EQ(EncodeUtf8(SocketErrorText(111, SysErrorTextW(111))), e.what());
  }
  EXPECT_FALSE(connected);
  EXPECT_FALSE(c.IsOpen());
}

TEST(ConnSNPS, HttpProxyAnswers) {
  {
    auto proxy = HttpProxy("HTTP/1.0 403 Forbidden\r\n\r\n");
    TZOLConnSNPS c(false);
    c.ApplyParams(Params(kProxyHttp, proxy.Port()));
    c.SetHost(u"127.0.0.1");
    c.SetPort(1);
    try {
      c.Connect();
      FAIL() << "connected";
    } catch (const EZOLErrorProxyConnectError& e) {
      EXPECT_EQ(kProxyKindHttp, e.ProxyKind);
      EXPECT_STREQ("HTTP Proxy error 403: Forbidden", e.what());
    }
    EXPECT_FALSE(c.IsOpen());
  }
  {
    auto proxy = HttpProxy("HTTP/1.0 503 Service Unavailable\r\n\r\n");
    TZOLConnSNPS c(false);
    c.ApplyParams(Params(kProxyHttp, proxy.Port()));
    c.SetHost(u"127.0.0.1");
    c.SetPort(1);
    EXPECT_THROW(
        try { c.Connect(); } catch (const EZOLErrorProxyConnectError&) { FAIL() << "proxy error"; },
        EZOLErrorConnectError);
  }
  {
    // The server's first bytes arrive in the same packet as the proxy's
    // answer: they must not be lost.
    auto proxy = HttpProxy("HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\nWELCOME\r\nSECOND\r\n");
    TZOLConnSNPS c(true);
    c.ApplyParams(Params(kProxyHttp, proxy.Port()));
    c.SetHost(u"127.0.0.1");
    c.SetPort(1);
    int proxyConnecting = 0, proxyConnected = 0;
    c.OnProxyConnecting = [&](uint8_t kind, const std::u16string& host, int32_t port) {
      EXPECT_EQ(kProxyKindHttp, kind);
      EXPECT_EQ(u"127.0.0.1", host);
      EXPECT_EQ(proxy.Port(), port);
      ++proxyConnecting;
    };
    c.OnProxyConnected = [&] { ++proxyConnected; };
    const uint32_t start = GetTickMs();
    c.Connect();
    // Already in the buffer, where a wait for readability would not see them.
    EXPECT_EQ(17, c.Buffered());
    EXPECT_EQ(1, proxyConnecting);
    EXPECT_EQ(1, proxyConnected);
    EXPECT_EQ("", c.PeerAddress());
    EXPECT_EQ("WELCOME", ReadLineOf(c));
    EXPECT_EQ("SECOND", ReadLineOf(c));
    EXPECT_LT(Since(start), 20000u);
  }
}

// The asynchronous connect as the protocol thread drives it.
int DriveAsync(TZOLConnection& c) {
  int r = c.AsyncConnectStart();
  while (r == kAsyncWait) {
    const uint8_t w = c.WaitEvents(static_cast<uint32_t>(c.AsyncRemainingMs()), c.AsyncWaitMask());
    c.SetMode(w == kWaitEvents ? 1 : 0);
    r = c.AsyncConnectStep(GetTickMs());
  }
  return r;
}

TEST(ConnSNPS, AsyncConnects) {
  {
    TScriptedPeer server([](TPeerConn& p) {
      p.Write("hi\r\n");
      p.WaitClosed();
    });
    TZOLConnSNPS c(false);
    c.ApplyParams(Params());
    c.SetHost(u"127.0.0.1");
    c.SetPort(server.Port());
    ASSERT_EQ(kAsyncDone, DriveAsync(c));
    EXPECT_EQ("hi", ReadLineOf(c));
  }
  {
    auto proxy = HttpProxy("HTTP/1.0 200 OK\r\n\r\nBEHIND\r\n");
    TZOLConnSNPS c(false);
    c.ApplyParams(Params(kProxyHttp, proxy.Port()));
    c.SetHost(u"127.0.0.1");
    c.SetPort(1);
    const uint32_t start = GetTickMs();
    ASSERT_EQ(kAsyncDone, DriveAsync(c));
    EXPECT_EQ("BEHIND", ReadLineOf(c));
    EXPECT_LT(Since(start), 20000u);
  }
  {
    TZOLConnSNPS c(false);
    c.ApplyParams(Params());
    c.SetHost(u"127.0.0.1");
    TClosedLoopbackPort closed;
    c.SetPort(closed.Port());
    EXPECT_EQ(kAsyncFailed, DriveAsync(c));
    EXPECT_EQ(111, c.LastSocketError());
    c.AsyncConnectReset();
    c.Close();
  }
}

TEST(ConnSNPS, WakeUpInterruptsABlockingConnect) {
  std::atomic<bool> done{false}, asked{false};
  TScriptedPeer silentProxy([&](TPeerConn& p) {
    p.ReadUntil("\r\n\r\n");
    asked = true;
    while (!done.load() && !p.WaitClosed(50)) {
    }
  });
  TZOLConnSNPS c(false);
  c.ApplyParams(Params(kProxyHttp, silentProxy.Port()));
  c.SetHost(u"127.0.0.1");
  c.SetPort(1);
  bool connected = false;
  c.OnConnected = [&] { connected = true; };
  // The wake-up comes while the connect waits for the proxy's answer: one
  // that came before the connect began would be cleared by it.
  std::thread waker([&] {
    PollUntil([&] { return asked.load(); });
    c.WakeUp();
  });
  const uint32_t start = GetTickMs();
  EXPECT_THROW(c.Connect(), EZOLErrorConnectInterrupted);
  EXPECT_LT(Since(start), 20000u);
  waker.join();
  done.store(true);
  EXPECT_FALSE(connected);
  EXPECT_FALSE(c.IsOpen());
}

TEST(ConnSNPS, AbortStopEndsAReadFromAnotherThread) {
  // A silent server that stays until the client closes.
  std::atomic<bool> serverLeft{false};
  TScriptedPeer server([&](TPeerConn& p) {
    p.WaitClosed();
    serverLeft = true;
  });
  TZOLConnSNPS c(true);
  TZOLConnectionParams p = Params();
  p.ReadTimeout = static_cast<int32_t>(kWaitMaxTimeoutMs);  // only the stop can end the read
  c.ApplyParams(p);
  c.SetHost(u"127.0.0.1");
  c.SetPort(server.Port());
  c.Connect();
  // The stop comes once the read blocks in its wait.
  const pid_t reader = ThisThreadId();
  std::atomic<bool> blocked{false};
  std::thread stopper([&] {
    blocked = WaitBlockedInEpoll(reader);
    c.AbortStop();
  });
  std::string line;
  try {
    c.ReadLine(line, 100);
  } catch (const EZOLErrorConnection&) {
  }
  stopper.join();
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(serverLeft);  // the read ended by the stop, not by the server's close
  EXPECT_TRUE(c.Aborted());
  c.Close();
  EXPECT_FALSE(c.Aborted());
}

TEST(ConnSNPS, WriteAllToASlowReaderSurvivesWakeUps) {
  constexpr size_t kTotal = 4 << 20;
  std::atomic<size_t> received{0};
  TScriptedPeer slowReader([&](TPeerConn& p) {
    while (received.load() < kTotal) {
      const std::string part = p.Read(65536);
      if (part.empty()) break;
      received += part.size();
      std::this_thread::sleep_for(1ms);
    }
  });
  TZOLConnSNPS c(true);
  c.ApplyParams(Params());
  c.SetHost(u"127.0.0.1");
  c.SetPort(slowReader.Port());
  c.Connect();
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop.load()) {
      c.WakeUp();
      std::this_thread::sleep_for(200us);
    }
  });
  const std::string data(kTotal, 'v');
  EXPECT_NO_THROW(c.WriteAll(data.data(), static_cast<int32_t>(data.size())));
  stop.store(true);
  waker.join();
  slowReader.Join();
  EXPECT_EQ(kTotal, received.load());
}

TEST(ConnSNPS, RealProxies) {
  TEchoServer echo;
  struct Case {
    const char* name;
    uint8_t kind;
  } cases[] = {{"tinyproxy", kProxyHttp}, {"danted SOCKS5", kProxySocks5}, {"danted SOCKS4", kProxySocks4}};
  TProxyProcess tinyproxy, dante;
  ASSERT_EQ("", tinyproxy.Start(std::string(ZOL_TEST_DATA) + "/tinyproxy.conf.in", {{"AUTH", ""}},
                                {"tinyproxy", "-d", "-c", "@CONF@"}));
  const std::string users = geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : "";
  ASSERT_EQ("", dante.Start(std::string(ZOL_TEST_DATA) + "/danted.conf.in",
                            {{"METHOD", "none"}, {"USERS", users}},
                            {"danted", "-f", "@CONF@", "-p", "@DIR@/proxy.pid", "-N", "1"}));
  for (const Case& k : cases) {
    TZOLConnSNPS c(true);
    c.ApplyParams(Params(k.kind, k.kind == kProxyHttp ? tinyproxy.Port() : dante.Port()));
    c.SetHost(u"127.0.0.1");
    c.SetPort(echo.Port());
    ASSERT_NO_THROW(c.Connect()) << k.name;
    EXPECT_EQ("", c.PeerAddress()) << k.name;
    c.WriteAll("ping 1\r\nping 2\r\n", 16);
    EXPECT_EQ("ping 1", ReadLineOf(c)) << k.name;
    EXPECT_EQ("ping 2", ReadLineOf(c)) << k.name;
    c.Close();
  }
}

// ---- slow and hostile peers of the socket layer ----

TEST(SlowPeers, TricklingProxiesFailAtTheirLimit) {
  // A byte every 400 ms, each well inside the 500 ms limit, for the usual
  // ceiling; the rest at once. A limit that each byte renewed would let the
  // connect go on until the answer is whole, and succeed.
  auto trickle = [](TPeerConn& p, const std::string& bytes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (std::chrono::steady_clock::now() >= end) {
        p.Write(bytes.substr(i));
        break;
      }
      p.Write(bytes.substr(i, 1));
      if (p.WaitClosed(400)) return;
    }
    p.WaitClosed();
  };
  std::string headers;
  for (int i = 0; i < 40; ++i) headers += "X-" + std::to_string(100 + i) + ": 1\r\n";
  struct Case {
    const char* name;
    uint8_t kind;
    std::function<void(TPeerConn&)> script;
  } cases[] = {
      {"http answer line", kProxyHttp,
       [&](TPeerConn& p) {
         p.ReadUntil("\r\n\r\n");
         trickle(p, "HTTP/1.0 200 Connection established, after a long and slow preamble" + std::string(300, '.') +
                        "\r\n\r\n");
       }},
      {"http headers", kProxyHttp,
       [&](TPeerConn& p) {
         p.ReadUntil("\r\n\r\n");
         p.Write("HTTP/1.0 200 OK\r\n");
         trickle(p, headers + "\r\n");
       }},
      {"socks5 reply", kProxySocks5,
       [&](TPeerConn& p) {
         p.Read(3);
         p.Write(std::string("\x05\x00", 2));
         p.Read(10);
         trickle(p, std::string("\x05\x00\x00\x03\xff", 5) + std::string(255, 'h') + "\x01\x02");
       }},
  };
  for (const Case& k : cases) {
    TScriptedPeer proxy(k.script);
    TZOLConnectionParams p = Params(k.kind, proxy.Port());
    p.ProxyConnectTimeout = 500;
    TZOLConnSNPS c(false);
    c.ApplyParams(p);
    c.SetHost(u"127.0.0.1");
    c.SetPort(1);
    const uint32_t start = GetTickMs();
    EXPECT_THROW(c.Connect(), EZOLErrorConnection) << k.name;
    EXPECT_GE(Since(start), 450u) << k.name;
  }
}

TEST(SlowPeers, CloseWhileThePeerFloods) {
  std::atomic<bool> closed{false};
  std::atomic<int> chunks{0};
  TScriptedPeer flooder([&](TPeerConn& p) {
    p.Write("hello\r\n");
    const std::string chunk(65536, 'f');
    while (!closed.load()) {
      p.Write(chunk);
      ++chunks;
    }
  });
  TZOLConnSNPS c(true);
  c.ApplyParams(Params());
  c.SetHost(u"127.0.0.1");
  c.SetPort(flooder.Port());
  c.Connect();
  EXPECT_EQ("hello", ReadLineOf(c));
  // The flood is under way: unread data waits when the close comes.
  ASSERT_TRUE(PollUntil([&] { return chunks.load() > 0; }));
  const uint32_t start = GetTickMs();
  c.Close();
  EXPECT_LT(Since(start), 20000u);
  EXPECT_FALSE(c.IsOpen());
  closed.store(true);
}

TEST(SlowPeers, SendToASlowReaderHasOneDeadline) {
  std::atomic<bool> done{false};
  TScriptedPeer slowReader([&](TPeerConn& p) {
    for (int i = 0; i < 600 && !done.load(); ++i) {
      p.Read(1, 50);
      std::this_thread::sleep_for(50ms);
    }
  });
  TTCPBlockSocket s;
  s.RaiseOnError = false;
  s.ConnectTimeout = kEventWaitMs;  // a loopback connect must come
  s.SendTimeout = 300;
  s.Connect(u"127.0.0.1", PortText(slowReader.Port()));
  ASSERT_EQ(0, s.LastError);
  s.SetNonBlocking(true);
  const std::string data(8 << 20, 's');
  const uint32_t start = GetTickMs();
  const int sent = s.SendBuffer(data.data(), static_cast<int>(data.size()));
  // A reader that keeps taking a byte now and then must not stretch the
  // deadline: it would otherwise keep the send going for a minute.
  EXPECT_GE(Since(start), 280u);
  EXPECT_LT(Since(start), 20000u);
  EXPECT_LT(sent, static_cast<int>(data.size()));
  EXPECT_EQ(110, s.LastError);
  done.store(true);
  s.AbortSocket();
}

TEST(SlowPeers, RecvLineCapAndCollectorOnABlockingDescriptor) {
  TScriptedPeer talker([](TPeerConn& p) {
    p.Write(std::string(300, 'x'));
    p.WaitClosed();
  });
  TTCPBlockSocket s;
  s.RaiseOnError = false;
  s.ConnectTimeout = kEventWaitMs;  // a loopback connect must come
  s.Connect(u"127.0.0.1", PortText(talker.Port()));
  ASSERT_EQ(0, s.LastError);
  EXPECT_EQ("", s.RecvLine(kEventWaitMs, 100));
  EXPECT_EQ(90, s.LastError);
  s.AbortSocket();

  int fds[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  TCollectorSocket collector(256);
  collector.Socket = fds[0];
  collector.DefaultTimeout = 60000;
  collector.StartLine(GetTickMs(), 100);
  const uint32_t start = GetTickMs();
  EXPECT_EQ(kCollectMore, collector.Collect());
  EXPECT_LT(Since(start), 20000u);  // it returns, instead of blocking for its minute
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
