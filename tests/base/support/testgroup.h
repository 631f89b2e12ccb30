#pragma once
// A group of the test's own in the system's group database, as a user's
// private group is: listed, with no member and no account that has it as its
// primary group. Its number is used by no account either, so a test may run
// a process with it as both user and group ID (a new user with a private
// group). Made with groupadd, removed with groupdel at the end; only root
// can (Made() is false otherwise). Tests in other processes make theirs at
// the same time: the group file's lock may be busy for a moment, and
// another test may take a free number first, so both are tried again.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

class TTestGroup {
 public:
  TTestGroup() {
    if (::geteuid() != 0 || ::access("/usr/sbin/groupadd", X_OK) != 0) return;
    for (int attempt = 0; attempt < 200 && gid_ == 0; ++attempt) {
      const gid_t id = FreeId(43210 + static_cast<gid_t>(::getpid() % 1000) * 7);
      const std::string name = "zoltg" + std::to_string(id);
      if (Run("/usr/sbin/groupadd -g " + std::to_string(id) + " " + name + " >/dev/null 2>&1")) {
        gid_ = id;
        name_ = name;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~TTestGroup() {
    for (int attempt = 0; attempt < 200 && gid_ != 0; ++attempt) {
      if (Run("/usr/sbin/groupdel " + name_ + " >/dev/null 2>&1") || ::getgrnam(name_.c_str()) == nullptr) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TTestGroup(const TTestGroup&) = delete;
  TTestGroup& operator=(const TTestGroup&) = delete;

  bool Made() const noexcept { return gid_ != 0; }
  gid_t Gid() const noexcept { return gid_; }
  // The same number, as the user ID of a new account with this private group.
  uid_t Uid() const noexcept { return static_cast<uid_t>(gid_); }
  const std::string& Name() const noexcept { return name_; }

 private:
  // A number from start on that no account and no group uses, and that no
  // account has as its primary group.
  static gid_t FreeId(gid_t start) {
    for (gid_t id = start;; ++id) {
      if (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr) continue;
      bool primary = false;
      ::setpwent();
      while (const struct passwd* pw = ::getpwent()) primary = primary || pw->pw_gid == id;
      ::endpwent();
      if (!primary) return id;
    }
  }
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

  gid_t gid_ = 0;
  std::string name_;
};
