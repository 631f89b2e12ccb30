// register and dynpass against the test System Manager: the lines shown,
// the request sent, the password kept in the cache and never shown, and the
// exit code of each refusal.
#include <gtest/gtest.h>

#include "../protocol/support/sysmanagerpeer.h"
#include "support/shell.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test calls this after the peer's Start, since the port written here is the one that the
// peer reports. The result goes straight to the program as the argument after the command name.
std::string ManagerConfig(TShellFixtureDir& dir, int port) {
  return dir.WriteConfig({{"Manager.ManagerAddress", "127.0.0.1"}, {"Manager.ManagerPort", std::to_string(port)}});
}

TEST(SystemManager, RegisterAsksForANewStaticPassword) {
  TShellFixtureDir dir;
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({"--ig", "text:OK"}), "");
  const TShellResult r = dir.Run({"register", ManagerConfig(dir, peer.Port())});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.starts_with("Getting new static password for:\nCallsignOpname: N0CALL, Tester\n")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "\nManager: 127.0.0.1:" + std::to_string(peer.Port()) + "\n")) << r.Out;
  EXPECT_TRUE(Has(r.Out, ": Static password is requested\n")) << r.Out;
  EXPECT_TRUE(Has(r.Out, ": A new static password was sent to the email: tester@example.org\n")) << r.Out;
  const auto requests = peer.WaitRequests(1);
  // This has to be an ASSERT: the next line reads requests[0], which does not exist when nothing
  // arrived.
  ASSERT_EQ(requests.size(), 1u);
  // Only the beginning of the request is fixed here; whatever follows the address may change
  // without failing the test.
  EXPECT_TRUE(requests[0].starts_with("IG:<ON>N0CALL, Tester</ON><EA>tester@example.org</EA>")) << requests[0];
  // Both streams are joined so that one search covers them. The string is the account's password,
  // which the dynpass test below expects inside the request itself.
  EXPECT_FALSE(Has(r.Out + r.Err, "secret-pw"));
}

TEST(SystemManager, DynpassSavesANewPasswordOnceAndNeverShowsIt) {
  TShellFixtureDir dir;
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({"--dp", "text:Zq7w9x"}), "");
  const std::string cfg = ManagerConfig(dir, peer.Port());
  const TShellResult first = dir.Run({"dynpass", cfg});
  EXPECT_EQ(first.ExitCode, 0) << first.Out << first.Err;
  EXPECT_TRUE(Has(first.Out, "\nServer: 127.0.0.1:5200\n")) << first.Out;
  EXPECT_TRUE(Has(first.Out, ": Got dynamic password\n")) << first.Out;
  EXPECT_TRUE(Has(first.Out, ": New dynamic password is saved\n")) << first.Out;
  // The same password again: known, nothing saved.
  const TShellResult again = dir.Run({"dynpass", cfg});
  // Both runs use the same directory and configuration, and the peer gives the same answer, so a
  // difference in the output comes from what the first run left behind.
  EXPECT_EQ(again.ExitCode, 0) << again.Out << again.Err;
  EXPECT_TRUE(Has(again.Out, ": Got dynamic password\n")) << again.Out;
  EXPECT_FALSE(Has(again.Out, "saved")) << again.Out;
  for (const std::string& out : {first.Out + first.Err, again.Out + again.Err}) {
    EXPECT_FALSE(Has(out, "Zq7w9x"));
    EXPECT_FALSE(Has(out, "secret-pw"));
  }
  const auto requests = peer.WaitRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  // The whole request is compared, so a new or reordered field shows. The second request is only
  // counted.
  EXPECT_EQ(requests[0], "DP:<EA>tester@example.org</EA><PW>secret-pw</PW><Sr>127.0.0.1</Sr>");
}

TEST(SystemManager, RefusalsEndWithTheirCodes) {
  struct TCase {
    const char* Command;
    const char* Option;
    const char* Answer;
    int Exit;
    const char* Line;
  };
  // The first three rows share their output line, so only the exit codes 13, 14 and 11 tell those
  // refusals apart. A closed connection differs in both line and code.
  const TCase cases[] = {
      {"register", "--ig", "text:NU", 13, ": ZOL System Manager error: PROTOCOL: "},
      {"register", "--ig", "text:NOK", 14, ": ZOL System Manager error: PROTOCOL: "},
      {"dynpass", "--dp", "text:-", 11, ": ZOL System Manager error: PROTOCOL: "},
      {"dynpass", "--dp", "close", 19, ": ZOL System Manager error: CONNECT: "},
  };
  for (const TCase& c : cases) {
    // A directory and peer for each row keep one refusal's state out of the next.
    TShellFixtureDir dir;
    TSysManagerPeer peer;
    ASSERT_EQ(peer.Start({c.Option, c.Answer}), "");
    const TShellResult r = dir.Run({c.Command, ManagerConfig(dir, peer.Port())});
    EXPECT_EQ(r.ExitCode, c.Exit) << c.Command << " " << c.Answer << ": " << r.Out << r.Err;
    EXPECT_TRUE(Has(r.Out, c.Line)) << c.Answer << ": " << r.Out;
    EXPECT_FALSE(Has(r.Out, "secret-pw"));
  }
}

}  // namespace
