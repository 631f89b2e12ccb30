// Direct TCP connects and the buffered receives, against peers on loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "net/resolver.h"
#include "net/tcpsocket.h"
#include "net/waiter.h"
#include "support/sockpeers.h"
#include "support/waits.h"

namespace {

using Reports = std::vector<std::pair<THookSocketReason, std::u16string>>;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A socket that records its status reports and never throws.
struct TRecordingSocket : TTCPBlockSocket {
  Reports reports;
  TRecordingSocket() {
    RaiseOnError = false;
    OnStatus = [this](TBlockSocket&, THookSocketReason r, const std::u16string& v) {
      reports.emplace_back(r, v);
    };
  }
  bool Reported(THookSocketReason r) const {
    for (const auto& [reason, value] : reports)
      if (reason == r) return true;
    return false;
  }
  std::u16string ValueOf(THookSocketReason r) const {
    for (const auto& [reason, value] : reports)
      if (reason == r) return value;
    return u"<none>";
  }
};

TEST(BlockSocket, LoopbackConnectAndLines) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Write("one\r\ntwo\r\n");
    c.Write("abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c.Write("\r\n");
    c.WaitClosed();
  });
  TRecordingSocket s;
  s.ConnectTimeout = kEventWaitMs;  // a loopback connect must come
  s.Connect(u"127.0.0.1", PortText(peer.Port()));
  ASSERT_EQ(0, s.LastError) << Narrow(s.LastErrorText);
  EXPECT_EQ(u"127.0.0.1", s.RemoteAddressText());
  EXPECT_EQ(u"127.0.0.1:" + PortText(peer.Port()), s.ValueOf(HR_ResolvingEnd));
  EXPECT_EQ(u"IPv4", s.ValueOf(HR_SocketCreate));
  EXPECT_EQ(u"127.0.0.1:" + PortText(peer.Port()), s.ValueOf(HR_Connect));
  // The connect put the user's blocking mode back.
  EXPECT_FALSE(s.NonBlocking);

  EXPECT_EQ("one", s.RecvLine(kEventWaitMs));
  EXPECT_EQ("two", s.RecvLine(0));  // already buffered: no wait
  // Split over two packets: the wait goes on after the first.
  EXPECT_EQ("abc", s.RecvLine(kEventWaitMs));
  EXPECT_EQ(0, s.LastError);
  s.CloseSocket();
  peer.Join();
}

TEST(BlockSocket, RefusedConnect) {
  const TClosedLoopbackPort closed;
  for (int32_t timeout : {0, 2000}) {
    TRecordingSocket s;
    s.ConnectTimeout = timeout;
    s.Connect(u"127.0.0.1", PortText(closed.Port()));
    EXPECT_EQ(111, s.LastError) << "timeout " << timeout;
    EXPECT_EQ(u"Connection refused", s.LastErrorText);
    EXPECT_TRUE(s.Reported(HR_Error));
    EXPECT_EQ(Narrow(s.ValueOf(HR_Error)).rfind("Socket error (111): ", 0), 0u);
    EXPECT_FALSE(s.Reported(HR_Connect));
  }
}

TEST(BlockSocket, RefusedConnectRaisesWhenAsked) {
  TTCPBlockSocket s;
  const TClosedLoopbackPort closed;
  try {
    s.Connect(u"127.0.0.1", PortText(closed.Port()));
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(111, e.Code());
    EXPECT_EQ(SysSocketErrorText(111), e.what());
  }
}

TEST(BlockSocket, ConnectTimeout) {
  // A listener whose accept queue is full drops further SYNs, so a connect to
  // it never completes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 0));
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<pollfd> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back({fd, POLLOUT, 0});
  }
  // The queue is full once a filler's connect has completed.
  ASSERT_GT(::poll(fillers.data(), fillers.size(), kEventWaitMs), 0);

  TRecordingSocket s;
  s.ConnectTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  s.Connect(u"127.0.0.1", PortText(ntohs(a.sin_port)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(110, s.LastError);
  EXPECT_FALSE(s.Reported(HR_Connect));
  EXPECT_GE(took, std::chrono::milliseconds(250));
  for (const pollfd& f : fillers) ::close(f.fd);
  ::close(listener);
}

TEST(BlockSocket, IPv6Loopback) {
  if (!CanBindIPv6Loopback()) GTEST_SKIP() << "::1 cannot be bound on this machine";
  TScriptedPeer peer([](TPeerConn& c) { c.Write("hi\r\n"); c.WaitClosed(); }, true);
  TRecordingSocket s;
  s.ConnectTimeout = kEventWaitMs;  // a loopback connect must come
  s.Connect(u"::1", PortText(peer.Port()));
  ASSERT_EQ(0, s.LastError) << Narrow(s.LastErrorText);
  EXPECT_TRUE(s.IPv6InUse);
  EXPECT_EQ(u"IPv6", s.ValueOf(HR_SocketCreate));
  EXPECT_EQ(u"::1", s.RemoteAddressText());
  EXPECT_EQ("hi", s.RecvLine(kEventWaitMs));
}

TEST(BlockSocket, UnresolvableHost) {
  TRecordingSocket s;
  const std::string host = UnresolvableHostName();
  s.Connect(std::u16string(host.begin(), host.end()), u"5000");
  EXPECT_EQ(-7, s.LastError);
  EXPECT_EQ(u":5000", s.ValueOf(HR_ResolvingEnd));
  EXPECT_EQ(u"Socket error: Host not found", s.ValueOf(HR_Error));
  EXPECT_FALSE(s.Reported(HR_SocketCreate));
  EXPECT_EQ(-1, s.Descriptor);
}

TEST(BlockSocket, ExactLengthsAndBytes) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Write("0123456789");
    c.Read(1);  // the client's go-ahead
    c.Write("ABCDE");
  });
  TRecordingSocket s;
  s.Connect(u"127.0.0.1", PortText(peer.Port()));
  ASSERT_EQ(0, s.LastError);
  char buf[4];
  // Wait for the whole packet so it arrives as one.
  ASSERT_TRUE(PollUntil([&] { return s.WaitingData() >= 10; }));
  EXPECT_EQ(4, s.RecvBufferEx(buf, 4, 1000));
  EXPECT_EQ("0123", std::string(buf, 4));
  EXPECT_EQ("456789", s.LineBuffer);
  EXPECT_EQ('4', s.RecvByte(1000));
  EXPECT_EQ("56789", s.RecvBufferStr(5, 1000));
  s.SendString("g");
  // Five bytes, then the peer closes: asking for eight fails.
  EXPECT_EQ("", s.RecvBufferStr(8, kEventWaitMs));
  EXPECT_EQ(104, s.LastError);
  EXPECT_EQ("", s.RecvUntil(1000, ""));
  // Drain on a socket whose peer closed ends without error.
  s.Drain();
  EXPECT_EQ(0, s.LastError);
}

TEST(BlockSocket, OverlongLineFails) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Write(std::string(10000, 'x'));
    c.WaitClosed();
  });
  TRecordingSocket s;
  s.Connect(u"127.0.0.1", PortText(peer.Port()));
  ASSERT_EQ(0, s.LastError);
  EXPECT_EQ("", s.RecvUntil(kEventWaitMs, "\n", 8192));
  EXPECT_EQ(90, s.LastError);
}

TEST(BlockSocket, WaitingDataIsCapped) {
  TScriptedPeer peer([](TPeerConn& c) {
    c.Write(std::string(100000, 'y'));
    c.WaitClosed(5000);
  });
  TRecordingSocket s;
  s.Connect(u"127.0.0.1", PortText(peer.Port()));
  ASSERT_EQ(0, s.LastError);
  int n = 0;
  EXPECT_TRUE(PollUntil([&] { return (n = s.WaitingData()) >= 65536; }));
  EXPECT_EQ(65536, n);
  s.AbortSocket();
}

TEST(BlockSocket, OptionsWaitForTheDescriptorAndStopFlag) {
  TScriptedPeer peer([](TPeerConn& c) { c.WaitClosed(); });
  TRecordingSocket s;
  s.SetTcpNoDelay(true);
  s.SetLinger(true, 2500);
  s.Connect(u"127.0.0.1", PortText(peer.Port()));
  ASSERT_EQ(0, s.LastError);
  int on = 0;
  socklen_t len = sizeof on;
  ::getsockopt(s.Descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_EQ(1, on);
  EXPECT_TRUE(s.TcpNoDelay);
  linger l{};
  len = sizeof l;
  ::getsockopt(s.Descriptor, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(1, l.l_onoff);
  EXPECT_EQ(2, l.l_linger);
  // Descriptors are close-on-exec.
  EXPECT_TRUE(::fcntl(s.Descriptor, F_GETFD) & FD_CLOEXEC);

  std::thread([&s] { s.StopFlag = true; }).join();
  EXPECT_EQ(0, s.SendString("x"));
  EXPECT_EQ(103, s.LastError);
  EXPECT_EQ(1, s.SendString("x"));  // the stop is consumed
}

// Without a descriptor the poll fallback has nothing to wait on: it fails
// at once with 9 instead of sleeping out the time (or for ever).
TEST(BlockSocket, WaitWithoutDescriptorFails) {
  TRecordingSocket s;
  EXPECT_FALSE(s.CanRead(5000));
  EXPECT_EQ(9, s.LastError);
  EXPECT_FALSE(s.CanWrite(-1));
  EXPECT_EQ(9, s.LastError);
  EXPECT_FALSE(s.WaitConnected(-1));
  EXPECT_EQ(9, s.LastError);
}

TEST(BlockSocket, AsyncDirectConnect) {
  TEchoServer echo;
  TRecordingSocket s;
  s.ConnectTimeout = kEventWaitMs;  // a loopback connect must come
  EXPECT_THROW(s.ConnectAsyncStep(), Exception);
  EXPECT_THROW(s.ConnectAsyncStart(u"127.0.0.1", PortText(echo.Port())), Exception);  // blocking mode
  s.SetNonBlocking(true);
  int r = s.ConnectAsyncStart(u"127.0.0.1", PortText(echo.Port()));
  if (r == kAsyncWait) {
    EXPECT_EQ(kAsyncWaitWritable, s.AsyncWaitMask);
    pollfd p{s.Descriptor, POLLOUT, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 2000));
    r = s.ConnectAsyncStep();
  }
  EXPECT_EQ(kAsyncDone, r);
  EXPECT_FALSE(s.AsyncConnecting);
  s.SendString("ping\r\n");
  EXPECT_EQ("ping", s.RecvLine(kEventWaitMs));
  // A new descriptor is blocking again: the flag follows it.
  s.CloseSocket();
  EXPECT_THROW(s.ConnectAsyncStart(u"127.0.0.1", PortText(echo.Port())), Exception);
}

TEST(BlockSocket, AsyncConnectWithoutTimeoutFails) {
  TEchoServer echo;
  TRecordingSocket s;
  s.SetNonBlocking(true);
  EXPECT_EQ(kAsyncFailed, s.ConnectAsyncStart(u"127.0.0.1", PortText(echo.Port())));
  EXPECT_EQ(110, s.LastError);
}

TEST(BlockSocket, BindListenAccept) {
  TRecordingSocket server;
  server.SetReuseAddr(true);
  server.Bind(u"127.0.0.1", u"0");
  ASSERT_EQ(0, server.LastError);
  server.Listen();
  const uint16_t port = SockAddrPort(server.LocalAddress);
  ASSERT_NE(0, port);
  TRecordingSocket client;
  client.Connect(u"localhost", PortText(port));
  ASSERT_EQ(0, client.LastError);
  const int fd = server.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ("127.0.0.1", SockAddrToText(server.RemoteAddress));
  ::close(fd);
}

// The way the connection layer uses the socket: every wait goes through a
// waiter, so another thread can cut a receive short.
TEST(BlockSocket, WaitHooksLetAnotherThreadInterrupt) {
  TScriptedPeer peer([](TPeerConn& c) { c.WaitClosed(60000); });
  TWaiter2Socket waiter(1);
  TWaiter2Resource* resource = nullptr;
  std::atomic<bool> waiting{false};
  TRecordingSocket s;
  s.OnSocketCreated = [&](TBlockSocket&, int fd) { resource = waiter.Register(&s, fd); };
  auto waitFor = [&](uint8_t mask) {
    return [&waiter, &resource, &waiting, mask](TBlockSocket&, uint32_t ms, int32_t& err) {
      waiter.SetEvents(resource, mask);
      waiting = true;
      TWaiter2WaitParams params;
      params.TimeoutMs = ms;
      switch (waiter.Wait(params)) {
        case kWaitEvents: err = 0; return true;
        case kWaitTimedOut: err = 110; return false;
        case kWaitSignaled: err = 4; return false;
        default: err = waiter.LastError(); return false;
      }
    };
  };
  s.OnWaitReadable = waitFor(kWaitRead);
  s.OnWaitWritable = waitFor(kWaitWrite);
  s.OnWaitConnected = waitFor(kWaitWrite2);
  s.ConnectTimeout = kEventWaitMs;  // a loopback connect must come
  s.Connect(u"127.0.0.1", PortText(peer.Port()));
  ASSERT_EQ(0, s.LastError);
  ASSERT_NE(nullptr, resource);

  // The signal comes once the receive waits (the connect's waits are over).
  waiting = false;
  std::thread waker([&waiter, &waiting] {
    PollUntil([&] { return waiting.load(); });
    waiter.Signal();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("", s.RecvPacket(60000));
  const auto took = std::chrono::steady_clock::now() - start;
  waker.join();
  EXPECT_NE(0, s.LastError);
  EXPECT_LT(took, std::chrono::milliseconds(20000));  // the signal ended it, not the minute
  waiter.Unregister(resource);
  s.ClearHooks();
  s.AbortSocket();
}

}  // namespace
