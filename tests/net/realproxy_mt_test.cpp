// End-to-end connects through real proxies: danted (SOCKS4, SOCKS5, SOCKS5
// with user name and password; danted does not take SOCKS4a names, whose
// bytes proxy_mt_test.cpp checks) and tinyproxy (HTTP CONNECT with and
// without Basic authorisation). Each test starts its proxy on a free port of
// 127.0.0.1 from a template in tests/net/data and stops it at the end; the
// destination is an echo server on loopback. A proxy that cannot be started
// fails the test.
//
// danted's user name method checks system accounts, so that test needs root:
// it creates the dedicated account "zolsockstest" (no home, no login shell)
// with a password made up for the run, and removes it at the end, so that
// no account with a known password stays on the machine; an account of that
// name left by a killed run is removed before the new one is made.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "net/tcpsocket.h"
#include "net/tick.h"
#include "support/sockpeers.h"

namespace {

constexpr const char* kTestUser = "zolsockstest";

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

struct TTestSocket : TTCPBlockSocket {
  std::vector<std::pair<int32_t, std::string>> answers;
  TTestSocket() {
    RaiseOnError = false;
    ConnectTimeout = 5000;
    OnProxyStatus = [](TTCPBlockSocket&, TSocketProxyType, THookSocketReason, const std::u16string&) {};
    OnTunnelAnswer = [this](TTCPBlockSocket&, int32_t code, const std::string& text) {
      answers.emplace_back(code, text);
    };
  }
};

// The asynchronous connect as a connection runs it, back in blocking mode.
int DriveAsync(TTCPBlockSocket& s, const std::u16string& host, const std::u16string& port) {
  const int r = DriveAsyncConnect(s, host, port);
  s.ConnectAsyncReset();
  s.SetNonBlocking(false);
  return r;
}

// The line comes back through the proxy from the echo server.
void ExpectEcho(TTCPBlockSocket& s, const std::string& what) {
  ASSERT_EQ(0, s.LastError) << what << ": " << Narrow(s.LastErrorText);
  s.SendString("ping " + what + "\r\n");
  EXPECT_EQ("ping " + what, s.RecvLine(5000)) << what;
}

// The system account of the user name test, for the lifetime of the object.
// A lock file keeps two test processes from sharing it.
class TTestAccount {
 public:
  TTestAccount() = default;
  TTestAccount(const TTestAccount&) = delete;
  TTestAccount& operator=(const TTestAccount&) = delete;
  ~TTestAccount() {
    if (ready_) Run(std::string("userdel ") + kTestUser + " >/dev/null 2>&1");
    if (lock_ >= 0) ::close(lock_);
  }

  // Empty on success, else the reason.
  std::string Create() {
    if (::geteuid() != 0)
      return std::string("the user name test must run as root: it creates the account ") + kTestUser;
    lock_ = ::open("/tmp/zol-sockstest-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return "cannot lock the test account";
    // With the lock held, an account of that name is the leftover of a run
    // that was killed (with a password someone may have seen): it goes first.
    if (getpwnam(kTestUser) != nullptr && !Run(std::string("userdel ") + kTestUser + " >/dev/null 2>&1"))
      return std::string("cannot remove the stale account ") + kTestUser;
    if (!Run(std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + kTestUser))
      return std::string("cannot create the account ") + kTestUser;
    ready_ = true;
    std::random_device random;
    const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < 24; ++i) password_ += kLetters[random() % (sizeof kLetters - 1)];
    FILE* chpasswd = ::popen("chpasswd", "w");
    if (chpasswd == nullptr) return "cannot run chpasswd";
    std::fprintf(chpasswd, "%s:%s\n", kTestUser, password_.c_str());
    if (::pclose(chpasswd) != 0) return std::string("cannot set the password of ") + kTestUser;
    return std::string();
  }
  const std::string& Password() const { return password_; }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

  int lock_ = -1;
  bool ready_ = false;
  std::string password_;
};

std::string StartDante(TProxyProcess& proxy, bool userMethod) {
  const std::string users = geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : "";
  return proxy.Start(std::string(ZOL_TEST_DATA) + "/danted.conf.in",
                     {{"METHOD", userMethod ? "username" : "none"}, {"USERS", users}},
                     {"danted", "-f", "@CONF@", "-p", "@DIR@/proxy.pid", "-N", "1"});
}

std::string StartTinyproxy(TProxyProcess& proxy, bool auth) {
  return proxy.Start(std::string(ZOL_TEST_DATA) + "/tinyproxy.conf.in",
                     {{"AUTH", auth ? "BasicAuth zoluser zol-Http-Test-1" : ""}},
                     {"tinyproxy", "-d", "-c", "@CONF@"});
}

TEST(RealProxy, DanteSocks4And5) {
  TEchoServer echo;
  TProxyProcess dante;
  const std::string failure = StartDante(dante, false);
  ASSERT_EQ("", failure);
  struct Case {
    const char* name;
    uint8_t version;
    std::u16string host;
    bool async;
  } cases[] = {
      {"SOCKS5", kSocksVersion5, u"127.0.0.1", false},
      {"SOCKS5 name", kSocksVersion5, u"localhost", false},
      {"SOCKS5 async", kSocksVersion5, u"127.0.0.1", true},
      {"SOCKS4", kSocksVersion4, u"127.0.0.1", false},
      {"SOCKS4 async", kSocksVersion4, u"127.0.0.1", true},
  };
  for (const Case& c : cases) {
    TTestSocket s;
    s.SocksHost = u"127.0.0.1";
    s.SocksPort = PortText(dante.Port());
    s.SocksVersion = c.version;
    if (c.async)
      EXPECT_EQ(kAsyncDone, DriveAsync(s, c.host, PortText(echo.Port()))) << c.name;
    else
      s.Connect(c.host, PortText(echo.Port()));
    ExpectEcho(s, c.name);
    if (s.LastError != 0) ADD_FAILURE() << dante.Output();
    EXPECT_TRUE(s.UsingSocks) << c.name;
    EXPECT_EQ(c.host, s.RemoteAddressText()) << c.name;
  }
  // A destination the proxy's rules do not allow is refused.
  TTestSocket s;
  s.SocksHost = u"127.0.0.1";
  s.SocksPort = PortText(dante.Port());
  s.Connect(u"192.0.2.1", u"80");
  EXPECT_EQ(-2, s.LastError) << dante.Output();
  EXPECT_NE(0, s.SocksReplyCode);
}

TEST(RealProxy, DanteUserPassword) {
  // Only root can make the proxy's account; every other test runs as any user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the account " << kTestUser;
  TTestAccount account;
  ASSERT_EQ("", account.Create());
  const std::u16string goodPassword(account.Password().begin(), account.Password().end());
  TEchoServer echo;
  TProxyProcess dante;
  const std::string failure = StartDante(dante, true);
  ASSERT_EQ("", failure);
  for (bool async : {false, true}) {
    TTestSocket s;
    s.SocksHost = u"127.0.0.1";
    s.SocksPort = PortText(dante.Port());
    s.SocksUser = u"zolsockstest";
    s.SocksPassword = goodPassword;
    if (async)
      EXPECT_EQ(kAsyncDone, DriveAsync(s, u"127.0.0.1", PortText(echo.Port())));
    else
      s.Connect(u"127.0.0.1", PortText(echo.Port()));
    ExpectEcho(s, async ? "user async" : "user");
  }
  for (const std::u16string& password : {std::u16string(u"wrong"), std::u16string()}) {
    TTestSocket s;
    s.SocksHost = u"127.0.0.1";
    s.SocksPort = PortText(dante.Port());
    s.SocksUser = password.empty() ? u"" : u"zolsockstest";
    s.SocksPassword = password;
    s.Connect(u"127.0.0.1", PortText(echo.Port()));
    EXPECT_EQ(-2, s.LastError) << Narrow(password);
    EXPECT_FALSE(s.UsingSocks);
  }
}

TEST(RealProxy, TinyproxyConnect) {
  TEchoServer echo;
  TProxyProcess tiny;
  const std::string failure = StartTinyproxy(tiny, false);
  ASSERT_EQ("", failure);
  for (bool async : {false, true}) {
    TTestSocket s;
    s.TunnelHost = u"127.0.0.1";
    s.TunnelPort = PortText(tiny.Port());
    if (async)
      EXPECT_EQ(kAsyncDone, DriveAsync(s, u"127.0.0.1", PortText(echo.Port())));
    else
      s.Connect(u"127.0.0.1", PortText(echo.Port()));
    ExpectEcho(s, async ? "http async" : "http");
    EXPECT_TRUE(s.TunnelEstablished);
    ASSERT_EQ(1u, s.answers.size());
    EXPECT_EQ(200, s.answers[0].first);
  }
}

TEST(RealProxy, TinyproxyBasicAuth) {
  TEchoServer echo;
  TProxyProcess tiny;
  const std::string failure = StartTinyproxy(tiny, true);
  ASSERT_EQ("", failure);
  struct Case {
    std::u16string user, password;
    bool async;
    int32_t code;
  } cases[] = {
      {u"zoluser", u"zol-Http-Test-1", false, 200},
      {u"zoluser", u"zol-Http-Test-1", true, 200},
      // tinyproxy answers wrong credentials with 401 and missing ones with 407.
      {u"zoluser", u"wrong", false, 401},
      {u"zoluser", u"wrong", true, 401},
      {u"", u"", false, 407},
      {u"", u"", true, 407},
  };
  for (const Case& c : cases) {
    const std::string name = Narrow(c.password) + (c.async ? " async" : "");
    TTestSocket s;
    s.TunnelHost = u"127.0.0.1";
    s.TunnelPort = PortText(tiny.Port());
    s.TunnelUser = c.user;
    s.TunnelPassword = c.password;
    if (c.async)
      DriveAsync(s, u"127.0.0.1", PortText(echo.Port()));
    else
      s.Connect(u"127.0.0.1", PortText(echo.Port()));
    ASSERT_EQ(1u, s.answers.size()) << name;
    EXPECT_EQ(c.code, s.answers[0].first) << name;
    if (c.code == 200) {
      ExpectEcho(s, name);
    } else {
      EXPECT_EQ(111, s.LastError) << name;
      EXPECT_FALSE(s.TunnelEstablished) << name;
    }
  }
}

}  // namespace
