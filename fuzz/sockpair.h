#pragma once
// A connected pair of local stream sockets for the targets that read from a
// peer: the peer's whole answer is written in advance and its sending side
// shut, so every read of the code under test ends at once (data or end of
// stream) and a run never waits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
