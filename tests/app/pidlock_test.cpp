// The client's lock on its PID file with a second starter placed at each
// step of how this process takes the file and gives it up (see TAtFileStep),
// every time rather than by luck: exactly one process holds the file at the
// name, the other is told it runs already, and a stale content goes to the
// one that wins. A lock belongs to a process, so each rival is a forked
// child that runs its own TPidFileLock when told and answers through a pipe.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "app/pidfile.h"
#include "base/charset.h"
#include "support/shell.h"
#include "tests/interpose/nameswap.h"

namespace {

// The longest a rival takes to answer before the test gives up on it.
constexpr int kAnswerWaitMs = 120000;

// What an Acquire of the name did: "held:" and the stale content it got,
// "false" when another process holds the file, or "error:" and the text.
std::string AcquireOutcome(TPidFileLock& lock, const std::string& name) {
  std::string stale;
  try {
    return lock.Acquire(SysToWide(name), stale) ? "held:" + stale : "false";
  } catch (const Exception& e) {
    return std::string("error:") + e.what();
  }
}

// Waits up to waitMs (-1: no end) for one message on the pipe fd and reads
// it: each side writes a message by one write of at most PIPE_BUF bytes,
// which a pipe passes whole. Empty at the pipe's end, an error or the
// time-out.
std::string ReadMessage(int fd, int waitMs) {
  char buf[PIPE_BUF];
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
}

// Writes message to the pipe fd by one write; false when it cannot.
bool WriteMessage(int fd, const std::string& message) {
  ssize_t n;
  do {
    n = ::write(fd, message.data(), message.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(message.size());
}

// Another starter of the client: a forked child with its own lock on the
// name, which takes it (Acquire) or gives it up as an ending client does
// (Release) when told, and answers. The child is killed when this goes: its
// lock drops as a killed client's does, the file stays. Made and asked by
// the test's main thread; blocks on the child's answer.
class TRival {
 public:
  explicit TRival(const std::string& name) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      Serve(name, toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  ~TRival() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TRival(const TRival&) = delete;
  TRival& operator=(const TRival&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's Acquire, told as AcquireOutcome tells it.
  std::string Acquire() const { return Ask("a"); }
  // The child's Release: "released" once it is done.
  std::string Release() const { return Ask("r"); }

 private:
  // The child's side: runs each command read from in and writes its answer
  // to out, until in ends.
  [[noreturn]] static void Serve(const std::string& name, int in, int out) {
    TPidFileLock lock;
    for (std::string command; !(command = ReadMessage(in, -1)).empty();) {
      std::string answer = "released";
      if (command == "a") {
        answer = AcquireOutcome(lock, name);
      } else {
        lock.Release();
      }
      if (!WriteMessage(out, answer)) break;
    }
    ::_exit(0);
  }

  // Sends command and returns the answer, or "no answer" when the child
  // gives none.
  std::string Ask(const char* command) const {
    const std::string answer = WriteMessage(to_, command) ? ReadMessage(from_, kAnswerWaitMs) : std::string();
    return answer.empty() ? "no answer" : answer;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A PID file's name in a folder of its own, and this process's lock on it.
class PidLockRace : public ::testing::Test {
 protected:
  // The file as a client killed long ago left it: an old number, no holder.
  void LeaveStaleFile() const { WriteFileText(name_, kStale); }

  static constexpr const char* kStale = "4242\n";
  TShellFixtureDir dir_;
  const std::string name_ = dir_ / "zol.pid";
  TPidFileLock ours_;
};

// A rival starter at a step of this process's Acquire, on a new file or a
// stale one. After our open and before our lock the rival takes the file:
// our lock is refused and we are told so (no error). After our lock the
// rival is refused. The winner alone gets the stale content, and the file
// at the name is its: a third starter is refused while it runs.
TEST_F(PidLockRace, ARivalAtEachStepOfTheAcquireLeavesExactlyOneHolder) {
  const struct {
    const char* Name;
    TFileStep At;
    bool Stale;      // a stale file is there before the two start
    bool RivalWins;
  } cases[] = {
      {"after our open of a new file", TFileStep::Opened, false, true},
      {"after our open of a stale file", TFileStep::Opened, true, true},
      {"after our lock of a new file", TFileStep::Locked, false, false},
      {"after our lock of a stale file", TFileStep::Locked, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Stale) LeaveStaleFile();
    const std::string held = std::string("held:") + (c.Stale ? kStale : "");
    const TRival rival(name_);
    std::string rivals = "not asked";
    std::string mine;
    {
      const TAtFileStep seam(name_, c.At, [&] { rivals = rival.Acquire(); });
      mine = AcquireOutcome(ours_, name_);
      EXPECT_TRUE(seam.Fired());
    }
    EXPECT_EQ(rivals, c.RivalWins ? held : "false");
    EXPECT_EQ(mine, c.RivalWins ? "false" : held);
    EXPECT_EQ(ours_.Held(), !c.RivalWins);
    EXPECT_EQ(TRival(name_).Acquire(), "false") << "the file at the name should be the winner's";
    if (c.RivalWins) {
      EXPECT_EQ(ReadPidFileState(SysToWide(name_)).Holder, rival.Pid());
    } else {
      ours_.WritePid(static_cast<int32_t>(::getpid()));
      EXPECT_EQ(ReadPidFileState(SysToWide(name_)).Stored, ::getpid());
    }
    ours_.Release();
    ::unlink(name_.c_str());
  }
}

// A client that ends (deletes its file, then drops its lock) right after
// our open of its file and before our lock: the lock we then get is on a
// file no longer at the name, so we open the name again and hold the new
// file there, which a third starter cannot take.
TEST_F(PidLockRace, AHolderEndingBetweenOurOpenAndOurLockLeavesUsTheFileAtTheName) {
  const TRival holder(name_);
  ASSERT_EQ(holder.Acquire(), "held:");
  std::string released = "not asked";
  {
    const TAtFileStep seam(name_, TFileStep::Opened, [&] { released = holder.Release(); });
    EXPECT_EQ(AcquireOutcome(ours_, name_), "held:");
    EXPECT_TRUE(seam.Fired());
  }
  EXPECT_EQ(released, "released");
  EXPECT_EQ(TRival(name_).Acquire(), "false") << "we should hold the file at the name";
}

// A rival starter at a step of this process's Release. Before our delete it
// is refused (the lock still guards the file) and no file is left; after our
// delete and before our close it makes a new file and takes it, which our
// close leaves alone: a third starter is refused.
TEST_F(PidLockRace, ARivalAtEachStepOfTheReleaseLeavesExactlyOneHolder) {
  const struct {
    const char* Name;
    TFileStep At;
    bool RivalWins;
  } cases[] = {
      {"before our delete", TFileStep::BeforeUnlink, false},
      {"after our delete", TFileStep::Unlinked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(AcquireOutcome(ours_, name_), "held:");
    const TRival rival(name_);
    std::string rivals = "not asked";
    {
      const TAtFileStep seam(name_, c.At, [&] { rivals = rival.Acquire(); });
      ours_.Release();
      EXPECT_TRUE(seam.Fired());
    }
    EXPECT_EQ(rivals, c.RivalWins ? "held:" : "false");
    const TPidFileState state = ReadPidFileState(SysToWide(name_));
    EXPECT_EQ(state.Exists, c.RivalWins);
    EXPECT_EQ(state.Holder, c.RivalWins ? rival.Pid() : 0);
    if (c.RivalWins) {
      EXPECT_EQ(TRival(name_).Acquire(), "false");
    }
    ::unlink(name_.c_str());
  }
}

// A client whose file was deleted under it while it ran, and another client
// that started since on a new file: the first one's Release leaves the new
// file at the name.
TEST_F(PidLockRace, AReleaseLeavesANewClientsFileAlone) {
  ASSERT_EQ(AcquireOutcome(ours_, name_), "held:");
  ASSERT_EQ(::unlink(name_.c_str()), 0);
  const TRival other(name_);
  ASSERT_EQ(other.Acquire(), "held:");
  ours_.Release();
  EXPECT_EQ(ReadPidFileState(SysToWide(name_)).Holder, other.Pid());
  EXPECT_EQ(TRival(name_).Acquire(), "false");
}

}  // namespace
