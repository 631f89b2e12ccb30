/*
 * Runs the command listener on its own thread and drives it with real loopback connections. A
 * probe attached to the listener's callbacks stores them as text events and accepted-connection
 * records under one mutex, while the test thread blocks on the probe's condition variable until
 * the expected entry is there. Each test attaches the probe and adds its bindings before Start and
 * StartListening, because a binding added while listening is refused.
 */
#include "command/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/numbers.h"
#include "base/utf8.h"
#include "support/channelpeers.h"

namespace {

using namespace std::chrono_literals;

// How long a wait for the listener's thread may take on a loaded machine.
constexpr auto kCeiling = 30s;

// Keeps the accept handler's arguments for later comparison, without the descriptor, which is
// closed by then, and without the peer's port, which the system picks.
struct TAccepted {
  std::u16string Peer;
  std::u16string Local;
  uint16_t LocalPort;
  int Kind;
  std::u16string Name;
};

// Records the listener's events and accepted connections (closing them).
class TListenerProbe {
 public:
  // The probe must outlive the listener: declare it first.
  void Attach(TSynapseListenerThread& l) {
    l.OnStartListening = [this](const TSynapseBinding& b) { Add(u"start " + b.Name + u" " + b.Address); };
    l.OnStopListening = [this](const TSynapseBinding& b) { Add(u"stop " + b.Name + u" " + b.Address); };
    l.OnBindingError = [this](const TSynapseBinding& b, const std::exception& e) {
      Add(u"error " + b.Address + u" " + Utf8ToWide(e.what()));
    };
    l.OnListenerStarted = [this] { Add(u"started"); };
    l.OnListenerStopped = [this] { Add(u"stopped"); };
    l.OnListenerError = [this](const std::u16string& t) { Add(u"listener error " + t); };
  }
  TSynapseAcceptHandler Handler() {
    return [this](int fd, const std::u16string& peer, uint16_t, const std::u16string& local, uint16_t localPort,
                  int kind, const std::u16string& name) {
      // The handler owns the descriptor. It is closed before the record is published, so a test
      // that has seen the record leaves no server side open.
      close(fd);
      std::lock_guard<std::mutex> g(lock_);
      accepted_.push_back({peer, local, localPort, kind, name});
      changed_.notify_all();
    };
  }
  void Add(std::u16string e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  // Waits for an event that begins with prefix.
  bool WaitEvent(const std::u16string& prefix, std::u16string* out = nullptr) { return WaitEvent({prefix}, out); }
  // Waits for an event that begins with one of the prefixes.
  bool WaitEvent(std::initializer_list<std::u16string> prefixes, std::u16string* out = nullptr) {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate is tested before the first sleep, so an event recorded earlier also counts.
    // Events are not consumed: a second wait for the same prefix succeeds at once.
    return changed_.wait_for(g, kCeiling, [&] {
      for (const auto& e : events_) {
        for (const auto& prefix : prefixes) {
          // Searching at position 0 only makes this a prefix test. "started" matches "start" but
          // not "start ", so the trailing space tells a binding's event from the listener's.
          if (e.rfind(prefix, 0) == 0) {
            if (out) *out = e;
            return true;
          }
        }
      }
      return false;
    });
  }
  // Does not wait, so false only means not reported so far. Call it after waiting for an event
  // that would come later.
  bool HasEvent(const std::u16string& prefix) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& e : events_)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool WaitAccepted(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    // Counts connections since the probe was made, as Clear leaves accepted_ alone: the restart
    // test waits for 3 after two earlier clients.
    return changed_.wait_for(g, kCeiling, [&] { return accepted_.size() >= n; });
  }
  std::vector<TAccepted> Accepted() {
    std::lock_guard<std::mutex> g(lock_);
    return accepted_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    events_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::u16string> events_;
  std::vector<TAccepted> accepted_;
};

// The same port in both families, so it is found free beforehand: another
// process may bind it before the listener does, which then fails with
// EADDRINUSE and is made again on a fresh port.
TEST(Listener, BothLoopbackFamiliesAreServed) {
  struct TRig {
    TListenerProbe p;  // outlives the listener
    TZOLCLIListenerSNPS l{1};
  };
  std::unique_ptr<TRig> rig;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The assignment destroys the previous rig and its listener before a new port is chosen, and
    // the new probe starts without the old errors.
    rig = std::make_unique<TRig>();
    port = FreeLoopbackPort();
    rig->p.Attach(rig->l);
    rig->l.AddLocalhost(u"Command", IntToStrW(port), 0, rig->p.Handler());
    rig->l.Start();
    rig->l.StartListening();
    // The IPv6 binding is made first: once the IPv4 one is reported, both are.
    ASSERT_TRUE(rig->p.WaitEvent({u"start Command 127.0.0.1", u"error 127.0.0.1 "}));
    // Only an address in use repeats the attempt. Another error on ::1, as on a host without IPv6,
    // leaves the loop and is dealt with below.
    if (!rig->p.HasEvent(u"error 127.0.0.1 Bind: Socket error (98): ") &&
        !rig->p.HasEvent(u"error ::1 Bind: Socket error (98): "))
      break;
  }
  TListenerProbe& p = rig->p;
  ASSERT_TRUE(p.WaitEvent(u"started"));
  const int v4 = ConnectTo("127.0.0.1", port);
  ASSERT_GE(v4, 0);
  ASSERT_TRUE(p.WaitAccepted(1));
  close(v4);
  TAccepted a = p.Accepted()[0];
  EXPECT_EQ(a.Peer, u"127.0.0.1");
  EXPECT_EQ(a.Local, u"127.0.0.1");
  EXPECT_EQ(a.LocalPort, port);
  EXPECT_EQ(a.Kind, 0);
  EXPECT_EQ(a.Name, u"Command");
  if (!CanBindIPv6Loopback()) {
    // Without IPv6 the "::1" binding fails on its own and IPv4 is still served.
    EXPECT_TRUE(p.WaitEvent(u"error ::1 "));
    return;
  }
  EXPECT_TRUE(p.WaitEvent(u"start Command ::1"));
  EXPECT_TRUE(p.WaitEvent(u"start Command 127.0.0.1"));
  const int v6 = ConnectTo("::1", port);
  ASSERT_GE(v6, 0);
  ASSERT_TRUE(p.WaitAccepted(2));
  close(v6);
  a = p.Accepted()[1];
  EXPECT_EQ(a.Peer, u"::1");
  // The kind tells the families apart: 0 for the IPv4 client above, 3 for this one.
  EXPECT_EQ(a.Kind, 3);
}

TEST(Listener, PortInUseFailsAtBindAndLeavesTheListenerIdle) {
  uint16_t port = 0;
  const int busy = ListenLoopback(port);
  ASSERT_GE(busy, 0);

  TListenerProbe p;
  TZOLCLIListenerSNPS l(1);
  p.Attach(l);
  l.AddLocalhost(u"Command", IntToStrW(port), 1, p.Handler());
  l.Start();
  l.StartListening();
  std::u16string e;
  ASSERT_TRUE(p.WaitEvent(u"error ", &e));
  EXPECT_EQ(e.rfind(u"error 127.0.0.1 Bind: Socket error (98): ", 0), 0u);
  // An event that must not come cannot be waited for, so the listener's thread gets a short while
  // to report one.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(l.Listening());
  EXPECT_FALSE(p.HasEvent(u"started"));
  close(busy);
}

TEST(Listener, StopsAndStartsAgainAndAcceptsSimultaneousClients) {
  TListenerProbe p;
  TZOLCLIListenerSNPS l(1);
  p.Attach(l);
  l.AddLocalhost(u"Command", u"0", 1, p.Handler());
  l.Start();
  l.StartListening();
  ASSERT_TRUE(p.WaitEvent(u"started"));
  // Port "0" lets the system choose, so the real port is known only once the listener has started.
  const uint16_t port = l.BoundPort(0);
  EXPECT_THROW(l.AddBinding(u"Late", u"127.0.0.1", u"0", false, false, p.Handler()), Exception);
  const int c1 = ConnectTo("127.0.0.1", port);
  const int c2 = ConnectTo("127.0.0.1", port);
  EXPECT_TRUE(p.WaitAccepted(2));
  close(c1);
  close(c2);

  l.StopListening();
  ASSERT_TRUE(p.WaitEvent(u"stopped"));
  EXPECT_TRUE(p.WaitEvent(u"stop Command 127.0.0.1"));
  // The refused connection shows that the socket is really closed, not just reported as stopped.
  EXPECT_EQ(ConnectTo("127.0.0.1", port), -1);

  // Without this the "started" of the first run would satisfy the next wait at once.
  p.Clear();
  l.StartListening();
  ASSERT_TRUE(p.WaitEvent(u"started"));
  const int c3 = ConnectTo("127.0.0.1", l.BoundPort(0));
  EXPECT_TRUE(p.WaitAccepted(3));
  close(c3);
}

TEST(Listener, SuppressedOpenCloseReportsAndMissingHandlerCloses) {
  TListenerProbe p;
  TZOLCLIListenerSNPS l(1);
  // Silences the reports of single bindings only; "started" still arrives and serves as the signal
  // to go on.
  l.SuppressStartStop = true;
  p.Attach(l);
  l.AddLocalhost(u"Amplitude", u"0", 1, nullptr);
  l.Start();
  l.StartListening();
  ASSERT_TRUE(p.WaitEvent(u"started"));
  EXPECT_FALSE(p.HasEvent(u"start "));
  const int c = ConnectTo("127.0.0.1", l.BoundPort(0));
  EXPECT_TRUE(WaitClosed(c));
  close(c);
}

}  // namespace
