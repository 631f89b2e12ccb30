#pragma once
// Runs tests/server/zolserver.py (the scriptable test ZOL server) as a child
// process on free loopback ports and drives it through its control port.
// One object per test; the destructor stops the server. Not thread-safe:
// the test thread alone talks to it.
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class TZolTestServer {
 public:
  // One entry of the server's log.
  struct TEntry {
    int Index = 0;
    double Ms = 0;  // arrival time since the server started
    int Session = 0;
    std::string Kind;  // CONNECT LOGIN LINE VOICE CLOSE OUT
    std::string Data;  // the line without CR LF; VOICE: digit then the blocks
  };

  TZolTestServer() = default;
  ~TZolTestServer();
  TZolTestServer(const TZolTestServer&) = delete;
  TZolTestServer& operator=(const TZolTestServer&) = delete;

  // Starts the server with these extra arguments ("--keepalive", "0", ...).
  // Returns an empty text on success, else the reason.
  std::string Start(std::initializer_list<std::string> args = {});
  void Stop();
  uint16_t Port() const { return port_; }

  // Sends one control command; returns the first reply line ("OK ..." or
  // "ERR ..."), waiting for it up to replyMs (a "wait" command needs longer
  // than its own time).
  std::string Command(std::string_view command, int replyMs = 90000);
  // "wait KIND PREFIX COUNT MS": true when COUNT entries arrived in time.
  bool Wait(std::string_view kind, std::string_view prefix, int count, int ms);
  // The log from entry `from` on.
  std::vector<TEntry> Log(int from = 0);
  // Entries of one kind whose data begins with prefix.
  std::vector<TEntry> Entries(std::string_view kind, std::string_view prefix = {});

  // Percent-escapes bytes for a command argument.
  static std::string Escape(std::string_view bytes);
  // The test data folder of the server (tone1k.wav).
  static std::string DataDir();
  // The blocks of the voice file the server sends (tone1k.wav).
  static std::vector<std::string> VoiceBlocks();

 private:
  std::string ReadReplyLine(int ms = 90000);

  pid_t pid_ = -1;
  int control_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
};
