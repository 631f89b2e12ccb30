#include "base/trustedpath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "base/fileops.h"

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// "owner nobody, UID 65534, mode 0755"
std::string OwnerAndMode(const struct stat& st) {
  std::string owner;
  struct passwd pw = {}, *found = nullptr;
  char buf[2048];
  if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    owner = std::string("owner ") + found->pw_name + ", ";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return owner + "UID " + std::to_string(st.st_uid) + ", mode " + mode;
}

// Why another account could change what st describes ("belongs to another
// user", "can be written by other users"), or null. A link's own mode means
// nothing: only its owner (or the folder's) may replace it.
const char* Weakness(const struct stat& st) noexcept {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "belongs to another user";
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return nullptr;
  if (!S_ISDIR(st.st_mode)) return "can be written by other users";
  return (st.st_mode & S_ISVTX) != 0 ? nullptr : "can be written by other users without the sticky bit";
}

// Splits a path into its names, in order, after those already queued.
void QueueNames(const std::string& path, std::deque<std::string>& names) {
  std::deque<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  names.insert(names.begin(), parts.begin(), parts.end());
}

int Fail(int code, std::string& reason) {
  reason = SysErrorTextA(code);
  return code;
}

}  // namespace

int CheckTrustedFile(const std::string& name, std::string& reason) noexcept {
  try {
    reason.clear();
    if (name.empty()) return Fail(ENOENT, reason);
    std::string path = name;
    if (path[0] != '/') {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd == nullptr) return Fail(errno, reason);
      path = std::string(cwd) + "/" + path;
      ::free(cwd);
    }
    // The walk goes name by name as the system does, with "at" always the
    // real folder reached (no link in it), so ".." is its lexical parent.
    std::deque<std::string> names;
    QueueNames(path, names);
    std::string at;  // "" is the root folder
    struct stat st = {};
    if (::lstat("/", &st) != 0) return Fail(errno, reason);
    if (const char* weak = Weakness(st)) {
      reason = std::string("is in folder \"/\", which ") + weak + " (" + OwnerAndMode(st) + ")";
      return -1;
    }
    int links = 0;
    while (!names.empty()) {
      const std::string part = names.front();
      names.pop_front();
      if (part == ".") continue;
      if (part == "..") {
        at.resize(at.empty() ? 0 : at.rfind('/'));
        continue;
      }
      const std::string next = at + "/" + part;
      if (::lstat(next.c_str(), &st) != 0) return Fail(errno, reason);
      const char* weak = Weakness(st);
      if (S_ISLNK(st.st_mode)) {
        if (weak != nullptr) {
          reason = "is reached through link \"" + next + "\", which " + weak + " (" + OwnerAndMode(st) + ")";
          return -1;
        }
        if (++links > kMaxLinks) return Fail(ELOOP, reason);
        std::string target(std::max<size_t>(static_cast<size_t>(st.st_size), PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0) return Fail(errno, reason);
        if (static_cast<size_t>(n) >= target.size()) return Fail(ENAMETOOLONG, reason);
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target[0] == '/') at.clear();
        QueueNames(target, names);
        continue;
      }
      bool last = true;
      for (const std::string& rest : names) last = last && (rest == ".");
      if (S_ISDIR(st.st_mode) && weak != nullptr && !last) {
        reason = "is in folder \"" + next + "\", which " + weak + " (" + OwnerAndMode(st) + ")";
        return -1;
      }
      if (!S_ISDIR(st.st_mode) && !last) return Fail(ENOTDIR, reason);
      if (last && weak != nullptr) {
        reason = std::string(weak) + " (" + OwnerAndMode(st) + ")";
        return -1;
      }
      at = next;
    }
    return 0;
  } catch (...) {
    return Fail(ENOMEM, reason);
  }
}
