// Logins through real proxies on loopback: danted (SOCKS4, SOCKS5) and
// tinyproxy (HTTP CONNECT).
#include <unistd.h>

#include <gtest/gtest.h>

#include "../net/support/sockpeers.h"
#include "support/protorig.h"
#include "support/zolserver.h"
#include "support/waits.h"

namespace {

// Each erase cuts one path element: <tests>/protocol/data becomes <tests>/protocol, then <tests>,
// to which the data directory of the net tests is added.
std::string NetData() {
  std::string d = ZOL_TEST_DATA;  // <tests>/protocol/data
  d.erase(d.find_last_of('/'));
  d.erase(d.find_last_of('/'));
  return d + "/net/data";
}

// Each call builds its own rig, so one login's connection does not outlast the call. A failing
// ASSERT leaves only this helper, not the test that called it.
void LogInThrough(uint8_t proxyType, uint16_t proxyPort, TZolTestServer& server) {
  TProtoRigOptions o;
  o.ProxyType = proxyType;
  o.ProxyPort = proxyPort;
  TProtoRig rig(o);
  rig.Connect(server.Port());
  ASSERT_TRUE(rig.WaitEvent("LoggedIn", kEventWaitMs)) << int(proxyType);
  EXPECT_TRUE(rig.HasEvent("ProxyConnected"));
  EXPECT_TRUE(server.Wait("LINE", "RX0", 1, kEventWaitMs));
}

TEST(ProxyLogin, ThroughDante) {
  TZolTestServer server;
  ASSERT_EQ("", server.Start({"--keepalive", "0"}));
  TProxyProcess dante;
  // The users are named only when the test runs as root; otherwise the placeholder in the
  // configuration is filled with nothing.
  const std::string users = geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : "";
  ASSERT_EQ("", dante.Start(NetData() + "/danted.conf.in", {{"METHOD", "none"}, {"USERS", users}},
                            {"danted", "-f", "@CONF@", "-p", "@DIR@/proxy.pid", "-N", "1"}));
  LogInThrough(4, dante.Port(), server);  // SOCKS5
  // Both logins use the same server. Clearing it in between keeps the RX0 of the first from being
  // taken for one of the second.
  ASSERT_EQ("OK", server.Command("clear"));
  LogInThrough(3, dante.Port(), server);  // SOCKS4
}

TEST(ProxyLogin, ThroughTinyproxy) {
  TZolTestServer server;
  ASSERT_EQ("", server.Start({"--keepalive", "0"}));
  TProxyProcess tiny;
  ASSERT_EQ("", tiny.Start(NetData() + "/tinyproxy.conf.in", {{"AUTH", ""}}, {"tinyproxy", "-d", "-c", "@CONF@"}));
  LogInThrough(2, tiny.Port(), server);
}

}  // namespace
