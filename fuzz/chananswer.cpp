// The tool's side of the local command channel reading what a running
// client (or anything else listening on the command port) answers: the
// one-line and the counted multi-line answers over a real loopback
// connection, then the printers of the lines and of a client list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "command/communicator.h"
#include "command/requests.h"
#include "fuzz_util.h"
#include "protocol/clientlines.h"

namespace {

// A listener on 127.0.0.1 that serves every connection on its own thread:
// it reads the request line, sends the current answer and closes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TAnswerPeer* peer = new TAnswerPeer();
  static FILE* sink = std::fopen("/dev/null", "w");
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  peer->SetAnswer(in.Rest());

  TZOLCommandSettings s;
  s.CommandPort = peer->Port();
  s.IPVersion = kCommandIPv4Only;
  TZOLCommandCommunicator c(s);
  c.ConnectTimeoutMs = 2000;
  c.ReadTimeoutMs = 2000;
  uint8_t answer = 0;
  if (mode & 1) {
    const int32_t err = c.Request("00B:00\r\n", answer);
    if (err == 0) FUZZ_CHECK(answer < kChannelAnswerCount);
    ReportChannelResult(err, answer, u"request", nullptr, sink);
    return 0;
  }
  TZOLChannelCommandAnswerList lines;
  const int32_t err = c.RequestLines("00M:00\r\n", answer, lines);
  if (err == 0) FUZZ_CHECK(answer < kChannelAnswerCount);
  if (err != 0 || answer != kAnswerOk) FUZZ_CHECK(lines.empty());
  ReportChannelResult(err, answer, u"request", nullptr, sink);
  PrintChannelAnswerLines(lines, nullptr, sink);
  // The client list as the shell prints it: each line a TLV client line.
  PrintChannelClientList(
      u';', nullptr, lines,
      [](std::string_view line, char16_t separator) {
        TZOLClientRec r;
        ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), r, nullptr);
        return r.Id + separator + r.Operator;
      },
      sink, sink);
  return 0;
}
