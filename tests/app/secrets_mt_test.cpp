// No password leaks: each scenario runs with passwords known to the test,
// then every console line, log line, event and exception text it produced,
// and every file created in its directory, is searched for them. The
// configuration file the test wrote holds them by design and is skipped; the
// dynamic-password cache holds its password by design and must be private
// (mode 0600). More scenarios are more rows of the table.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "client/cachefiles.h"
#include "client/config.h"
#include "net/connmaker.h"
#include "protocol/managerevents.h"
#include "protocol/sysmanager.h"
#include "support/shell.h"
#include "tests/protocol/support/sysmanagerpeer.h"
#include "tests/protocol/support/zolserver.h"

namespace {

// What one scenario produced, and where it wrote its files.
struct TSecretRun {
  explicit TSecretRun(TShellFixtureDir& d) : dir(d) {}
  void Add(const std::string& where, const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    texts.push_back({where, text});
  }
  void Add(const std::string& where, const std::u16string& text) { Add(where, EncodeUtf8(text)); }
  TShellFixtureDir& dir;
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> texts;  // where, text
};

struct TScenario {
  const char* name;
  std::vector<std::string> secrets;
  std::function<void(TSecretRun&, const std::vector<std::string>& secrets)> run;
};

// The dynamic-password cache of a run whose write directory is dir.
std::string CachePath(const TShellFixtureDir& dir) {
  TZOLSystemParameters system;
  system.WriteDir = DecodeUtf8(dir.Path());
  return EncodeUtf8(DynPassFilePath(system));
}

// ---- the program against the test ZOL server ----

// Runs zolconsole in this mode ("debug": everything on the console; "run":
// into the log file) with this password until the server has given its login
// answer (AL) and `shown` appeared in the output (when given), then stops it
// by SIGTERM.
void RunConsoleLogin(TSecretRun& r, const std::string& mode, const std::string& password,
                     const std::string& accountRule, const std::string& answer, const std::string& shown) {
  TZolTestServer server;
  ASSERT_EQ(server.Start({"--account", accountRule}), "");
  const std::string cfg = r.dir.WriteConfig(
      {{"Auth.Password", password}, {"Server.ServerPort", std::to_string(server.Port())}, {"System.LogTx", "1"}});
  const TShellProcess p = r.dir.Start({mode, cfg});
  const std::string output = mode == "run" ? r.dir / "zol.log" : p.OutFile;
  EXPECT_TRUE(server.Wait("OUT", "2014004", 1, kProgramWaitMs)) << ReadFileText(p.OutFile);
  const auto answers = server.Entries("OUT", "2014004");
  ASSERT_FALSE(answers.empty());
  EXPECT_NE(answers[0].Data.find("<AL>" + answer + "</AL>"), std::string::npos) << answers[0].Data;
  if (!shown.empty()) {
    EXPECT_TRUE(WaitForText(output, shown, kProgramWaitMs)) << ReadFileText(output);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what follows the answer is scanned too
  ::kill(p.Pid, SIGTERM);
  const TShellResult res = r.dir.Wait(p);
  EXPECT_EQ(res.ExitCode, 0) << res.Out << res.Err;
  r.Add("stdout", res.Out);
  r.Add("stderr", res.Err);
  if (mode == "run") {
    EXPECT_TRUE(PathExists(output));  // scanned with the other files
  }
}

// Runs zolconsole in debug mode with dynamic passwords on: the server refuses
// the static password and takes only the one the test System Manager hands
// out, so the client logs in through the password cycle and the cache.
void RunDynamicLogin(TSecretRun& r, const std::string& staticPassword, const std::string& dynamicPassword) {
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({"--dp", "text:" + dynamicPassword}), "");
  TZolTestServer server;
  ASSERT_EQ(server.Start({"--account", "tester@example.org:" + dynamicPassword + ":OK"}), "");
  const std::string cfg = r.dir.WriteConfig({{"Auth.Password", staticPassword},
                                             {"Server.ServerPort", std::to_string(server.Port())},
                                             {"Manager.DynamicPasswordMode", "YES"},
                                             {"Manager.ManagerAddress", "127.0.0.1"},
                                             {"Manager.ManagerPort", std::to_string(peer.Port())},
                                             {"System.LogTx", "1"}});
  const TShellProcess p = r.dir.Start({"debug", cfg});
  EXPECT_TRUE(WaitForText(p.OutFile, ": Logged in at phase 3\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  EXPECT_EQ(peer.WaitRequests(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(p.Pid, SIGTERM);
  const TShellResult res = r.dir.Wait(p);
  EXPECT_EQ(res.ExitCode, 0) << res.Out << res.Err;
  r.Add("stdout", res.Out);
  r.Add("stderr", res.Err);
  EXPECT_TRUE(PathExists(CachePath(r.dir)));  // its mode is checked with the files
}

// Runs a one-shot System Manager command of the program (dynpass, register)
// with this password against the test System Manager answering so.
void RunOneShot(TSecretRun& r, const std::string& command, const std::string& password, const std::string& option,
                const std::string& answer) {
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({option, answer}), "");
  const std::string cfg = r.dir.WriteConfig({{"Auth.Password", password},
                                             {"Manager.ManagerAddress", "127.0.0.1"},
                                             {"Manager.ManagerPort", std::to_string(peer.Port())}});
  const TShellResult res = r.dir.Run({command, cfg});
  EXPECT_NE(res.ExitCode, -1) << res.Out << res.Err;
  EXPECT_EQ(peer.WaitRequests(1).size(), 1u);
  r.Add("stdout", res.Out);
  r.Add("stderr", res.Err);
}

// ---- the System Manager client in-process ----

// Every event of the System Manager client becomes a text of the run, except
// the two made to carry a password (OnPassword, OnAuthFailed), whose values
// are kept apart.
struct TSysSink : TZOLSysManagerEvents {
  explicit TSysSink(TSecretRun& run) : r(run) {}
  void OnSysProxyError(uint8_t, const std::u16string& text) override { End("proxy error", text); }
  void OnSysResolving(const std::u16string& host, int32_t) override { r.Add("resolving", host); }
  void OnSysConnected() override {}
  void OnSysSocketError(const std::u16string& text) override { End("socket error", text); }
  void OnSysResult(int32_t, const std::u16string& text, const std::string& answer) override {
    r.Add("result answer", answer);
    End("result", text);
  }
  void OnSysPasswordRequestLine(const std::u16string& line) override { r.Add("request line", line); }
  void OnSysRegistrationRequestLine(const std::u16string& line) override { r.Add("request line", line); }
  void OnSysRegistered() override { End("registered", u""); }
  void OnSysPassword(const std::u16string& password) override {
    {
      std::lock_guard<std::mutex> g(lock);
      received = password;
    }
    End("password", u"");
  }
  void OnSysAuthFailed(const std::u16string&) override { End("auth failed", u""); }
  void OnSysProxyConnecting(uint8_t, const std::u16string& host, int32_t) override { r.Add("proxy", host); }
  void OnSysProxyConnected() override {}
  void End(const std::string& what, const std::u16string& text) {
    r.Add(what, text);
    std::lock_guard<std::mutex> g(lock);
    outcome = what;
  }
  std::string Outcome() {
    std::lock_guard<std::mutex> g(lock);
    return outcome;
  }
  TSecretRun& r;
  std::mutex lock;
  std::u16string received;  // read once the thread has stopped
  std::string outcome;
};

// Asks the test System Manager (answering dpAnswer) for a dynamic password
// with this static password; a received password is saved to the cache in
// the run's directory as the client does.
void RunDynamicPassword(TSecretRun& r, const std::string& staticPassword, const std::string& dpAnswer,
                        const std::string& expectedOutcome) {
  TSysManagerPeer peer;
  ASSERT_EQ(peer.Start({"--dp", dpAnswer}), "");
  TZOLInternetParameters inet;
  inet.ActivityTimeout = 3;
  inet.ConnectTimeout = 2;
  TZOLConnectionMaker maker(inet);
  TSysSink sink(r);
  {
    TZOLDynamicPassword dp(maker);
    dp.SetEvents(sink);
    dp.EMail = u"tester@example.org";
    dp.Password = DecodeUtf8(staticPassword);
    dp.ServerHost = u"zol.example";
    dp.ManagerHost = u"127.0.0.1";
    dp.ManagerPort = peer.Port();
    dp.Start();
    try {
      dp.RequestPassword();
    } catch (const std::exception& e) {
      r.Add("exception", e.what());
    }
    for (int i = 0; i < 3000 && sink.Outcome().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dp.StopThread();
  }
  EXPECT_EQ(sink.Outcome(), expectedOutcome);
  // The request line as it is built for the wire, and refused when it cannot be one.
  TSysManagerRequest req;
  req.EMail = u"tester@example.org";
  req.Password = DecodeUtf8(staticPassword);
  req.ServerHost = u"zol.example";
  try {
    r.Add("shown request line", BuildPasswordRequestLine(req, false));
  } catch (const std::exception& e) {
    r.Add("exception", e.what());
  }
  if (!sink.received.empty()) {
    TZOLSystemParameters system;
    system.WriteDir = DecodeUtf8(r.dir.Path());
    try {
      SaveDynamicPassword(system, u"tester@example.org", u"zol.example", sink.received);
    } catch (const std::exception& e) {
      r.Add("exception", e.what());
    }
    EXPECT_TRUE(PathExists(CachePath(r.dir)));  // its mode is checked with the files
  }
}

// Rows of the program: the mode, the server's account rule, its login answer
// and a line to wait for.
TScenario Console(const char* name, const char* password, const char* mode, const char* rule, const char* answer,
                  const char* shown) {
  return {name, {password}, [=](TSecretRun& r, const std::vector<std::string>& s) {
            RunConsoleLogin(r, mode, s[0], rule, answer, shown);
          }};
}

constexpr char kGoodRule[] = "tester@example.org:OK";
constexpr char kOtherPassword[] = "tester@example.org:Other9Pass:OK";

const TScenario kScenarios[] = {
    Console("StaticLoginConsole", "Zq7StaticLogin", "debug", kGoodRule, "OK", ": Logged in at phase 3\n"),
    Console("StaticLoginLogFile", "Zq8StaticLogin", "run", kGoodRule, "OK", ": Logged in at phase 3\n"),
    Console("RefusedLoginConsole", "Rf8RefusedLogin", "debug", kOtherPassword, "WRONG", ": Started\n"),
    Console("RefusedLoginLogFile", "Rf9RefusedLogin", "run", kOtherPassword, "WRONG", ": Started\n"),
    {"DynamicPasswordLoginConsole", {"Sx4StaticThenDyn", "Kx7DynForLogin"},
     [](TSecretRun& r, const auto& s) { RunDynamicLogin(r, s[0], s[1]); }},
    {"DynpassReceived", {"Dp5StaticForDynpass", "Kx8DynpassAnswer"},
     [](TSecretRun& r, const auto& s) {
       RunOneShot(r, "dynpass", s[0], "--dp", "text:" + s[1]);
       EXPECT_TRUE(PathExists(CachePath(r.dir)));  // its mode is checked with the files
     }},
    {"DynpassRefused", {"Dp6StaticRefused"},
     [](TSecretRun& r, const auto& s) { RunOneShot(r, "dynpass", s[0], "--dp", "text:A"); }},
    {"Register", {"Rg7StaticRegister"},
     [](TSecretRun& r, const auto& s) { RunOneShot(r, "register", s[0], "--ig", "text:OK"); }},
    {"DynamicPasswordReceived", {"Dp3StaticForDp", "Kx9DynamicAnswer"},
     [](TSecretRun& r, const auto& s) { RunDynamicPassword(r, s[0], "text:" + s[1], "password"); }},
    {"DynamicPasswordRefused", {"Dq4StaticRefused"},
     [](TSecretRun& r, const auto& s) { RunDynamicPassword(r, s[0], "text:A", "auth failed"); }},
    // A password that would break the request line is refused before it is sent.
    {"DynamicPasswordUnsendable", {"Ub5\r\nUnsendable", "Unsendable"},
     [](TSecretRun& r, const auto& s) { RunDynamicPassword(r, s[0], "text:Kx9Never", "socket error"); }},
};

void PrintTo(const TScenario& sc, std::ostream* os) { *os << sc.name; }

class Secrets : public ::testing::TestWithParam<TScenario> {};

std::string Around(const std::string& text, size_t at) {
  const size_t from = at > 60 ? at - 60 : 0;
  return text.substr(from, 140);
}

TEST_P(Secrets, NoPasswordInAnyOutputOrFile) {
  const TScenario& sc = GetParam();
  TShellFixtureDir dir;
  TSecretRun run(dir);
  sc.run(run, sc.secrets);
  ASSERT_FALSE(run.texts.empty());
  for (const auto& [where, text] : run.texts)
    for (const std::string& secret : sc.secrets) {
      const size_t at = text.find(secret);
      EXPECT_EQ(at, std::string::npos) << where << " shows " << secret << ": " << Around(text, at);
    }
  namespace fs = std::filesystem;
  const std::string cache = CachePath(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path == dir.Config()) continue;
    if (path == cache) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
      continue;
    }
    const std::string text = ReadFileText(path);
    for (const std::string& secret : sc.secrets) {
      const size_t at = text.find(secret);
      EXPECT_EQ(at, std::string::npos) << path << " holds " << secret << ": " << Around(text, at);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Secrets, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<TScenario>& row) { return std::string(row.param.name); });

}  // namespace
