#pragma once
// A peer on 127.0.0.1 for the targets whose code under test connects by
// itself: a listener that serves each connection on its own thread. It
// reads the first line the client sends, answers with the current answer,
// shuts its sending side (so the client's reads end at once) and waits for
// the client to close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class TAnswerPeer {
 public:
  TAnswerPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { Run(); }).detach();
  }
  uint16_t Port() const { return port_; }
  void SetAnswer(std::string answer) {
    std::lock_guard<std::mutex> l(lock_);
    answer_ = std::move(answer);
  }

 private:
  void Run() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char ch = 0;
      while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') {
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> l(lock_);
        answer = answer_;
      }
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      // Until the tool closes, so that it reads everything before a reset.
      while (::recv(c, &ch, 1, 0) == 1) {
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex lock_;
  std::string answer_;
};
