/*
 * Checks the connection log texts, the naming of protocol option bits and the clearing of a client
 * record.
 */
#include "client/logtexts.h"

#include <gtest/gtest.h>

#include "client/parsers.h"

namespace {

TEST(ClientLogTexts, ConnectingTexts) {
  EXPECT_EQ(ConnectingToServerText(u"zol.example", 5200), u"Connecting to ZOL Server: zol.example:5200 ...");
  // An IPv6 address needs brackets to keep its colons apart from the port.
  EXPECT_EQ(ConnectingToServerText(u"2001:db8::1", 5200), u"Connecting to ZOL Server: [2001:db8::1]:5200 ...");
  EXPECT_EQ(ConnectingToProxyText(4, u"127.0.0.1", 1080),
            u"Connecting to proxy-server: SOCKS5:127.0.0.1:1080 ...");
  // A proxy type without a name is printed as its number.
  EXPECT_EQ(ConnectingToProxyText(9, u"h", 1), u"Connecting to proxy-server: 9:h:1 ...");
}

TEST(ClientParsers, ProtoOptionsToText) {
  // Bits 1 and 2 together give DIFF; bit 1 alone gives NOLIST below.
  EXPECT_EQ(ProtoOptionsToText(3 + 8 + 4096), u"DIFF, UTF8, Extender1");
  EXPECT_EQ(ProtoOptionsToText(32), u"");
  EXPECT_EQ(ProtoOptionsToText(0), u"");
  EXPECT_EQ(ProtoOptionsToText(1 + 4 + 16 + 64 + 128 + 256 + 512 + 1024 + 2048 + 8192),
            u"NOLIST, SoundAck, ShortFrames, CompressList, SpeakerInfo, TempMuteBlock, NetChangeInfo, "
            u"MoveClient, CacheList");
}

TEST(ClientParsers, ClearClientRec) {
  // Only the report serial survives clearing.
  TZOLClientRec rec{u"id", u"op", u"co", u"ci", u"bc", u"de", 42, 2, 1, 1, 0, 1};
  ClearClientRec(rec);
  TZOLClientRec expected;
  expected.ClientType = ZOL_CLIENT_TYPE_PC;
  expected.ReportSerial = 42;
  EXPECT_EQ(rec, expected);
}

}  // namespace
