/*
 * Starts a Python test server as a child process, learns its two ports from the first line it
 * prints, and drives it with text lines over one TCP connection. Command sends a line and takes
 * one reply line; Log goes on to read the rows which that reply announced. These reads share one
 * buffer of left-over bytes, so a reply has to be read to its end before the next command is sent.
 * Stop closes the connection and reaps the child.
 */
#include "zolserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string TestsDir() {
  // Two path parts are cut off: "/src/tests/protocol/data" becomes "/src/tests". This relies on a
  // path without a trailing slash.
  std::string d = ZOL_TEST_DATA;  // <tests>/protocol/data
  d.erase(d.find_last_of('/'));
  d.erase(d.find_last_of('/'));
  return d;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "4F4B" gives "OK". A lone "-" stands for empty data, and an odd last digit is ignored.
std::string FromHex(std::string_view hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  return out;
}

// Reads one line (without LF) from fd within ms; false on time-out or close.
bool ReadLineFd(int fd, std::string& pending, std::string& line, int ms) {
  // The deadline is fixed once, so a line that arrives in pieces cannot stretch the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      line = pending.substr(0, lf);
      // Bytes after the LF stay in pending for the next call; one read may bring several lines.
      pending.erase(0, lf + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the time left decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

TZolTestServer::~TZolTestServer() { Stop(); }

std::string TZolTestServer::DataDir() { return TestsDir() + "/server/data"; }

std::vector<std::string> TZolTestServer::VoiceBlocks() {
  std::ifstream in(DataDir() + "/tone1k.wav", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string wav = ss.str();
  std::vector<std::string> blocks;
  // Chunks start after the 12-byte RIFF header, each with a 4-byte name and a 4-byte size.
  for (size_t pos = 12; pos + 8 <= wav.size();) {
    uint32_t size;
    std::memcpy(&size, wav.data() + pos + 4, 4);
    if (wav.compare(pos, 4, "data") == 0) {
      // Both limits matter: a block must lie whole inside the data chunk and inside the file. A
      // shorter rest is dropped.
      for (size_t at = pos + 8; at + 65 <= pos + 8 + size && at + 65 <= wav.size(); at += 65)
        blocks.push_back(wav.substr(at, 65));
      break;
    }
    // RIFF pads chunks to an even length: size 5 moves on by 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return blocks;
}

std::string TZolTestServer::Start(std::initializer_list<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<std::string> argv = {"/usr/bin/python3", TestsDir() + "/server/zolserver.py", "--port", "0",
                                   "--control-port", "0", "--voice", DataDir() + "/tone1k.wav"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of argv, which must not change from here to the exec.
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "fork failed";
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would follow, so the child
    // checks its parent and leaves.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string pending, line;
  const bool ok = ReadLineFd(out[0], pending, line, 60000);
  ::close(out[0]);
  unsigned port = 0, control = 0;
  if (!ok || std::sscanf(line.c_str(), "ZOLSERVER port=%u control=%u", &port, &control) != 2) {
    Stop();
    return "the test server did not start: " + line;
  }
  port_ = static_cast<uint16_t>(port);
  control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(control));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Stop();
    return "cannot reach the control port";
  }
  return {};
}

// Both fields go back to -1, so a second call, such as the destructor's after an explicit Stop,
// does nothing.
void TZolTestServer::Stop() {
  if (control_ >= 0) {
    ::close(control_);
    control_ = -1;
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string TZolTestServer::ReadReplyLine(int ms) {
  std::string line;
  if (!ReadLineFd(control_, pending_, line, ms)) return "ERR no reply";
  return line;
}

std::string TZolTestServer::Command(std::string_view command, int replyMs) {
  if (control_ < 0) return "ERR not started";
  std::string text(command);
  text += '\n';
  for (size_t done = 0; done < text.size();) {
    // send may take just part of the text, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(control_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return "ERR send";
    done += static_cast<size_t>(n);
  }
  return ReadReplyLine(replyMs);
}

bool TZolTestServer::Wait(std::string_view kind, std::string_view prefix, int count, int ms) {
  const std::string p = prefix.empty() ? "-" : Escape(prefix);
  // The reply may take a minute longer than the server's own wait, so that the server's verdict
  // arrives before this side gives up.
  return Command("wait " + std::string(kind) + " " + p + " " + std::to_string(count) + " " + std::to_string(ms),
                 ms + 60000)
             .rfind("OK", 0) == 0;
}

std::vector<TZolTestServer::TEntry> TZolTestServer::Log(int from) {
  std::vector<TEntry> entries;
  const std::string first = Command("log " + std::to_string(from));
  int n = 0;
  if (std::sscanf(first.c_str(), "OK %d", &n) != 1) return entries;
  for (int i = 0; i < n; ++i) {
    std::istringstream row(ReadReplyLine());
    TEntry e;
    std::string hex;
    row >> e.Index >> e.Ms >> e.Session >> e.Kind >> hex;
    e.Data = FromHex(hex);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<TZolTestServer::TEntry> TZolTestServer::Entries(std::string_view kind, std::string_view prefix) {
  std::vector<TEntry> out;
  for (TEntry& e : Log())
    if (e.Kind == kind && e.Data.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(e));
  return out;
}

std::string TZolTestServer::Escape(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shifts below need 0 to 255.
  // A space becomes "%20".
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '@' || c == ',' || c == ':' ||
        c == '/' || c == '<' || c == '>') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
