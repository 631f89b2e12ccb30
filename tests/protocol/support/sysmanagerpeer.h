#pragma once
// The test System Manager and main-server probe peer (tests/server/sysmanager.py)
// as a child process on 127.0.0.1 for one test: started with its answers,
// asked for the request lines it received, stopped by the destructor. The
// child also ends when the test process dies (its standard input closes and
// it gets SIGTERM).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class TSysManagerPeer {
 public:
  TSysManagerPeer() = default;
  ~TSysManagerPeer();
  TSysManagerPeer(const TSysManagerPeer&) = delete;
  TSysManagerPeer& operator=(const TSysManagerPeer&) = delete;

  // Starts the peer with these options (for instance {"--dp", "A"}); empty
  // on success, else the reason.
  std::string Start(const std::vector<std::string>& options);
  void Stop();
  uint16_t Port() const { return port_; }

  // The request lines received so far, as bytes (line end removed).
  std::vector<std::string> Requests() const;
  // Waits until at least n lines were received or ms passed (by default the
  // tests' usual two-minute ceiling for an event that must come); returns them.
  std::vector<std::string> WaitRequests(size_t n, int ms = 120000) const;
  // What the peer wrote to its standard error, for failure messages.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

// The tests folder of the source tree.
std::string TestsDir();
