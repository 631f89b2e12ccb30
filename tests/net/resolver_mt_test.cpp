/*
 * Exercises the socket helpers and the host lookup against local peers: a socket pair, a loopback
 * port that refuses connections and hand-built host entries. The helpers return 0 or an error code
 * and hand their result back through a reference. Several tests therefore preload that variable
 * with an unlikely value such as 77 or -5, which shows whether a call wrote to it or left it
 * alone.
 */
#include "net/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "support/sockpeers.h"

namespace {

TEST(SocketErrorText, Forms) {
  EXPECT_EQ(u"Socket error: Host not found", SocketErrorText(kSockErrHostNotFound, u"ignored"));
  EXPECT_EQ(u"Socket error (111): Connection refused", SocketErrorText(111, u"Connection refused"));
  // This code drops both its number and the caller's detail; -3 below keeps both, so being
  // negative is not what selects the fixed text.
  EXPECT_EQ("Socket error: Host not found", SocketErrorTextA(-7, "x"));
  EXPECT_EQ("Socket error (-3): d", SocketErrorTextA(-3, "d"));
  EXPECT_EQ("Socket error (111): Connection refused", SysSocketErrorText(111));
}

TEST(FormatSockAddrPort, BracketsOnlyAddressesWithColons) {
  EXPECT_EQ(u"[::1]:8080", FormatSockAddrPort(u"::1", 8080));
  EXPECT_EQ(u"127.0.0.1:80", FormatSockAddrPort(u"127.0.0.1", 80));
  EXPECT_EQ(u"zol.example:0", FormatSockAddrPort(u"zol.example", 0));
}

TEST(SockRecvNB, NothingDataAndPeerClosed) {
  TSocketPair p;
  char buf[16];
  size_t got = 77;
  // Nothing waiting is a success with zero bytes, so the count alone cannot tell an idle peer from
  // a closed one; the return code does.
  EXPECT_EQ(0, SockRecvNB(p.a, buf, sizeof buf, 0, got));
  EXPECT_EQ(0u, got);
  ASSERT_EQ(3, write(p.b, "abc", 3));
  EXPECT_EQ(0, SockRecvNB(p.a, buf, sizeof buf, 0, got));
  EXPECT_EQ(3u, got);
  // A zero-length request is not mistaken for a closed peer.
  EXPECT_EQ(0, SockRecvNB(p.a, buf, 0, 0, got));
  close(p.b);
  p.b = -1;
  got = 77;
  EXPECT_EQ(kSockErrPeerClosed, SockRecvNB(p.a, buf, sizeof buf, 0, got));
  EXPECT_EQ(0u, got);
  got = 77;
  // A failed descriptor leaves the count untouched at 77, whereas the closed peer above sets it to
  // 0.
  EXPECT_EQ(EBADF, SockRecvNB(987654, buf, sizeof buf, 0, got));
  EXPECT_EQ(77u, got);
}

TEST(SockSendNB, FullBufferAndClosedPeer) {
  TSocketPair p;
  std::vector<char> block(65536, 'x');
  size_t sent = 1;
  int rc = 0;
  size_t total = 0;
  // Nobody reads from p.b, so 64 KiB blocks pile up until a call returns 0 with nothing sent. A
  // full buffer is thus no error, and the check of rc below rules out that the loop ended on one.
  do {
    rc = SockSendNB(p.a, block.data(), block.size(), 0, sent);
    total += sent;
  } while (rc == 0 && sent > 0);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0u, sent);
  EXPECT_GT(total, 0u);
  // A closed peer gives EPIPE, never SIGPIPE.
  close(p.b);
  p.b = -1;
  EXPECT_EQ(EPIPE, SockSendNB(p.a, "a", 1, 0, sent));
  EXPECT_EQ(0u, sent);
}

TEST(SockGetError, RefusedConnectLeavesPendingError) {
  const TClosedLoopbackPort closed;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(closed.Port());
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  // A non-blocking connect may still be under way here. A failed attempt also makes the socket
  // writable, so select returns once the outcome is known, or after 5 seconds.
  if (rc != 0 && errno == EINPROGRESS) {
    fd_set w;
    FD_ZERO(&w);
    FD_SET(s, &w);
    timeval tv{5, 0};
    select(s + 1, nullptr, &w, nullptr, &tv);
  }
  int err = -5;
  // The return value tells whether the query worked; the connect's own outcome arrives in err.
  EXPECT_EQ(0, SockGetError(s, err));
  if (rc != 0 && errno == EINPROGRESS) {
    EXPECT_EQ(ECONNREFUSED, err);
  }
  EXPECT_EQ(0, CloseSocketVar(s));
  EXPECT_EQ(-1, s);
  err = -5;
  EXPECT_EQ(EBADF, SockGetError(987654, err));
  EXPECT_EQ(-5, err);
}

TEST(CloseSocket, VariableForms) {
  int none = -1;
  // A variable already at -1 counts as nothing to close and gives 0, not EBADF.
  EXPECT_EQ(0, CloseSocketVar(none));
  EXPECT_EQ(-1, none);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  // CloseSocketVar overwrites s with -1, so the number is kept to prove that the descriptor itself
  // was closed.
  const int copy = s;
  EXPECT_EQ(0, CloseSocketVar(s));
  EXPECT_EQ(-1, s);
  EXPECT_EQ(-1, fcntl(copy, F_GETFD));
  EXPECT_EQ(EBADF, CloseSocketFd(987654));
}

TEST(Resolver, LoopbackLiteralAndEmptyName) {
  auto e = ResolveHostByName("127.0.0.1");
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(1u, e->Addresses.size());
  EXPECT_EQ((std::array<uint8_t, 4>{127, 0, 0, 1}), e->Addresses[0]);
  EXPECT_EQ(u"127.0.0.1", e->Name);
  // An empty name is not found (and asks no server).
  EXPECT_EQ(nullptr, ResolveHostByName(""));
}

TEST(Resolver, LocalhostFromManyThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      // Four threads with 20 lookups each give the expected 80, so a single failed or non-loopback
      // answer shows up as a lower count.
      for (int k = 0; k < 20; ++k) {
        auto e = ResolveHostByName("localhost");
        if (e && !e->Addresses.empty() && e->Addresses[0][0] == 127) ++ok;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(80, ok.load());
}

TEST(HostEntryFromHostent, CopiesNamesInOrderAndDecodesPunycode) {
  EXPECT_EQ(nullptr, HostEntryFromHostent(nullptr));
  char name[] = "xn--mnchen-3ya.example";
  char alias1[] = "a.example";
  char alias2[] = "xn--bcher-kva.example";
  char* aliases[] = {alias1, alias2, nullptr};
  char addr1[4] = {10, 0, 0, 1};
  // Plain char may be signed, and 192 and 168 would then be narrowing errors inside the braces
  // without the casts.
  char addr2[4] = {static_cast<char>(192), static_cast<char>(168), 1, 2};
  char* addrs[] = {addr1, addr2, nullptr};
  hostent h{};
  h.h_name = name;
  h.h_aliases = aliases;
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = addrs;
  auto e = HostEntryFromHostent(&h);
  ASSERT_NE(nullptr, e);
  // Only labels starting with "xn--" are decoded; "example" and the first alias stay as they are.
  EXPECT_EQ(u"m\u00fcnchen.example", e->Name);
  ASSERT_EQ(2u, e->Aliases.size());
  EXPECT_EQ(u"a.example", e->Aliases[0]);
  EXPECT_EQ(u"b\u00fccher.example", e->Aliases[1]);
  ASSERT_EQ(2u, e->Addresses.size());
  EXPECT_EQ((std::array<uint8_t, 4>{10, 0, 0, 1}), e->Addresses[0]);
  EXPECT_EQ((std::array<uint8_t, 4>{192, 168, 1, 2}), e->Addresses[1]);
}

}  // namespace
