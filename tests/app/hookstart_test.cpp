// How the client starts a message hook, in the views of the system that
// hook writers and operators meet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../base/support/file_test_util.h"
#include "../net/support/hookprobe.h"
#include "../net/support/scriptfile.h"
#include "../net/support/sysview.h"
#include "app/run.h"
#include "base/fileops.h"
#include "base/utf8.h"
#include "client/records.h"
#include "protocol/message.h"

namespace {

// How a message hook starts, where the system gives the client all it asks
// for and where it gives less: no /proc in the client's view (a container or
// chroot without it), no close_range or faccessat2 (a kernel before 5.8),
// faccessat2 refused as an older container profile refuses it, and no
// /proc nor close_range at once.
struct THookView {
  const char* Name;
  bool NoProc;
  std::vector<TRefusedCall> Refused;
};
void PrintTo(const THookView& view, std::ostream* out) { *out << view.Name; }

class HookStart : public ::testing::TestWithParam<THookView> {
 protected:
  HookStart() {
    EXPECT_EQ(TryRewriteTextNamed(file_, dir_ / "log.txt"), 0);
    setup_.System.WriteDir = DecodeUtf8(dir_.path() + "/");
  }
  // The client's lines, with their time stamps.
  std::vector<std::string> Lines() { return ReadLines(dir_ / "log.txt"); }

  TTestDir dir_;
  TTextFile file_;
  TZOLSetupData setup_;
};

// A "#!/bin/sh" hook, one that env starts and a compiled one start by their
// configured paths, as the system runs a program and as their writers rely
// on: a script gets that path as $0 and finds a file beside it through it,
// each process is named after its file (a script that env starts, after
// the shell env runs), and none gets a descriptor beyond the standard
// streams, though the client holds some open without close-on-exec.
TEST_P(HookStart, AHookGetsItsPathItsNameAndOnlyTheStandardStreams) {
  const THookView& view = GetParam();
  WriteWholeFile(dir_ / "lib.sh", kHookProbeLib);
  const std::string body = HookProbeBody();
  const std::string script = dir_ / "msg-hook.sh", viaEnv = dir_ / "env-hook.sh", compiled = dir_ / "msg-hook";
  WriteWholeFile(script, "#!/bin/sh\n" + body);
  WriteWholeFile(viaEnv, "#!/usr/bin/env sh\n" + body);
  std::filesystem::copy_file(ZOL_HOOKPROBE, compiled);
  for (const std::string& hook : {script, viaEnv, compiled}) ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  const std::string said = SaidByChild(
      [&]() -> std::string {
        if (view.NoProc)
          if (const int rc = HideProc(); rc != 0) return "skip: no mount namespace: " + std::string(strerror(rc));
        if (!view.Refused.empty())
          if (const int rc = RefuseCalls(view.Refused); rc != 0) return "skip: no seccomp: " + std::string(strerror(rc));
        ::setenv("ZOL_PROBE_DIR", dir_.path().c_str(), 1);
        // Held open across an exec, as a library may leave one.
        const int held = ::open("/dev/null", O_RDONLY);
        for (const int fd : {3, 7, 40})
          if (held < 0 || (::fcntl(fd, F_SETFD, 0) != 0 && ::dup2(held, fd) != fd)) return "no descriptors";
        {
          TZOLRun run(setup_, &file_);
          for (const std::string& hook : {script, viaEnv, compiled}) {
            setup_.Message.MessageHookScript = DecodeUtf8(hook);
            TZOLMessage m(0);
            m.Sender.Id = u"42";
            m.Sender.Operator = u"N1X";
            m.AddLine(u"m1");
            run.OnMessage(m, nullptr);
          }
          for (const char* out : {"msg-hook.sh.out", "env-hook.sh.out", "compiled.out"})
            if (!WaitForFile(dir_ / out, 100000)) return std::string(out) + " never came";
        }
        TextFlush(file_);
        return "ok";
      },
      120000);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "ok") << ::testing::PrintToString(Lines());
  const auto comm = [&](const char* name) { return view.NoProc ? std::string("-") : std::string(name); };
  EXPECT_EQ(ReadLines(dir_ / "msg-hook.sh.out"),
            (std::vector<std::string>{script, comm("msg-hook.sh"), "fds:", "sourced"}));
  EXPECT_EQ(ReadLines(dir_ / "env-hook.sh.out"), (std::vector<std::string>{viaEnv, comm("sh"), "fds:", "sourced"}));
  EXPECT_EQ(ReadLines(dir_ / "compiled.out"), (std::vector<std::string>{compiled, comm("msg-hook"), "fds:"}));
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("ERROR") != std::string::npos; }),
            0)
      << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Views, HookStart,
    ::testing::Values(THookView{"AsAsked", false, {}}, THookView{"NoProc", true, {}},
                      THookView{"NoCloseRangeNorFaccessat2", false,
                                {{SYS_close_range, ENOSYS}, {SYS_faccessat2, ENOSYS}}},
                      THookView{"Faccessat2Refused", false, {{SYS_faccessat2, EPERM}}},
                      THookView{"NoProcNorCloseRange", true, {{SYS_close_range, ENOSYS}}}),
    [](const ::testing::TestParamInfo<THookView>& view) { return std::string(view.param.Name); });

}  // namespace
