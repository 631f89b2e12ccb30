#pragma once
// Loopback helpers for the command-channel tests: a blocking client socket
// with time-limited reads, and a scripted fake client daemon that answers the
// tool's requests the way a running client would (or misbehaves on purpose).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/support/waits.h"

// A connected blocking TCP socket to host:port, or -1.
int ConnectTo(const char* host, uint16_t port);
// Writes everything (MSG_NOSIGNAL); false on error.
bool WriteAll(int fd, const std::string& bytes);
// Bytes up to and including the first LF, or what came before close/time-out.
std::string ReadLine(int fd, int ms = kEventWaitMs);
// Everything until the peer closes (or ms pass).
std::string ReadUntilClosed(int fd, int ms = kEventWaitMs);
// True when the peer closed within ms (data read meanwhile is discarded).
bool WaitClosed(int fd, int ms = kEventWaitMs);
// True when the peer neither sent anything nor closed within ms.
bool StaysSilent(int fd, int ms);
// A port that was free on 127.0.0.1 a moment ago: another process may have
// taken it since.
uint16_t FreeLoopbackPort();
// A socket bound to 127.0.0.1 at a free port that does not listen, with the
// port; -1 when that fails. While it is open, connects to the port are
// refused and no other socket can take the port.
int BoundLoopback(uint16_t& port);
// A socket listening on 127.0.0.1 at a free port (backlog 1), with the port;
// -1 when that fails.
int ListenLoopback(uint16_t& port);
bool CanBindIPv6Loopback();

// One connection's script: it gets the request line (without CR LF) and the
// socket, and answers through the socket.
using TDaemonScript = std::function<void(const std::string& line, int fd)>;

// A fake running client listening on a loopback address; each accepted
// connection is served on the daemon's thread: one line is read, recorded
// and handed to the script, then the connection is closed. It listens on
// the port given, or on a free one (port 0); Port() is 0 when it could not.
class TFakeDaemon {
 public:
  explicit TFakeDaemon(TDaemonScript script, const char* address = "127.0.0.1", uint16_t port = 0);
  ~TFakeDaemon();
  TFakeDaemon(const TFakeDaemon&) = delete;
  TFakeDaemon& operator=(const TFakeDaemon&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<std::string> Lines();
  // A script that sends the given bytes as the answer.
  static TDaemonScript Answer(std::string bytes);

 private:
  void Run();

  TDaemonScript script_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread thread_;
};
