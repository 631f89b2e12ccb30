#pragma once
// Helpers of the file tests: a private temporary directory removed with its
// tree, whole-file reads and writes, modes, and a child process that drops
// root's rights (CI runs as root, so refused writes need another user).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class TTestDir {
 public:
  TTestDir() : TTestDir(std::filesystem::temp_directory_path().string()) {}
  // In base instead, e.g. a memory file system where syncs cost nothing.
  explicit TTestDir(const std::string& base) {
    std::string tmpl = (std::filesystem::path(base) / "zolfilesXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TTestDir() {
    std::error_code ec;
    // Sub-directories a test made unreadable must not stop the clean-up.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TTestDir(const TTestDir&) = delete;
  TTestDir& operator=(const TTestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned FileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// The names in dir other than "." and "..", in the order the system lists them.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The message of what f throws, or "(no exception)".
template <typename F>
std::string MessageOf(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

// Runs body in a child under an unprivileged user ("nobody") and returns its
// exit code (body's result), or -1 when the child could not drop its rights.
inline int RunAsUnprivileged(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct passwd* pw = ::getpwnam("nobody");
    uid_t uid = pw ? pw->pw_uid : 65534;
    gid_t gid = pw ? pw->pw_gid : 65534;
    if (::getuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(255);
    ::_exit(body() & 0xFF);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// What body, run in a child process (a fork of this one), says: the text it
// returns. "(no answer)" when the child says nothing for timeoutMs (it is
// killed then), as a check that never ends would.
inline std::string SaidByChild(const std::function<std::string()>& body, int timeoutMs = 60000) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string said = body();
    [[maybe_unused]] const ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  struct pollfd wait = {out[0], POLLIN, 0};
  char buf[1024];
  for (ssize_t n; ::poll(&wait, 1, timeoutMs) == 1 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (pid < 0) return "fork failed";
  if (said.empty()) {
    ::kill(pid, SIGKILL);
    said = "(no answer)";
  }
  ::waitpid(pid, nullptr, 0);
  return said;
}

// Runs step over and over in a child process until Stop(), which kills the
// child with SIGKILL. Rounds() is the number of completed steps, counted in
// memory shared with the child, so a test can tell that the writer it races
// against really wrote.
class TChildLoop {
 public:
  explicit TChildLoop(const std::function<void()>& step) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
    rounds_ = new (shared) std::atomic<long>(0);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      try {
        for (;;) {
          step();
          rounds_->fetch_add(1);
        }
      } catch (...) {
      }
      ::_exit(3);  // a failing step shows as an exit, not as the kill
    }
  }
  ~TChildLoop() {
    Stop();
    ::munmap(rounds_, sizeof(std::atomic<long>));
  }
  TChildLoop(const TChildLoop&) = delete;
  TChildLoop& operator=(const TChildLoop&) = delete;

  long Rounds() const { return rounds_->load(); }
  // Waits until at least n steps are done (at most 60 s); the rounds then.
  long WaitRounds(long n) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Rounds() < n && std::chrono::steady_clock::now() < until) ::usleep(1000);
    return Rounds();
  }
  // Kills the child; true when SIGKILL ended it (not an exit or another signal).
  bool Stop() {
    if (pid_ <= 0) return killed_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    killed_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    return killed_;
  }

 private:
  std::atomic<long>* rounds_ = nullptr;
  pid_t pid_ = 0;
  bool killed_ = false;
};
