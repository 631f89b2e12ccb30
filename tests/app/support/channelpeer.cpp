/*
 * Serves scripted answers over loopback TCP, from a thread the constructor starts once the port is
 * known. Connections are handled strictly one at a time, so a delayed answer also holds up the
 * next client. The lock guards the recorded lines, which callers copy out while that thread adds
 * to them.
 */
#include "channelpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

TChannelPeer::TChannelPeer(TAnswer answer) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  // The port is still 0 at the bind, so the kernel picks a free one and getsockname reads it back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TChannelPeer::~TChannelPeer() {
  // Ends the accept the thread waits in.
  ::shutdown(fd_, SHUT_RDWR);
  // There is no thread if the constructor returned early.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::vector<std::string> TChannelPeer::Requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

std::string TChannelPeer::LastRequest() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.empty() ? std::string() : requests_.back();
}

TChannelPeer::TAnswer TChannelPeer::Reply(std::string bytes, int delayMs) {
  return [bytes, delayMs](const std::string&) {
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return bytes;
  };
}

void TChannelPeer::Serve() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string line;
    char ch = 0;
    while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    // End of input also ends a line, so a client that sends nothing is recorded as "".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(line);
    }
    // Called with the lock released, so the answer function may itself call Requests.
    const std::string reply = answer_(line);
    // A tool that gave up has closed its end: no SIGPIPE for this process.
    if (!reply.empty()) {
      [[maybe_unused]] const ssize_t n = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}
