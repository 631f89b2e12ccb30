// The client's caches with a FIFO at their names, which nothing ever writes:
// the dynamic-password cache (searched and saved while the client connects
// through the System Manager) and the backup-server cache (saved when the
// server announces a backup). Neither holds the client: it logs in, says
// why the cache was not used, leaves the FIFO as it was, answers its
// command channel and ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "client/cachefiles.h"
#include "client/config.h"
#include "support/shell.h"
#include "tests/protocol/support/sysmanagerpeer.h"
#include "tests/protocol/support/zolserver.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TZOLSystemParameters CacheSystem(const TShellFixtureDir& dir) {
  TZOLSystemParameters system;
  system.WriteDir = DecodeUtf8(dir.Path());
  return system;
}

struct TCase {
  const char* Name;
  bool PasswordCache;  // else the backup-server cache
};
void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

// One cache a test: each starts its own client, slow under the sanitizers.
class HeldCacheAt : public ::testing::TestWithParam<TCase> {};

TEST_P(HeldCacheAt, AFifoAtACachesNameHoldsNeitherTheClientNorItsEnd) {
  const TCase& c = GetParam();
  TShellFixtureDir dir;
  const std::string dynamic = "Zq7w9x";
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({"--dp", "text:" + dynamic}), "");
  TZolTestServer server;
  ASSERT_EQ(server.Start({"--account", "tester@example.org:" + std::string(c.PasswordCache ? dynamic : "secret-pw") +
                                            ":OK"}),
            "");
  const std::string cache = EncodeUtf8(c.PasswordCache ? DynPassFilePath(CacheSystem(dir))
                                                       : BackupServersFilePath(CacheSystem(dir)));
  if (c.PasswordCache) {
    ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  }
  const TShellProcess p = StartWithCommandPort(
      dir,
      [&](const std::string& port) {
        return dir.Start({"debug", dir.WriteConfig({{"Server.ServerPort", std::to_string(server.Port())},
                                                    {"Server.ServerReconnectInterval", "1000"},
                                                    {"Manager.DynamicPasswordMode", c.PasswordCache ? "YES" : "NO"},
                                                    {"Manager.ManagerAddress", "127.0.0.1"},
                                                    {"Manager.ManagerPort", std::to_string(peer.Port())},
                                                    {"Command.CommandEnabled", "1"},
                                                    {"Command.CommandIPVersion", "4"},
                                                    {"Command.CommandPort", port}})});
      },
      [&](const TShellProcess& started) { return ReadFileText(started.OutFile); });
  ASSERT_TRUE(WaitForText(p.OutFile, ": Logged in at phase 3\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  const std::string refused = "File \"" + cache + "\" is a FIFO, not a regular file: refused\n";
  std::vector<std::string> expected;
  if (c.PasswordCache) {
    expected = {": Search for dynamic password: " + refused, ": saving dynamic password: " + refused};
  } else {
    // The next login announces a backup server, which the client saves.
    ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
    EXPECT_EQ(server.Command("reply BN backup.example").rfind("OK", 0), 0u);
    EXPECT_EQ(server.Command("reply BP 5300").rfind("OK", 0), 0u);
    EXPECT_EQ(server.Command("close").rfind("OK", 0), 0u);
    expected = {": Saving backup server info: " + refused};
  }
  for (const std::string& line : expected)
    ASSERT_TRUE(WaitForText(p.OutFile, line, kProgramWaitMs)) << ReadFileText(p.OutFile);
  struct stat st = {};
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The channel tool reads the configuration's caches at its own start.
  ASSERT_EQ(::unlink(cache.c_str()), 0);
  const TShellResult status = dir.Run({"radiostatus", dir.Config()});
  EXPECT_EQ(status.ExitCode, 0) << status.Out << status.Err;
  EXPECT_TRUE(Has(status.Out, "PTT: ")) << status.Out;
  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.ends_with(": Aborted [SIGTERM]\n")) << r.Out;
  EXPECT_FALSE(Has(r.Out + r.Err, dynamic));
}

INSTANTIATE_TEST_SUITE_P(HeldCache, HeldCacheAt,
                         ::testing::Values(TCase{"password_cache", true}, TCase{"backup_server_cache", false}),
                         [](const ::testing::TestParamInfo<TCase>& param) { return std::string(param.param.Name); });

// A one-shot dynpass with a FIFO at the cache's name: the password got is
// reported, its save is refused with its line, and the run ends with the
// exit code of a password that could not be kept.
TEST(HeldCache, DynpassWithAFifoAtThePasswordCachesNameEndsWithTheSaveRefused) {
  TShellFixtureDir dir;
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({"--dp", "text:Zq7w9x"}), "");
  const std::string cache = EncodeUtf8(DynPassFilePath(CacheSystem(dir)));
  ASSERT_EQ(::mkfifo(cache.c_str(), 0600), 0);
  const TShellResult r = dir.Run({"dynpass", dir.WriteConfig({{"Manager.ManagerAddress", "127.0.0.1"},
                                                              {"Manager.ManagerPort", std::to_string(peer.Port())}})});
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  const std::string refused = "File \"" + cache + "\" is a FIFO, not a regular file: refused\n";
  EXPECT_TRUE(Has(r.Out, ": Search for dynamic password: " + refused)) << r.Out;
  EXPECT_TRUE(Has(r.Out, ": Got dynamic password\n")) << r.Out;
  EXPECT_TRUE(Has(r.Out, ": saving dynamic password: " + refused)) << r.Out;
  EXPECT_FALSE(Has(r.Out + r.Err, "Zq7w9x"));
}

}  // namespace
