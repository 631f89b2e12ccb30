#pragma once
// A stand-in for a running client's command port, for the tool's tests. It
// listens on 127.0.0.1 at a free port; its own thread accepts one connection
// after another, reads one request line from each, records it, sends what
// the answer function gives for it (nothing: the connection is closed
// without an answer) and closes the connection. The destructor stops and
// joins the thread.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TChannelPeer {
 public:
  // The bytes to send for a request line (given without its CR LF).
  using TAnswer = std::function<std::string(const std::string& line)>;

  explicit TChannelPeer(TAnswer answer);
  ~TChannelPeer();
  TChannelPeer(const TChannelPeer&) = delete;
  TChannelPeer& operator=(const TChannelPeer&) = delete;

  // The port it listens on; 0 when it could not listen.
  int Port() const { return port_; }
  // Every request line received so far, in order, without its CR LF.
  std::vector<std::string> Requests();
  // The last of them, or "" before the first.
  std::string LastRequest();

  // An answer function that sends bytes, delayMs after each request.
  static TAnswer Reply(std::string bytes, int delayMs = 0);

 private:
  void Serve();

  TAnswer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};
