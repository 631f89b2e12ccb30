#pragma once
// Loopback peers for the socket tests: a scripted one-connection peer (the
// fake proxy), an echo server (the destination behind a proxy) and a runner
// for real proxy daemons started from a configuration template. Each peer
// runs on its own std::thread and is joined by its destructor.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "waits.h"

class TTCPBlockSocket;

// A connected, non-blocking, close-on-exec AF_UNIX stream pair. The
// destructor closes the ends still open; set an end to -1 after closing it.
struct TSocketPair {
  int a = -1, b = -1;
  TSocketPair();
  ~TSocketPair();
  TSocketPair(const TSocketPair&) = delete;
  TSocketPair& operator=(const TSocketPair&) = delete;
};

// Runs an asynchronous connect to its end the way a connection would: poll
// for AsyncWaitMask within AsyncRemaining, then Step or CheckAt. Switches the
// socket to non-blocking first; returns the last result.
int DriveAsyncConnect(TTCPBlockSocket& s, const std::u16string& host, const std::u16string& port);

// A host name that the resolver refuses without asking any name server (one
// label is longer than 63 bytes), so that a failing lookup sends no query off
// the machine.
std::string UnresolvableHostName();

// A free TCP port on 127.0.0.1 (bound once, then released). Another process
// may take it before it is bound again: a program started on it is started
// again on a fresh port when it finds the port taken (TProxyProcess, the
// shell tests' StartWithCommandPort), and a test that wants a port where
// nothing listens holds a TClosedLoopbackPort instead.
uint16_t FreeLoopbackPort();

// A TCP port on 127.0.0.1 where nothing listens, for the object's life: a
// socket is bound there and does not listen, so connects to the port are
// refused, and no other socket can bind the port (nor get it as the local
// end of a connect: a connect to the port from the port itself succeeds).
class TClosedLoopbackPort {
 public:
  TClosedLoopbackPort();
  ~TClosedLoopbackPort();
  TClosedLoopbackPort(const TClosedLoopbackPort&) = delete;
  TClosedLoopbackPort& operator=(const TClosedLoopbackPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// True when a TCP socket can be bound to [::1].
bool CanBindIPv6Loopback();
std::u16string PortText(uint16_t port);

// One accepted connection as the peer's script sees it. Everything read is
// also appended to Log. Each wait ends with its event: the usual ceiling
// is for a client that never sends or never closes.
class TPeerConn {
 public:
  explicit TPeerConn(int fd) : fd_(fd) {}
  // Exactly n bytes, or fewer when the client closed or ms passed.
  std::string Read(size_t n, int ms = kEventWaitMs);
  // Up to and including terminator (or what came before close/time-out).
  std::string ReadUntil(const std::string& terminator, int ms = kEventWaitMs);
  void Write(const std::string& bytes);
  // Waits until the client closes (or ms passes); true when it closed.
  bool WaitClosed(int ms = kEventWaitMs);
  void Close();
  std::string Log;

 private:
  int fd_;
};

// Accepts one connection on loopback (until destroyed, or for the usual
// ceiling) and runs the script on it.
class TScriptedPeer {
 public:
  explicit TScriptedPeer(std::function<void(TPeerConn&)> script, bool ipv6 = false);
  ~TScriptedPeer();
  TScriptedPeer(const TScriptedPeer&) = delete;
  TScriptedPeer& operator=(const TScriptedPeer&) = delete;
  uint16_t Port() const { return port_; }
  // Waits for the script to end; afterwards Log() and Accepted() are stable.
  void Join();
  const std::string& Log() const { return log_; }
  bool Accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string log_;
  bool accepted_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Echoes every byte back on each connection until destroyed.
class TEchoServer {
 public:
  TEchoServer();
  ~TEchoServer();
  TEchoServer(const TEchoServer&) = delete;
  TEchoServer& operator=(const TEchoServer&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Ends a child process: SIGTERM, up to 2 s to exit, then SIGKILL; reaps it
// and sets pid to -1. Nothing happens for a pid of 0 or less.
void StopChildProcess(pid_t& pid);

// A real proxy daemon on 127.0.0.1: its configuration is the template file
// with every @KEY@ replaced (@PORT@ is the chosen free port). Start() returns
// an empty text on success, else the reason (the tests fail on it). The
// daemon is stopped by Stop or the destructor, and gets SIGTERM when the test
// process dies first (unless it changed its user id, which clears that).
class TProxyProcess {
 public:
  TProxyProcess() = default;
  ~TProxyProcess();
  TProxyProcess(const TProxyProcess&) = delete;
  TProxyProcess& operator=(const TProxyProcess&) = delete;
  // program with arguments; "@CONF@" and "@DIR@" in them are replaced.
  std::string Start(const std::string& templatePath, std::map<std::string, std::string> values,
                    std::initializer_list<std::string> argv);
  void Stop();
  uint16_t Port() const { return port_; }
  // The daemon's own output, for failure messages.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};
