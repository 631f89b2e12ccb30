#pragma once
// A connected pair of local stream sockets for the targets that read from a
// peer: the peer's whole answer is written in advance and its sending side
// shut, so every read of the code under test ends at once (data or end of
// stream) and a run never waits. TFuzzProxySocket and FuzzRunAsyncConnect
// put a proxy exchange (SOCKS, HTTP tunnel) on the pair.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/tcpsocket.h"
#include "net/tick.h"

class TFuzzSocketPair {
 public:
  TFuzzSocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    // Room for any answer a run writes in advance.
    int size = 1 << 20;
    ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~TFuzzSocketPair() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    ::close(fds_[1]);
  }
  TFuzzSocketPair(const TFuzzSocketPair&) = delete;
  TFuzzSocketPair& operator=(const TFuzzSocketPair&) = delete;

  // The peer's answer, then its end of stream. Bytes that do not fit are dropped.
  void Answer(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fds_[1], bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fds_[1], SHUT_WR);
  }
  // The client's end, handed over to an owner that closes it.
  int Release() {
    const int fd = fds_[0];
    fds_[0] = -1;
    return fd;
  }
  int Client() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// A TCP socket whose connection to the proxy is the prepared client end of a
// pair: the proxy exchange under test then reads the pair's answer.
class TFuzzProxySocket : public TTCPBlockSocket {
 public:
  TFuzzProxySocket() = default;
  ~TFuzzProxySocket() override {
    if (PreparedFd >= 0) ::close(PreparedFd);
  }
  TFuzzProxySocket(const TFuzzProxySocket&) = delete;
  TFuzzProxySocket& operator=(const TFuzzProxySocket&) = delete;

  int PreparedFd = -1;

 protected:
  int ProxyConnectAsyncStart(const std::u16string&, const std::u16string&) override {
    Descriptor = PreparedFd;
    PreparedFd = -1;
    return kAsyncDone;
  }
};

// The asynchronous connect from its start to its result, a step whenever the
// socket is readable and a time-out check otherwise; a bounded number of
// steps, so a result of kAsyncWait means the exchange never ended.
inline int FuzzRunAsyncConnect(TTCPBlockSocket& s, const std::u16string& host, const std::u16string& port) {
  int r = s.ConnectAsyncStart(host, port);
  for (int steps = 0; r == kAsyncWait && steps < 1000; ++steps) {
    pollfd p{s.Descriptor, POLLIN, 0};
    r = ::poll(&p, 1, static_cast<int>(s.AsyncRemaining)) > 0 ? s.ConnectAsyncStep() : s.ConnectAsyncCheckAt(GetTickMs());
  }
  return r;
}
