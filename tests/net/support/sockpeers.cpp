/*
 * Gives the socket tests real peers on the loopback interface: in-process servers that run on
 * their own threads, and proxy daemons started as child processes. A server opens its listener in
 * its constructor, so its port can be used at once, while the thread accepts and serves.
 * Destructors set a stop flag, join the thread and only then close the listener, and the waits
 * poll in short slices so that the flag is noticed. A daemon counts as started once /proc shows
 * that it holds the listening socket itself.
 */
#include "sockpeers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "net/tcpsocket.h"
#include "net/tick.h"

namespace {

// A socket on a free loopback port, listening or only bound; -1 on failure.
// A socket that only holds the port has no SO_REUSEADDR, so that no other
// socket can bind the port beside it.
int OpenLoopback(bool ipv6, bool listening, uint16_t& port) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zeroed storage leaves the port at 0, which makes the kernel pick a free one at bind.
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listening && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  // getsockname reads the length as the room available, so it is set back to the full storage
  // before the call that learns the chosen port.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int ListenOn(bool ipv6, uint16_t& port) { return OpenLoopback(ipv6, true, port); }

// Accepts within ms unless stop is set; -1 otherwise.
int AcceptWithin(int listener, int ms, const std::atomic<bool>& stop) {
  // Polls in slices of 50 ms so that a stop request is seen long before the deadline. The result
  // can also be -1 when accept4 itself fails.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop.load() && std::chrono::steady_clock::now() < end) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// A hangup or an error also makes poll return a positive count, so true does not promise data; the
// callers learn of a close from the recv that follows.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

TSocketPair::TSocketPair() {
  int sv[2];
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv));
  a = sv[0];
  b = sv[1];
}

// An end set to -1 is skipped, so a test can close one itself and mark it so.
TSocketPair::~TSocketPair() {
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
}

// Plays the event loop for an asynchronous connect: polls for the direction the socket asks for,
// for as long as it says remains, then steps it when ready or lets it check its deadline when not.
// Returns the first result that is not kAsyncWait and leaves the socket non-blocking.
int DriveAsyncConnect(TTCPBlockSocket& s, const std::u16string& host, const std::u16string& port) {
  s.SetNonBlocking(true);
  int r = s.ConnectAsyncStart(host, port);
  while (r == kAsyncWait) {
    pollfd p{s.Descriptor, static_cast<short>(s.AsyncWaitMask == kAsyncWaitWritable ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(s.AsyncRemaining)) > 0)
      r = s.ConnectAsyncStep();
    else
      r = s.ConnectAsyncCheckAt(GetTickMs());
  }
  return r;
}

// A DNS label holds at most 63 characters, so this one of 64 cannot be a valid name on any
// network.
std::string UnresolvableHostName() { return std::string(64, 'x') + ".invalid"; }

// The listener is closed before returning, so nothing reserves the port for the caller. The result
// is 0 when no socket could be opened.
uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  const int fd = ListenOn(false, port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The socket stays bound without listening for the object's lifetime: connects to the port are
// refused, and no other program can take it meanwhile.
TClosedLoopbackPort::TClosedLoopbackPort() {
  fd_ = OpenLoopback(false, false, port_);
  EXPECT_GE(fd_, 0) << "cannot bind a loopback port";
}

TClosedLoopbackPort::~TClosedLoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool CanBindIPv6Loopback() {
  uint16_t port = 0;
  const int fd = ListenOn(true, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::u16string PortText(uint16_t port) {
  const std::string s = std::to_string(port);
  return std::u16string(s.begin(), s.end());
}

// The deadline covers the whole call, not each recv. A timeout, a close or an error ends it early
// with what has arrived. No recv asks for more than is still wanted: for n = 5000 the first takes
// at most 4096 bytes, and after a full one the next at most 904.
std::string TPeerConn::Read(size_t n, int ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) break;
    char buf[4096];
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  Log += out;
  return out;
}

// Reads one byte at a time so that whatever follows the terminator stays in the socket for the
// next read. The result includes the terminator, unless time ran out or the connection ended
// first.
std::string TPeerConn::ReadUntil(const std::string& terminator, int ms) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < terminator.size() ||
         out.compare(out.size() - terminator.size(), terminator.size(), terminator) != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) break;
    char c;
    if (::recv(fd_, &c, 1, 0) != 1) break;
    out += c;
  }
  Log += out;
  return out;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would kill the test process; an error ends
// the write silently.
void TPeerConn::Write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Bytes that arrive before the close are drained into Log, since unread data would keep the socket
// readable. A reset counts as closed as well; false means the time ran out.
bool TPeerConn::WaitClosed(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !WaitReadable(fd_, static_cast<int>(left))) return false;
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    Log.append(buf, static_cast<size_t>(n));
  }
}

void TPeerConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Serves a single connection. A client may connect before the thread reaches accept, as the
// listener already queues it. The log is copied only after the script ends, so it is complete once
// the thread has been joined.
TScriptedPeer::TScriptedPeer(std::function<void(TPeerConn&)> script, bool ipv6) {
  listener_ = ListenOn(ipv6, port_);
  thread_ = std::thread([this, script = std::move(script)] {
    const int fd = AcceptWithin(listener_, kEventWaitMs, stop_);
    if (fd < 0) return;
    accepted_ = true;
    TPeerConn conn(fd);
    script(conn);
    conn.Close();
    log_ = conn.Log;
  });
}

// The stop flag ends only the wait for a client. A script that is already running must finish by
// itself, or the join blocks.
TScriptedPeer::~TScriptedPeer() {
  stop_.store(true);
  Join();
  if (listener_ >= 0) ::close(listener_);
}

// The joinable check lets a test join early and the destructor join again.
void TScriptedPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

TEchoServer::TEchoServer() {
  listener_ = ListenOn(false, port_);
  thread_ = std::thread([this] {
    // One thread per connection: a proxy that is slow to close the previous
    // connection must not hold up the next one.
    std::vector<std::thread> connections;
    while (!stop_.load()) {
      const int fd = AcceptWithin(listener_, 100, stop_);
      if (fd < 0) continue;
      connections.emplace_back([this, fd] {
        while (!stop_.load()) {
          if (!WaitReadable(fd, 50)) continue;
          char buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        ::close(fd);
      });
    }
    // The connection threads use this object's stop flag, so they must end before the accepting
    // thread does, which the destructor waits for.
    for (std::thread& t : connections) t.join();
  });
}

TEchoServer::~TEchoServer() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

namespace {

// The inode of the TCP socket listening on 127.0.0.1:port, 0 when none.
unsigned long ListeningInode(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (local == wanted && state == "0A") return inode;
  }
  return 0;
}

// True when process pid holds the socket listening on 127.0.0.1:port. A
// connect alone could reach another program that happens to listen there.
bool HoldsListener(pid_t pid, uint16_t port) {
  const unsigned long inode = ListeningInode(port);
  if (inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char target[64];
    // readlinkat does not terminate the text, so the length it returns bounds the comparison.
    // Entries that are no links, such as the dot folders, fail here and are passed over.
    const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Where a daemon's program is: a name with a '/' as it stands, else the
// first on PATH, then in the system's own folders, which an ordinary user's
// PATH lacks (danted is in /usr/sbin).
std::string ProgramPath(const std::string& name) {
  // Empty PATH entries are skipped. When nothing is found the bare name goes back, so that the
  // exec fails and its message ends up in the log.
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  const std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

// Returns an empty string once the daemon listens, else the reason with the daemon's output. The
// placeholders @DIR@ and @PORT@ in the template are filled in here and override what the caller
// passed under those keys.
std::string TProxyProcess::Start(const std::string& templatePath,
                                 std::map<std::string, std::string> values,
                                 std::initializer_list<std::string> argv) {
  // mkdtemp creates the folder for its owner alone; the mode is widened afterwards so that a
  // daemon running under another user can enter it.
  char dirTemplate[] = "/tmp/zol-proxy-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return "cannot create a temporary directory";
  dir_ = dirTemplate;
  ::chmod(dir_.c_str(), 0755);
  values["DIR"] = dir_;

  std::ifstream in(templatePath);
  if (!in) return "cannot read " + templatePath;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string confPath = dir_ + "/proxy.conf";
  const std::string logPath = dir_ + "/output.log";

  std::vector<std::string> args;
  for (std::string a : argv) {
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"@CONF@", confPath},
                                       {"@DIR@", dir_}})
      for (size_t at; (at = a.find(token)) != std::string::npos;) a.replace(at, token.size(), value);
    args.push_back(a);
  }
  if (!args.empty()) args[0] = ProgramPath(args[0]);
  // These pointers refer into args, which must not change from here on. The array is built before
  // the fork because the child may not allocate memory.
  std::vector<char*> cargs;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  // The free port is only free when it is picked: another program may take
  // it before the daemon binds it. The daemon then exits (or something else
  // answers there), so a few fresh ports are tried.
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    values["PORT"] = std::to_string(port_);
    // Each attempt starts from the untouched template, as the port differs every time.
    std::string conf = buffer.str();
    for (const auto& [key, value] : values) {
      const std::string token = "@" + key + "@";
      for (size_t at; (at = conf.find(token)) != std::string::npos;) conf.replace(at, token.size(), value);
    }
    // The temporary stream is closed at the end of this statement, so the whole configuration is
    // on disk before the child starts.
    std::ofstream(confPath) << conf;

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = -1;
      return "cannot fork: " + std::string(std::strerror(errno));
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls here. A test process that dies without
      // its destructors takes the daemon along.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before prctl took effect, in which case no signal would come; a
      // changed parent id reveals that.
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDONLY);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (null < 0 || log < 0) ::_exit(127);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execvp(cargs[0], cargs.data());
      // Reached only when execvp fails. Descriptor 2 is the log by now, so the text turns up in
      // Output().
      static const char kExecFailed[] = "exec failed: program not found or not runnable\n";
      [[maybe_unused]] ssize_t w = ::write(2, kExecFailed, sizeof kExecFailed - 1);
      ::_exit(127);
    }

    // Ready once the daemon itself listens on the port.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    failure = args[0] + " did not listen on its port: ";
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // waitpid has reaped the child, so its id may be reused; -1 keeps Stop from signalling a
        // stranger.
        pid_ = -1;
        failure = args[0] + " exited at start: ";
        break;
      }
      if (HoldsListener(pid_, port_)) return std::string();
      ::usleep(20000);
    }
    // The output is collected before the next attempt, whose child truncates the log.
    failure += Output();
    Stop();
  }
  return failure;
}

void TProxyProcess::Stop() { StopChildProcess(pid_); }

// The daemon is stopped before its files are removed. rmdir succeeds only on an empty folder, so
// any other file left in there keeps it.
TProxyProcess::~TProxyProcess() {
  Stop();
  if (!dir_.empty()) {
    ::unlink((dir_ + "/proxy.conf").c_str());
    ::unlink((dir_ + "/output.log").c_str());
    ::unlink((dir_ + "/proxy.pid").c_str());
    ::rmdir(dir_.c_str());
  }
}

// Holds standard output and standard error together, from the latest attempt, and can be read
// while the daemon runs.
std::string TProxyProcess::Output() const {
  std::ifstream in(dir_ + "/output.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
