/*
 * Pins down the conversions between text and socket addresses: host and port text go in through
 * MakeSockAddr, and SockAddrToText, SockAddrPort and SockAddrKind read the result back. The cases
 * use literals, localhost and an impossible name, so the outcomes do not depend on a name server.
 * The last test fixes the texts for socket error codes, among them the -7 that a failed host
 * lookup returns here.
 */
#include "net/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "net/blocksocket.h"
#include "support/sockpeers.h"

namespace {

// Sets only the family and the address; the port stays as the constructor left it. A text that
// inet_pton rejects is reported as a test failure, but the record is still returned.
TSockAddr IPv6(const char* text) {
  TSockAddr a;
  a.In6.sin6_family = AF_INET6;
  EXPECT_EQ(1, inet_pton(AF_INET6, text, &a.In6.sin6_addr)) << text;
  return a;
}

TEST(SockAddr, LiteralsAndLocalhostNeedNoLookup) {
  struct Case {
    const char* host;
    int family;
    int wantFamily;
    const char* wantText;
  } cases[] = {
      {"0.0.0.0", AF_INET, AF_INET, "0.0.0.0"},
      {"::0", AF_INET6, AF_INET6, "::"},
      {"LocalHost", AF_INET, AF_INET, "127.0.0.1"},
      {"localHOST", AF_INET6, AF_INET6, "::1"},
      {"192.0.2.7", 0, AF_INET, "192.0.2.7"},
      {"2001:db8::1", AF_INET6, AF_INET6, "2001:DB8::1"},
  };
  for (const Case& c : cases) {
    TSockAddr a;
    EXPECT_EQ(0, MakeSockAddr(a, c.host, "5000", c.family, IPPROTO_TCP, SOCK_STREAM, true)) << c.host;
    EXPECT_EQ(c.wantFamily, a.Family()) << c.host;
    EXPECT_EQ(c.wantText, SockAddrToText(a)) << c.host;
    EXPECT_EQ(5000, SockAddrPort(a)) << c.host;
  }
}

TEST(SockAddr, UnknownNamesAndFamilies) {
  TSockAddr a;
  // "::" is not the any-address spelling recognised without a lookup.
  EXPECT_EQ(-7, MakeSockAddr(a, "::", "80", AF_INET6, IPPROTO_TCP, SOCK_STREAM, true));
  EXPECT_EQ(-7, MakeSockAddr(a, UnresolvableHostName(), "5000", 0, IPPROTO_TCP, SOCK_STREAM, true));
  // After a failure the record holds only the port.
  EXPECT_EQ(0, a.Family());
  EXPECT_EQ(5000, SockAddrPort(a));
  EXPECT_EQ(0u, SockAddrSize(a));
  EXPECT_EQ(93, MakeSockAddr(a, "127.0.0.1", "80", AF_UNIX, IPPROTO_TCP, SOCK_STREAM, true));
}

TEST(SockAddr, PortTexts) {
  // Digits are read as decimal in spite of leading zeros. A known service name gives its port too,
  // and 0 is the answer when the text yields no port.
  EXPECT_EQ(80, ResolvePortText("0080", 0, IPPROTO_TCP, SOCK_STREAM));
  EXPECT_EQ(80, ResolvePortText("http", 0, IPPROTO_TCP, SOCK_STREAM));
  EXPECT_EQ(0, ResolvePortText("no-such-service", 0, IPPROTO_TCP, SOCK_STREAM));
  EXPECT_EQ(0, ResolvePortText("", 0, IPPROTO_TCP, SOCK_STREAM));
}

TEST(SockAddr, TextForms) {
  EXPECT_EQ("192.0.2.1", SockAddrToText(IPv6("::ffff:192.0.2.1")));
  EXPECT_EQ(1, SockAddrKind(IPv6("::ffff:192.0.2.1")));
  EXPECT_EQ("2001:DB8::1", SockAddrToText(IPv6("2001:db8:0:0:0:0:0:1")));
  EXPECT_EQ(3, SockAddrKind(IPv6("2001:db8::1")));
  // Even a single zero group is compressed: the second of the eight groups is 0, so 1:0:2 becomes
  // 1::2.
  EXPECT_EQ("1::2:3:4:5:6:7", SockAddrToText(IPv6("1:0:2:3:4:5:6:7")));
  EXPECT_EQ("::", SockAddrToText(IPv6("::")));
  EXPECT_EQ("1::", SockAddrToText(IPv6("1::")));
  // Of two equal runs the first is compressed.
  EXPECT_EQ("2001:DB8::1:0:0:1", SockAddrToText(IPv6("2001:db8:0:0:1:0:0:1")));
  EXPECT_EQ("ABCD::FF", SockAddrToText(IPv6("abcd::ff")));
  TSockAddr v4;
  v4.In4.sin_family = AF_INET;
  EXPECT_EQ(0, SockAddrKind(v4));
  EXPECT_EQ(16u, SockAddrSize(v4));
  EXPECT_EQ(28u, SockAddrSize(IPv6("::1")));
  EXPECT_EQ("", SockAddrToText(TSockAddr()));
  // A group loses its leading zeros but keeps at least one digit, so 0000 becomes 0; zero groups
  // are not compressed here.
  EXPECT_EQ("1:AB:0:C", StripIPv6GroupZeros("0001:00AB:0000:000C"));
  EXPECT_EQ("::1", StripIPv6GroupZeros("::0001"));
}

TEST(SockAddr, FamilyOfText) {
  EXPECT_EQ(AF_INET, SockFamilyOfText("10.1.2.3"));
  EXPECT_EQ(AF_INET6, SockFamilyOfText("fe80::1"));
  EXPECT_EQ(0, SockFamilyOfText("example.org"));
}

TEST(BlockSocketErrors, Descriptions) {
  EXPECT_EQ("", TBlockSocket::GetErrorDesc(0));
  EXPECT_EQ("Connection timed out", TBlockSocket::GetErrorDesc(110));
  EXPECT_EQ("Host not found", TBlockSocket::GetErrorDesc(-7));
  EXPECT_EQ("Network subsystem is unusable", TBlockSocket::GetErrorDesc(-2));
  EXPECT_EQ("Other socket error (5)", TBlockSocket::GetErrorDesc(5));
}

}  // namespace
