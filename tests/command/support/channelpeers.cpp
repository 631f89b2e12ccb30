/*
 * Provides the socket peers of the command tests: clients that read against a deadline, helpers
 * that find or hold a loopback port, and a scripted daemon on its own thread. The daemon serves
 * one connection at a time: it reads a line, records it under a lock, runs the script and closes.
 * A pipe polled beside the listening socket ends its loop.
 */
#include "channelpeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "command/communicator.h"

namespace {

// The peers here answer at once, but a loaded machine running sanitized
// builds can keep them off the processor for longer than the tool's usual
// 2 s answer wait: every request of these test programs waits up to a minute
// for an answer that should come. Tests of the tool's own time-outs set
// theirs on the communicator.
const bool kPatientRequests = [] {
  // Runs during static initialisation, so the floor is set before the tests start; the bool only
  // carries the call.
  SetChannelWaitFloorMs(60000);
  return true;
}();

// The steady clock keeps deadlines right when the system time is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool FillAddr(const char* host, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Accepts numeric addresses only. "::1" fails here and is parsed as IPv6 below; a host name
  // fails both.
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

// Waits for readability until deadline; false on time-out.
bool WaitReadable(int fd, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // An interrupted poll returns a negative value and loops, with the time left worked out
    // afresh, so signals do not extend the deadline.
    const int r = poll(&p, 1, static_cast<int>(left));
    // A closed or reset connection counts as readable too; the caller's recv then tells which it
    // is.
    if (r > 0) return true;
    if (r == 0) return false;
  }
}

}  // namespace

int ConnectTo(const char* host, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!FillAddr(host, port, ss, len)) return -1;
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadLine(int fd, int ms) {
  const int64_t deadline = NowMs() + ms;
  std::string s;
  char c;
  while (WaitReadable(fd, deadline)) {
    // Reading single bytes leaves whatever follows the newline in the socket. A result without a
    // newline means time-out or close.
    if (recv(fd, &c, 1, 0) != 1) break;
    s += c;
    if (c == '\n') break;
  }
  return s;
}

std::string ReadUntilClosed(int fd, int ms) {
  const int64_t deadline = NowMs() + ms;
  std::string s;
  char buf[65536];
  while (WaitReadable(fd, deadline)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

bool WaitClosed(int fd, int ms) {
  const int64_t deadline = NowMs() + ms;
  char buf[4096];
  while (WaitReadable(fd, deadline)) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Data before the close is discarded, and a reset counts as closed.
    if (n <= 0) return true;
  }
  return false;
}

// A close by the peer also breaks the silence, as it makes the socket readable.
bool StaysSilent(int fd, int ms) { return !WaitReadable(fd, NowMs() + ms); }

namespace {

int OpenLoopback(bool listening, uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back
  // into the same structure.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(fd, 1) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int ListenLoopback(uint16_t& port) { return OpenLoopback(true, port); }

int BoundLoopback(uint16_t& port) { return OpenLoopback(false, port); }

uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  const int fd = BoundLoopback(port);
  // The port is free again from here on, so another process may take it before the caller does. A
  // failure gives 0.
  if (fd >= 0) close(fd);
  return port;
}

bool CanBindIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TFakeDaemon::TFakeDaemon(TDaemonScript script, const char* address, uint16_t port) : script_(std::move(script)) {
  sockaddr_storage ss;
  socklen_t len = 0;
  FillAddr(address, port, ss, len);
  listenFd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps the IPv6 socket off IPv4, so another daemon can use the same port number there.
  if (ss.ss_family == AF_INET6) setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  socklen_t l2 = sizeof ss;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(listenFd_, 8) == 0 &&
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &l2) == 0)
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  // Started last: the socket already listens, so a client may connect as soon as the constructor
  // returns.
  thread_ = std::thread([this] { Run(); });
}

TFakeDaemon::~TFakeDaemon() {
  if (write(stopPipe_[1], "x", 1) != 1) {
  }
  // Joining first ensures that the thread no longer uses the descriptors closed below; a running
  // script is waited for.
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

std::vector<std::string> TFakeDaemon::Lines() {
  std::lock_guard<std::mutex> l(lock_);
  return lines_;
}

TDaemonScript TFakeDaemon::Answer(std::string bytes) {
  // The bytes are captured by value because the script outlives this call.
  return [bytes](const std::string&, int fd) { WriteAll(fd, bytes); };
}

void TFakeDaemon::Run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    // Checked before accept, so a stop wins over connections still queued.
    if (p[1].revents) return;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string line = ReadLine(fd);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    {
      std::lock_guard<std::mutex> l(lock_);
      // Recorded before the script runs, so a client that has its answer will find its line in
      // Lines().
      lines_.push_back(line);
    }
    // An empty script closes without an answer. A script must leave fd open, as it is closed here.
    if (script_) script_(line, fd);
    close(fd);
  }
}
