// Requests to a running client against a scripted peer on the command port:
// the request line sent, the answer lines printed and the exit codes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/channelpeer.h"
#include "support/shell.h"

namespace {

std::string ChannelConfig(TShellFixtureDir& dir, int port) {
  return dir.WriteConfig({{"Command.CommandEnabled", "1"},
                          {"Command.CommandIPVersion", "4"},
                          {"Command.CommandPort", std::to_string(port)}});
}

TEST(Channel, AnswerLinesArePrintedAndRefusalsMapToExitCodes) {
  TShellFixtureDir dir;
  {
    TChannelPeer peer(TChannelPeer::Reply("+2\r\nup 1m05s\r\nsecond\r\n"));
    const std::string cfg = ChannelConfig(dir, peer.Port());
    const TShellResult r = dir.Run({"uptime", cfg});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "up 1m05s\nsecond\n");
    EXPECT_FALSE(peer.LastRequest().empty());
  }
  {
    TChannelPeer peer(TChannelPeer::Reply("-BUSY\r\n"));
    const std::string cfg = ChannelConfig(dir, peer.Port());
    const TShellResult r = dir.Run({"mutetemp", "1h30m", "client7", cfg});
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_EQ(r.Err, "ERROR: mute temp: Busy\n");
    EXPECT_NE(peer.LastRequest().find("client7"), std::string::npos) << peer.LastRequest();
  }
  {
    TChannelPeer peer(TChannelPeer::Reply("+OK\r\n"));
    const std::string cfg = ChannelConfig(dir, peer.Port());
    const TShellResult r = dir.Run({"private", "client7", "hello there", cfg});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(peer.LastRequest().find("hello there"), std::string::npos);
  }
}

// The tool waits 2 s for an answer line. ZOL_TOOL_WAIT_MS lengthens that
// wait for a loaded machine (the programs these tests start have a minute),
// and a value below the usual wait does not shorten it.
TEST(Channel, ToolWaitsLongerForALateAnswerOnlyWhenAskedTo) {
  TShellFixtureDir dir;
  TChannelPeer peer(TChannelPeer::Reply("+OK\r\n", 2500));
  const std::string cfg = ChannelConfig(dir, peer.Port());
  const char* saved = std::getenv("ZOL_TOOL_WAIT_MS");
  const std::string keep = saved ? saved : "";
  const auto reopenWith = [&](const char* wait) {
    ::setenv("ZOL_TOOL_WAIT_MS", wait, 1);
    return dir.Run({"dreopenlog", cfg});
  };
  const TShellResult patient = reopenWith("60000");
  const TShellResult usual = reopenWith("1000");
  if (saved) ::setenv("ZOL_TOOL_WAIT_MS", keep.c_str(), 1); else ::unsetenv("ZOL_TOOL_WAIT_MS");
  EXPECT_EQ(patient.ExitCode, 0) << patient.Err;
  EXPECT_EQ(usual.ExitCode, 16);
  EXPECT_EQ(usual.Err, "ERROR: reopen log: Socket error (110): Connection timed out\n");
}

TEST(Channel, ClientListIsFormattedAndABadLineEndsWithSeventeen) {
  TShellFixtureDir dir;
  // Status 00, then id "7" and callsign "N1X" as tag, length code, value.
  TChannelPeer peer(TChannelPeer::Reply("+2\r\n00801" "7" "203N1X\r\n00zz\r\n"));
  const std::string cfg = ChannelConfig(dir, peer.Port());
  const TShellResult r = dir.Run({"-r", ",", "list", cfg});
  EXPECT_EQ(r.ExitCode, 17) << r.Out << r.Err;
  EXPECT_NE(r.Out.find("N1X"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find(",7"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err.rfind("ERROR: list: ", 0), 0u) << r.Err;
}

}  // namespace
