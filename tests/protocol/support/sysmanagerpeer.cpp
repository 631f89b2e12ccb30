/*
 * Runs the test System Manager script as a child process and reads back the requests it recorded.
 * Start() makes a temporary directory, forks with pipes on standard input and output, and takes
 * the port from the first line printed. Requests and error output then come through files in that
 * directory, which the destructor removes after stopping the child. An empty string from Start()
 * means success; otherwise it is the error text.
 */
#include "sysmanagerpeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/net/support/sockpeers.h"

namespace {


int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The record file writes bytes outside printable ASCII, and the backslash, as \xHH.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs four characters, so i + 3 must lie inside the text; an incomplete one, such
    // as "\x4" at the end, is copied as it stands. "\x41" becomes the one byte 0x41.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string TestsDir() {
  // ZOL_TEST_DATA is <tests>/protocol/data, which need not exist.
  std::string dir = ZOL_TEST_DATA;
  // Cuts two path components: /t/protocol/data becomes /t/protocol, then /t.
  for (int i = 0; i < 2; ++i) dir.erase(dir.rfind('/'));
  return dir;
}

std::string TSysManagerPeer::Start(const std::vector<std::string>& options) {
  char dirTemplate[] = "/tmp/zol-sysmanager-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return "cannot create a temporary directory";
  dir_ = dirTemplate;
  const std::string record = dir_ + "/requests.txt";
  const std::string log = dir_ + "/output.log";

  // Debian's interpreter: a python3 found first on PATH may be a slow wrapper.
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python, TestsDir() + "/server/sysmanager.py", "--port", "0", "--record", record, "--stdin-watch"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> cargs;
  // cargs points into the strings of args, so args must not change from here on. Both are built
  // before the fork, because the child must not allocate.
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the new program, while the dup2 copies stay
  // open. A write end of in left open in the child would keep it from seeing end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) return "cannot create a pipe";
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return "cannot create a pipe";
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return "cannot fork: " + std::string(std::strerror(errno));
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls here.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; a changed parent ID shows
    // that.
    if (::getppid() != parent) ::_exit(127);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];

  // The peer prints its port once it listens.
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) {
    Stop();
    return "the test System Manager did not start: " + Output();
  }
  port_ = static_cast<uint16_t>(port);
  return std::string();
}

void TSysManagerPeer::Stop() {
  // Closing the pipe gives the child end of file on its input before it is stopped; the -1 makes a
  // second call, as from the destructor, skip the close.
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
  StopChildProcess(pid_);
}

TSysManagerPeer::~TSysManagerPeer() {
  Stop();
  if (!dir_.empty()) {
    ::unlink((dir_ + "/requests.txt").c_str());
    ::unlink((dir_ + "/output.log").c_str());
    ::rmdir(dir_.c_str());
  }
}

std::vector<std::string> TSysManagerPeer::Requests() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/requests.txt");
  for (std::string line; std::getline(in, line);) lines.push_back(Unescape(line));
  return lines;
}

// Reads the whole file again every 10 ms. On time-out it returns what is there, so the caller has
// to check the size.
std::vector<std::string> TSysManagerPeer::WaitRequests(size_t n, int ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<std::string> lines = Requests();
  while (lines.size() < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = Requests();
  }
  return lines;
}

std::string TSysManagerPeer::Output() const {
  std::ifstream in(dir_ + "/output.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
