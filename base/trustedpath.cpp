#include "base/trustedpath.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fileops.h"
#include "base/regularfile.h"

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;
// The system runs a "#!" interpreter that is itself a script a few levels
// deep; env starts the count again. Beyond this a chain (or a loop through
// env) is refused.
constexpr int kMaxInterpreters = 8;
// The system reads this much of a program to find its "#!" line.
constexpr size_t kInterpreterLineBytes = 256;

// "owner nobody, UID 65534, mode 0755"
std::string OwnerAndMode(const struct stat& st) {
  const std::string name = AccountName(st.st_uid);
  const std::string owner = name.empty() ? std::string() : "owner " + name + ", ";
  return owner + "UID " + std::to_string(st.st_uid) + ", mode " + ModeText(st.st_mode);
}

// An account that may act as the owner anyway: root, the file's owner, or
// this process's own user.
bool SameSide(uid_t uid, uid_t owner) noexcept { return uid == 0 || uid == owner || uid == ::geteuid(); }

// One reentrant account or group lookup (getpwuid_r, getgrgid_r, ...),
// called as lookup(&entry, buf, size, &found), with buf grown while the entry
// does not fit, up to maxBytes: the entry found, or null when there is none
// or the lookup failed (then error, when given, is the lookup's error; 0 or
// ENOENT when there is simply none).
template <typename TEntry, typename TLookup>
TEntry* LookUp(TLookup lookup, TEntry& entry, std::vector<char>& buf, size_t maxBytes = 1u << 20,
               int* error = nullptr) {
  for (;;) {
    TEntry* found = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < maxBytes) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (error != nullptr) *error = rc;
    return rc == 0 ? found : nullptr;
  }
}

// setpwent, getpwent_r and endpwent share one position in the database for
// the whole process.
std::mutex gPasswdWalk;

// An account whose primary group is gid and that is not on the owner's
// side: found (its name in name), none, or unknown when the walk over the
// accounts failed before its end, which hides who else may be there.
enum class TPrimaryMember { Found, None, Unknown };

TPrimaryMember OtherPrimaryMember(gid_t gid, uid_t owner, std::string& name) {
  std::lock_guard<std::mutex> lock(gPasswdWalk);
  std::vector<char> buf(16384);
  TPrimaryMember result = TPrimaryMember::None;
  ::setpwent();
  struct passwd pw = {};
  for (;;) {
    int error = 0;
    const struct passwd* found = LookUp(::getpwent_r, pw, buf, 1u << 20, &error);
    if (found == nullptr) {
      if (error != 0 && error != ENOENT) result = TPrimaryMember::Unknown;
      break;
    }
    if (found->pw_gid == gid && !SameSide(found->pw_uid, owner)) {
      name = found->pw_name;
      result = TPrimaryMember::Found;
      break;
    }
  }
  ::endpwent();
  return result;
}

// Whether a listed member name is on the owner's side. A name no account
// answers to counts as another member: the lookup may have failed for now.
bool ListedOnSameSide(const char* member, uid_t owner) {
  std::vector<char> buf(16384);
  struct passwd pw = {};
  const auto byName = [member](struct passwd* e, char* b, size_t n, struct passwd** f) {
    return ::getpwnam_r(member, e, b, n, f);
  };
  const struct passwd* found = LookUp(byName, pw, buf);
  return found != nullptr && SameSide(found->pw_uid, owner);
}

// Who, besides the owner's side, may write through a group: its name (or
// its number) and one such member. A group the database cannot answer for
// counts as having one, as the code cannot tell it has none.
struct TGroupMember {
  std::string Name;    // "staff", or "43210" when it cannot be looked up
  std::string Member;  // empty: no other member
  bool Unknown = false;   // the group cannot be looked up
  bool Unlisted = false;  // the accounts cannot all be looked at

  bool Shares() const noexcept { return Unknown || Unlisted || !Member.empty(); }
  // "members of group \"staff\" (such as \"alice\")"
  std::string Text() const {
    if (Unknown) return "members of group " + Name + " (which cannot be looked up)";
    if (Unlisted) return "members of group \"" + Name + "\" (whose accounts cannot all be looked up)";
    return "members of group \"" + Name + "\" (such as \"" + Member + "\")";
  }
};

TGroupMember OtherGroupMember(gid_t gid, uid_t owner) {
  TGroupMember result;
  result.Name = std::to_string(gid);
  std::vector<char> buf(16384);
  struct group gr = {};
  const auto byNumber = [gid](struct group* e, char* b, size_t n, struct group** f) {
    return ::getgrgid_r(gid, e, b, n, f);
  };
  // A group may list many members.
  const struct group* found = LookUp(byNumber, gr, buf, 1u << 24);
  if (found == nullptr) {
    result.Unknown = true;
    return result;
  }
  result.Name = found->gr_name;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (!ListedOnSameSide(*member, owner)) {
      result.Member = *member;
      return result;
    }
  }
  result.Unlisted = OtherPrimaryMember(gid, owner, result.Member) == TPrimaryMember::Unknown;
  return result;
}

// A name as one shell word.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("/._-+,:@%=", c) != nullptr;
  });
  if (plain) return text;
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Why another account could change what st (at path) describes: what is
// wrong ("belongs to another user") and how to mend it, if it says. With
// closed, a folder others may add to counts even with the sticky bit.
struct TWeakness {
  std::string What;  // empty: nothing is wrong
  std::string Mend;  // "; mend with \"chmod g-w /srv\"" or empty

  // "<what> (owner ..., mode ...)<mend>"
  std::string Text(const struct stat& st) const { return What + " (" + OwnerAndMode(st) + ")" + Mend; }
};

void FreeAcl(void* acl) noexcept { ::acl_free(acl); }
using TAclGuard = std::unique_ptr<void, decltype(&FreeAcl)>;

// The access ACL of the object open at fd (a descriptor opened only to
// name it, as the walk holds them), whose name is path: read through the
// process's own view of its descriptors, which leads to that very object
// and never to what is at its name now. Where that view fails (no /proc,
// or something else mounted there) it is read by name; only the answer that
// the file system keeps no ACLs is the object's own. Null with errno as
// acl_get_file.
acl_t AccessAclOf(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  acl_t acl = ::acl_get_file(self.c_str(), ACL_TYPE_ACCESS);
  if (acl != nullptr || errno == ENOTSUP || errno == ENOSYS) return acl;
  return ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
}

// Who may write through the file's group class: the owning group, and with
// an access ACL every named user and group it lists. Only called when the
// group bits (an ACL's mask) grant write, so each entry's write is real.
TWeakness GroupClassWeakness(const struct stat& st, int fd, const std::string& path, const char* noSticky) {
  const std::string chmod = "; mend with \"chmod g-w " + ShellWord(path) + "\"";
  const auto owningGroup = [&]() -> TWeakness {
    const TGroupMember group = OtherGroupMember(st.st_gid, st.st_uid);
    if (!group.Shares()) return {};
    return {"can be written by " + group.Text() + noSticky, chmod};
  };
  // What cannot be read cannot be judged.
  const auto unreadable = [] {
    return TWeakness{"has an access ACL that cannot be read (" + SysErrorTextA(errno) + ")", {}};
  };
  acl_t acl = AccessAclOf(fd, path);
  if (acl == nullptr) {
    // A file system without ACLs has the mode bits alone.
    if (errno == ENOTSUP || errno == ENOSYS) return owningGroup();
    return unreadable();
  }
  const TAclGuard guard(acl, &FreeAcl);
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t perms = nullptr;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) return unreadable();
    if (::acl_get_perm(perms, ACL_WRITE) != 1) continue;
    if (tag == ACL_GROUP_OBJ) {
      if (TWeakness weak = owningGroup(); !weak.What.empty()) return weak;
      continue;
    }
    if (tag != ACL_USER && tag != ACL_GROUP) continue;
    void* qualifier = ::acl_get_qualifier(entry);
    if (qualifier == nullptr) return unreadable();
    const TAclGuard freeQualifier(qualifier, &FreeAcl);
    if (tag == ACL_USER) {
      const uid_t uid = *static_cast<const uid_t*>(qualifier);
      if (SameSide(uid, st.st_uid)) continue;
      const std::string name = AccountName(uid);
      const std::string who = name.empty() ? std::to_string(uid) : name;
      return {"can be written by user " + (name.empty() ? "" : "\"" + name + "\" ") + "(UID " +
                  std::to_string(uid) + ") through an ACL entry" + noSticky,
              "; mend with \"setfacl -x " + ShellWord("u:" + who) + " " + ShellWord(path) + "\""};
    }
    const gid_t gid = *static_cast<const gid_t*>(qualifier);
    const TGroupMember group = OtherGroupMember(gid, st.st_uid);
    if (!group.Shares()) continue;
    return {"can be written by " + group.Text() + " through an ACL entry" + noSticky,
            "; mend with \"setfacl -x " + ShellWord("g:" + group.Name) + " " + ShellWord(path) + "\""};
  }
  return {};
}

// Judges the object open at fd, whose status is st and whose name is path.
TWeakness Weakness(const struct stat& st, int fd, const std::string& path, bool closed) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return {"belongs to another user", {}};
  // A link's own mode means nothing: only its owner (or the folder's) may
  // replace it.
  if (S_ISLNK(st.st_mode)) return {};
  const bool folder = S_ISDIR(st.st_mode);
  const bool sticky = folder && !closed && (st.st_mode & S_ISVTX) != 0;
  const char* const noSticky = folder && !closed ? " without the sticky bit" : "";
  if ((st.st_mode & S_IWOTH) != 0 && !sticky) return {std::string("can be written by other users") + noSticky, {}};
  // With an access ACL the group bits are its mask: without write there, no
  // entry of the group class may write.
  if ((st.st_mode & S_IWGRP) == 0 || sticky) return {};
  return GroupClassWeakness(st, fd, path, noSticky);
}

// Splits a path into its names, in order, before those already queued. A
// trailing "/" asks for a folder, as "/." does.
void QueueNames(const std::string& path, std::deque<std::string>& names) {
  std::deque<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!parts.empty() && path.back() == '/') parts.push_back(".");
  names.insert(names.begin(), parts.begin(), parts.end());
}

int Fail(int code, std::string& reason) {
  reason = SysErrorTextA(code);
  return code;
}

// What begins an escape of Printable while a reason is made: a NUL, which
// no name nor "#!" line word can hold.
constexpr char kEscapeMark = '\0';

// A reason as the check hands it over: the backslashes of the outside text
// it quotes (paths, names, words) written as "\x005C", as every line of the
// program shows one, and then each escape of Printable begun by a
// backslash; so a backslash that a reason holds otherwise always begins
// such an escape.
std::string FinishReason(const std::string& reason) {
  std::string shown;
  for (const char c : reason) {
    if (c == '\\') {
      shown += "\\x005C";
    } else {
      shown += c == kEscapeMark ? '\\' : c;
    }
  }
  return shown;
}

void CloseFd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// How a walk treats what it finds at its end.
enum TWalkMode : unsigned {
  kWalkFile = 0,
  // What the name leads to must be a folder no other account may add an
  // entry to, sticky or not.
  kWalkClosed = 1,
  // A name that is not there is judged by the folder that would hold it:
  // another account that may add to that folder could make it. The walk
  // ends there with 0 (Missing set) when no other account can.
  kWalkMissing = 2,
  // A regular file at the end is opened for reading, and that descriptor
  // handed over.
  kWalkOpen = 4,
  // With kWalkOpen: the folder that holds the file is handed over too.
  kWalkFolder = 8,
};

// Where a walk ended.
struct TWalkEnd {
  bool Missing = false;  // a name on the way was not there (kWalkMissing)
  bool Start = false;    // a relative name whose working folder cannot be found
  std::string Judged;    // the folder judged for the missing name
  TRegularOpen File;     // kWalkOpen: the regular file that passed, open
  TEntryAt At;           // kWalkFolder: where that file was found
  bool Replaced = false;  // kWalkOpen: another object stood at the name by the open
  bool OpenToAll = false;  // kWalkOpen: every account can reach and read that file
};

// How many times a walk that must open the name again (no /proc) is run
// while another object stands at the name by its open, as another edit's
// rename may land between a walk's look and its open; a name that keeps
// changing is refused.
constexpr int kWalkAttempts = 5;

// The folders a walk has reached, from the root folder down: only the last,
// where the walk is, is held open (only to name what it holds), so that a
// name of any depth costs one descriptor. The names and status of those
// above are kept: ".." is opened from the folder below and must be the one
// passed on the way down. The names are as the reasons give them.
class TFolderChain {
 public:
  TFolderChain() = default;
  ~TFolderChain() { CloseFd(fd_); }
  TFolderChain(const TFolderChain&) = delete;
  TFolderChain& operator=(const TFolderChain&) = delete;

  // Goes down into the folder open at fd (taken over, also when it cannot be kept).
  void Push(int fd, std::string path, const struct stat& st) {
    try {
      entries_.push_back({std::move(path), st});
    } catch (...) {
      CloseFd(fd);
      throw;
    }
    CloseFd(fd_);
    fd_ = fd;
  }
  // Back to the folder above ("..", which never goes above the root): 0, or
  // the error of opening it, or -1 when it is not the folder passed on the
  // way down (it was moved meanwhile).
  int Up() {
    if (entries_.size() < 2) return 0;
    return Reopen(::openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC), entries_.size() - 2);
  }
  // Back to the root folder (a link to an absolute name), as Up.
  int ToRoot() {
    if (entries_.size() < 2) return 0;
    return Reopen(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), 0);
  }
  int Fd() const noexcept { return fd_; }
  // Hands the folder's descriptor over to the caller; the chain is done.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // "" for the root folder, as the walk builds names below it.
  const std::string& Path() const noexcept { return entries_.back().Path; }
  const struct stat& Stat() const noexcept { return entries_.back().St; }
  // The folder's name as a reason gives it.
  std::string Shown() const { return Path().empty() ? "/" : Path(); }
  // Whether an account that owns none of the folders and is in none of
  // their groups may search each, from the root folder down to this one:
  // every way to what this folder holds passes through them all, whatever
  // links the walk took to get here. An access ACL's entries name accounts
  // and groups; such an account gets its "other" entry, which the mode shows.
  bool OthersMaySearch() const noexcept {
    return std::all_of(entries_.begin(), entries_.end(),
                       [](const TEntry& e) { return (e.St.st_mode & S_IXOTH) != 0; });
  }

 private:
  int Reopen(int fd, size_t at) {
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const int code = errno;
      CloseFd(fd);
      return code;
    }
    if (st.st_dev != entries_[at].St.st_dev || st.st_ino != entries_[at].St.st_ino) {
      CloseFd(fd);
      return -1;
    }
    CloseFd(fd_);
    fd_ = fd;
    entries_.resize(at + 1);
    return 0;
  }

  struct TEntry {
    std::string Path;
    struct stat St;
  };
  std::vector<TEntry> entries_;
  int fd_ = -1;
};

// What a failed step back up (rc) tells: the error of opening the folder
// above, or that it is not the one passed on the way down.
int Moved(int rc, const TFolderChain& chain, std::string& reason) {
  if (rc > 0) return Fail(rc, reason);
  reason = "is reached through folder \"" + chain.Shown() + "\", which was moved while it was checked";
  return -1;
}

// Whether only "." names are left.
bool OnlyDots(const std::deque<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "."; });
}

// Opens for reading the regular file the walk judged (status judged) from
// judgedFd, the walk's own descriptor of it: the very file judged, wherever
// its name leads by now, as another edit's rename may land right after the
// look. The system reopens a descriptor through /proc; where that fails for
// any reason (/proc not mounted, or something else there), the name is
// opened again in folder and must still lead to that file. 0 with file open
// on it, or with file.Error when it cannot be opened; -1 with replaced set
// when another object is at the name by then.
int OpenJudged(int folder, const std::string& name, int judgedFd, const struct stat& judged, std::string& reason,
               TRegularOpen& file, bool& replaced) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  struct stat opened = {};
  const auto isJudged = [&](int fd) { return fd >= 0 && ::fstat(fd, &opened) == 0 && SameFile(opened, judged); };
  int fd = ::open(("/proc/self/fd/" + std::to_string(judgedFd)).c_str(), kFlags);
  if (!isJudged(fd)) {
    CloseFd(fd);
    fd = ::openat(folder, name.c_str(), kFlags | O_NOFOLLOW);
  }
  if (isJudged(fd)) {
    file.Fd = fd;
    file.Stat = opened;
    return 0;
  }
  const int code = fd >= 0 ? 0 : errno;
  CloseFd(fd);
  // Gone, a link, or another file: what was judged is not there any more.
  if (code == 0 || code == ENOENT || code == ELOOP) {
    reason = "was replaced while it was checked";
    replaced = true;
    return -1;
  }
  file.Error = code;
  return 0;
}

// CheckTrustedFile with the ends of mode. The walk goes name by name as the
// system does, from an open folder to what it holds, and judges each object
// it opened (never what is at a name later): each link is judged, read and
// followed by the walk itself. So what passed is what the caller gets.
int Walk(const std::string& name, unsigned mode, std::string& reason, TWalkEnd& end) {
  reason.clear();
  end = {};
  if (name.empty()) return Fail(ENOENT, reason);
  std::string path = name;
  if (path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    // Gone (removed) or out of sight: what is relative to it cannot be
    // judged, though the system may still reach it.
    if (cwd == nullptr) {
      reason = "is relative to the working folder, which cannot be found (" + SysErrorTextA(errno) + ")";
      end.Start = true;
      return -1;
    }
    path = std::string(cwd) + "/" + path;
    ::free(cwd);
  }
  const bool closed = (mode & kWalkClosed) != 0;
  std::deque<std::string> names;
  QueueNames(path, names);
  TFolderChain chain;
  {
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return Fail(errno, reason);
    struct stat st = {};
    if (::fstat(root, &st) != 0) {
      const int code = errno;
      CloseFd(root);
      return Fail(code, reason);
    }
    chain.Push(root, "", st);
    const bool last = OnlyDots(names);
    if (const TWeakness weak = Weakness(st, root, "/", closed && last); !weak.What.empty()) {
      reason = last ? weak.Text(st) : "is in folder \"/\", which " + weak.Text(st);
      return -1;
    }
  }
  int links = 0;
  while (!names.empty()) {
    const std::string part = names.front();
    names.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (const int rc = chain.Up(); rc != 0) return Moved(rc, chain, reason);
      continue;
    }
    const std::string next = chain.Path() + "/" + part;
    const int fd = ::openat(chain.Fd(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code != ENOENT || (mode & kWalkMissing) == 0) return Fail(code, reason);
      // Whoever may add to the folder that would hold it could make it.
      end.Missing = true;
      end.Judged = chain.Shown();
      if (const TWeakness weak = Weakness(chain.Stat(), chain.Fd(), end.Judged, true); !weak.What.empty()) {
        reason = weak.Text(chain.Stat());
        return -1;
      }
      return 0;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
      const int code = errno;
      CloseFd(fd);
      return Fail(code, reason);
    }
    if (S_ISLNK(st.st_mode)) {
      const TWeakness weak = Weakness(st, fd, next, false);
      std::string target(std::max<size_t>(static_cast<size_t>(st.st_size), PATH_MAX) + 1, '\0');
      const ssize_t n = weak.What.empty() ? ::readlinkat(fd, "", target.data(), target.size()) : 0;
      const int code = errno;
      CloseFd(fd);
      if (!weak.What.empty()) {
        reason = "is reached through link \"" + next + "\", which " + weak.Text(st);
        return -1;
      }
      if (++links > kMaxLinks) return Fail(ELOOP, reason);
      if (n < 0) return Fail(code, reason);
      if (static_cast<size_t>(n) >= target.size()) return Fail(ENAMETOOLONG, reason);
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        if (const int rc = chain.ToRoot(); rc != 0) return Moved(rc, chain, reason);
      }
      QueueNames(target, names);
      continue;
    }
    // Only "." names after a folder change nothing; after anything else the
    // system wants a folder.
    const bool last = OnlyDots(names);
    const bool folder = S_ISDIR(st.st_mode);
    if ((!folder && !names.empty()) || (last && closed && !folder)) {
      // Nothing can be made below a file that stays: judged as the end.
      if ((mode & kWalkMissing) != 0 && !last) {
        const TWeakness weak = Weakness(st, fd, next, false);
        CloseFd(fd);
        if (weak.What.empty()) {
          end.Missing = true;
          end.Judged = chain.Shown();
          return 0;
        }
        reason = "is reached through \"" + next + "\", which " + weak.Text(st);
        return -1;
      }
      CloseFd(fd);
      return Fail(ENOTDIR, reason);
    }
    if (last && (mode & kWalkOpen) != 0 && !S_ISREG(st.st_mode)) {
      // What is not a regular file is not read: the caller says what it is.
      end.File.Refused = NotRegularKind(st.st_mode);
      end.File.Stat = st;
      CloseFd(fd);
      return 0;
    }
    if (const TWeakness weak = Weakness(st, fd, next, closed && last); !weak.What.empty()) {
      CloseFd(fd);
      reason = last ? weak.Text(st) : "is in folder \"" + next + "\", which " + weak.Text(st);
      return -1;
    }
    if (folder) {
      chain.Push(fd, next, st);
      continue;
    }
    if ((mode & kWalkOpen) == 0) {
      CloseFd(fd);
      return 0;
    }
    const int rc = OpenJudged(chain.Fd(), part, fd, st, reason, end.File, end.Replaced);
    CloseFd(fd);
    end.OpenToAll = rc == 0 && end.File.Ok() && (end.File.Stat.st_mode & S_IROTH) != 0 && chain.OthersMaySearch();
    if (rc == 0 && end.File.Ok() && (mode & kWalkFolder) != 0) end.At = {chain.Release(), part};
    return rc;
  }
  // The name ends at a folder (or the root folder).
  if ((mode & kWalkOpen) != 0) {
    end.File.Refused = NotRegularKind(chain.Stat().st_mode);
    end.File.Stat = chain.Stat();
  }
  return 0;
}

// Walk with kWalkOpen, run again while what it judged was replaced by its
// open.
int WalkToOpen(const std::string& name, unsigned mode, std::string& reason, TWalkEnd& end) {
  int rc = Walk(name, mode, reason, end);
  for (int attempt = 1; attempt < kWalkAttempts && rc < 0 && end.Replaced; ++attempt)
    rc = Walk(name, mode, reason, end);
  return rc;
}

int CheckPath(const std::string& name, bool closed, std::string& reason) {
  TWalkEnd end;
  return Walk(name, closed ? kWalkClosed : kWalkFile, reason, end);
}

// A program's "#!" line as the system takes it: the interpreter's name and
// the one argument it is given (empty: none).
struct TInterpreter {
  std::string Name;
  std::string Arg;
};

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Reads the "#!" line of a program whose first size bytes are head as the
// Linux kernel reads it. Of the first kInterpreterLineBytes bytes (NULs
// past the file's end) the line ends at its line end or, without one, at
// the last byte, which the system overwrites with its end; a line with no
// line end runs only when the name ends (at a blank or a NUL) before that,
// as the system never runs a name it cut, while the argument is simply cut.
// The name is the first word after "#!" (blanks skipped), the argument the
// rest of the line up to its trailing blanks; a NUL ends either. False when
// the program does not start with "#!"; true with line.Name empty and
// reason saying why when the system would not run it.
bool ParseInterpreterLine(const char* head, size_t size, TInterpreter& line, std::string& reason) {
  line = {};
  if (size < 2 || head[0] != '#' || head[1] != '!') return false;
  std::string read(kInterpreterLineBytes, '\0');
  read.replace(0, std::min(size, read.size()), head, std::min(size, read.size()));
  const auto refuse = [&reason](const char* why) {
    reason = std::string("has a \"#!\" line ") + why;
    return true;
  };
  const char* const blanks = " \t";
  const std::string_view ends(" \t\0", 3);
  size_t end = read.find('\n');
  if (end == std::string::npos) {
    end = read.size() - 1;
    const size_t first = read.find_first_not_of(blanks, 2);
    if (first == std::string::npos) return refuse("that names no interpreter");
    if (read.find_first_of(ends, first) == std::string::npos) return refuse("too long to run");
  }
  while (IsBlank(read[end - 1])) --end;
  const size_t name = read.find_first_not_of(blanks, 2);
  if (name >= end) return refuse("that names no interpreter");
  const size_t sep = std::min(read.find_first_of(ends, name), end);
  if (sep == name) return refuse("that names no interpreter");
  line.Name = read.substr(name, sep - name);
  if (sep < end && read[sep] != '\0') {
    const size_t arg = read.find_first_not_of(blanks, sep);
    line.Arg = read.substr(arg, std::min(read.find('\0', arg), end) - arg);
  }
  return true;
}

int CheckProgramAt(const std::string& name, int depth, std::string& reason);

// The rest of a reason for what a check of something else gave: its
// refusal, or "cannot be checked: " and its error.
std::string Because(int rc, const std::string& sub) { return rc < 0 ? sub : "cannot be checked: " + sub; }

// Checks program, which the interpreter of line runs: its result, with
// reason "<line>runs \"program\", which ...".
int CheckRunProgram(const std::string& line, const std::string& program, int depth, std::string& reason) {
  std::string sub;
  const int rc = CheckProgramAt(program, depth + 1, sub);
  if (rc != 0) reason = line + "runs \"" + program + "\", which " + Because(rc, sub);
  return rc;
}

// Whether env -S parts words at c, as coreutils' env does.
bool IsEnvSeparator(char c) noexcept { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

// The words of env's "-S" line, as env splits them, where that can be told
// for certain: spaces, tabs, line ends, vertical tabs and form feeds part
// words, and '...' and "..." quote them. False for what env would read
// otherwise (escapes, variables, comments, a quote left open).
bool SplitEnvLine(const std::string& line, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (const char c : line) {
    if (c == '\\' || c == '$' || c == '#') return false;
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (IsEnvSeparator(c)) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else {
      word += c;
    }
  }
  if (quote != 0) return false;
  if (inWord) words.push_back(word);
  return true;
}

// What a wrapper does with one of its options.
enum TOptionUse {
  kFlag,    // stands alone
  kValue,   // takes a value, never a file: "-n 10", "-n10", "--adjustment=10"
  kSplit,   // env -S: a line whose words take the option's place
  kRefuse,  // changes how the program is found or runs none: not followed
};

struct TWrapperOption {
  char Short;        // 0: none
  const char* Long;  // nullptr: none
  TOptionUse Use;
};

// A program that runs another, named by one of its words and found as
// execvp finds it, after options that getopt_long reads up to the first
// word that is none ("+"). Every option it knows is listed, so that a long
// option's abbreviation is read as it reads it.
struct TWrapper {
  const char* Name;
  std::span<const TWrapperOption> Options;
  size_t Operands = 0;           // words before the program: timeout's duration
  bool NumberOption = false;     // "-10", "--10", "-+10" set nice's adjustment
  bool Settings = false;         // env: NAME=VALUE words, and "-", come first
  const char* Writes = nullptr;  // a file it may open in the working folder
};

// The options of each, as GNU coreutils 9.1 and util-linux 2.38 read them.
constexpr TWrapperOption kEnvOptions[] = {
    {'i', "ignore-environment", kRefuse},
    {'0', "null", kRefuse},
    {'u', "unset", kRefuse},
    {'C', "chdir", kRefuse},
    {'S', "split-string", kSplit},
    {'v', "debug", kFlag},
    {0, "default-signal", kRefuse},
    {0, "ignore-signal", kRefuse},
    {0, "block-signal", kRefuse},
    {0, "list-signal-handling", kRefuse},
    {0, "help", kRefuse},
    {0, "version", kRefuse},
};
constexpr TWrapperOption kNiceOptions[] = {{'n', "adjustment", kValue}, {0, "help", kRefuse}, {0, "version", kRefuse}};
constexpr TWrapperOption kTimeoutOptions[] = {
    {'k', "kill-after", kValue}, {'s', "signal", kValue}, {0, "preserve-status", kFlag}, {0, "foreground", kFlag},
    {'v', "verbose", kFlag},     {0, "help", kRefuse},    {0, "version", kRefuse},
};
constexpr TWrapperOption kSetsidOptions[] = {
    {'c', "ctty", kFlag}, {'f', "fork", kFlag}, {'w', "wait", kFlag}, {'h', "help", kRefuse}, {'V', "version", kRefuse},
};
constexpr TWrapperOption kNohupOptions[] = {{0, "help", kRefuse}, {0, "version", kRefuse}};
constexpr TWrapperOption kIoniceOptions[] = {
    {'c', "class", kValue}, {'n', "classdata", kValue}, {'t', "ignore", kFlag},  {'p', "pid", kRefuse},
    {'P', "pgid", kRefuse}, {'u', "uid", kRefuse},      {'h', "help", kRefuse}, {'V', "version", kRefuse},
};
constexpr TWrapper kWrappers[] = {
    {"env", kEnvOptions, 0, false, true, nullptr},
    {"nice", kNiceOptions, 0, true, false, nullptr},
    {"timeout", kTimeoutOptions, 1, false, false, nullptr},
    {"setsid", kSetsidOptions, 0, false, false, nullptr},
    // Where its output is a terminal, nohup appends it to this file.
    {"nohup", kNohupOptions, 0, false, false, "nohup.out"},
    {"ionice", kIoniceOptions, 0, false, false, nullptr},
};

// The known wrapper that program (a name or a path) is, by its last name;
// null when none.
const TWrapper* KnownWrapper(const std::string& program) {
  const std::string name = program.substr(program.rfind('/') + 1);
  for (const TWrapper& wrapper : kWrappers)
    if (name == wrapper.Name) return &wrapper;
  return nullptr;
}

// The option a long option's name (before any "=") stands for, as
// getopt_long takes it: the one of that name, or the only one it begins.
// Null when none is, or when it begins several.
const TWrapperOption* LongOption(const TWrapper& wrapper, const std::string& name) {
  const TWrapperOption* found = nullptr;
  bool several = false;
  for (const TWrapperOption& option : wrapper.Options) {
    if (option.Long == nullptr || name.empty() || !std::string_view(option.Long).starts_with(name)) continue;
    if (name == option.Long) return &option;
    several = found != nullptr;
    found = &option;
  }
  return several ? nullptr : found;
}

const TWrapperOption* ShortOption(const TWrapper& wrapper, char letter) {
  for (const TWrapperOption& option : wrapper.Options)
    if (option.Short != 0 && option.Short == letter) return &option;
  return nullptr;
}

// Whether nice reads word as its adjustment: "-10", "--10", "-+10".
bool IsNumberOption(const std::string& word) {
  const size_t digit = word.size() > 1 && (word[1] == '-' || word[1] == '+') ? 2 : 1;
  return word.size() > digit && word[0] == '-' && std::isdigit(static_cast<unsigned char>(word[digit])) != 0;
}

// Reads words (those the wrapper is given) as the wrapper reads them, an
// env -S line put in the place of its option: empty, with at the index of
// the program word (words.size(): none), or what leaves the program
// uncertain ("an option the check does not follow (\"-i\")").
std::string ReadWrapperWords(const TWrapper& wrapper, std::vector<std::string>& words, size_t& at) {
  at = 0;
  while (at < words.size()) {
    const std::string word = words[at];
    if (word == "--") {
      ++at;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;
    ++at;
    if (wrapper.NumberOption && IsNumberOption(word)) continue;
    const TWrapperOption* option = nullptr;
    std::optional<std::string> value;
    if (word[1] == '-') {
      const size_t equals = word.find('=');
      option = LongOption(wrapper, word.substr(2, equals == std::string::npos ? equals : equals - 2));
      if (equals != std::string::npos) value = word.substr(equals + 1);
      if (option != nullptr && option->Use == kFlag && value) option = nullptr;
    } else {
      size_t letter = 1;
      // Letters that stand alone may share a word, up to one that takes a value.
      while (letter < word.size() && (option = ShortOption(wrapper, word[letter])) != nullptr &&
             option->Use == kFlag)
        ++letter;
      if (letter == word.size()) continue;
      if (letter + 1 < word.size()) value = word.substr(letter + 1);
    }
    if (option == nullptr || option->Use == kRefuse) return "an option the check does not follow (\"" + word + "\")";
    if (option->Use == kFlag) continue;
    if (!value) {
      if (at == words.size()) return "option \"" + word + "\" without its value";
      value = words[at++];
    }
    if (option->Use == kSplit) {
      std::vector<std::string> split;
      if (!SplitEnvLine(*value, split))
        return "a -S line with escapes, variables, comments or an open quote, which it may split otherwise";
      split.insert(split.end(), words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
      words = std::move(split);
      at = 0;
    }
  }
  if (wrapper.Settings && at < words.size() && (words[at] == "-" || words[at].find('=') != std::string::npos))
    return "a setting (\"" + words[at] + "\")";
  at = std::min(at + wrapper.Operands, words.size());
  if (at < words.size() && words[at].empty()) return "an empty program name";
  return {};
}

// Whether this user may run the regular file at name, as exec would. Where
// the call that asks with the effective IDs is missing (faccessat2, Linux
// 5.8) or a container's filter refuses it, the older call answers, which
// asks with the real ones: the same answer while they are the same.
bool RunnableFile(const std::string& name) {
  struct stat st = {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, name.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOSYS && errno != EPERM) return false;
  return ::geteuid() == ::getuid() && ::getegid() == ::getgid() && ::access(name.c_str(), X_OK) == 0;
}

// What a refused walk of name found wrong, as "where ...": the folder
// (named folder here) is "that folder".
std::string WhereRefused(int rc, const std::string& sub, const TWalkEnd& end, const std::string& name,
                         const std::string& folder) {
  if (end.Start || (!end.Missing && name == folder)) return "where that folder " + Because(rc, sub);
  if (end.Missing)
    return std::string("where ") +
           (end.Judged == folder ? "that folder " : "folder \"" + end.Judged + "\", which would hold it, ") + sub;
  return "where \"" + name + "\" " + Because(rc, sub);
}

// Checks what is at candidate in folder, which a search for a program or a
// file looks at before the one it takes: 0 when nothing there can run for
// this user and no other account can change that (what is there is of the
// owner's side, or nothing is and no other account can make it); EACCES
// when this user cannot look (behind a folder of the owner's side, as the
// walk judged it before looking into it). Otherwise where says what is
// wrong there, as "where ...", and the result is -1.
int CheckPassedOver(const std::string& folder, const std::string& candidate, std::string& where) {
  std::string sub;
  TWalkEnd end;
  // The folder first, so that what is wrong on its way is named as such.
  for (const std::string& name : {folder, candidate}) {
    const int rc = Walk(name, kWalkMissing, sub, end);
    if (rc == EACCES || (rc == 0 && end.Missing)) return rc;
    if (rc == 0) continue;
    where = WhereRefused(rc, sub, end, name, folder);
    return -1;
  }
  return 0;
}

// Checks what "interpreter ARG" starts when it searches this process's PATH
// for program (as execvp does: an empty entry is the working folder; no
// PATH, the system's default): the program found must pass, and nothing at
// that name in a folder searched before it may be another account's, or be
// put there by one, whatever its execute bits (its owner may set them at
// any moment). A folder this user cannot search, a file of the owner's side
// this user may not run, and a name no other account can make are passed
// over as the search passes them over. With mustFind, a program found
// nowhere is refused.
int CheckPathSearch(const std::string& line, const std::string& program, bool mustFind, int depth,
                    std::string& reason) {
  const char* const envPath = ::getenv("PATH");
  const std::string path = envPath != nullptr ? envPath : "/bin:/usr/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start).empty() ? "." : path.substr(start, end - start);
    start = end + 1;
    const std::string candidate = dir + "/" + program;
    if (RunnableFile(candidate)) return CheckRunProgram(line, candidate, depth, reason);
    std::string where;
    std::string folder = dir;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const int rc = CheckPassedOver(folder, candidate, where);
    if (rc == 0 || rc == EACCES) continue;
    reason = line + "looks for \"" + program + "\" in folder \"" + dir + "\" of PATH first, " + where;
    return -1;
  }
  if (!mustFind) return 0;
  reason = line + "finds no program \"" + program + "\" on PATH";
  return -1;
}

// Checks the file a program may open at word (a bare name in the working
// folder, a path where it leads): what is there passes, or nothing is and
// no other account could put it there. A refusal's reason is "<line><verb>
// \"word\", where ...".
int CheckOpenedFile(const std::string& line, const char* verb, const std::string& word, std::string& reason) {
  std::string where;
  const size_t slash = word.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : word.substr(0, slash);
  if (CheckPassedOver(folder, word, where) >= 0) return 0;
  reason = line + verb + " \"" + word + "\", " + where;
  return -1;
}

// Checks a word that line hands on to a program whose options the check
// does not know, wherever that program may look it up: a name with a "/"
// where it leads (what is there passes, as a program when this user may
// run it, or nothing is and no other account can put it there); a bare
// name both as the working folder holds it (a shell opens a script there
// first) and as the program PATH would find (it may run it). Options ("-u")
// are not names.
int CheckHandedWord(const std::string& line, const std::string& word, int depth, std::string& reason) {
  if (word.empty() || word[0] == '-') return 0;
  if (RunnableFile(word)) return CheckRunProgram(line, word, depth, reason);
  if (const int rc = CheckOpenedFile(line, "hands on", word, reason); rc != 0) return rc;
  if (word.find('/') != std::string::npos) return 0;
  return CheckPathSearch(line, word, false, depth, reason);
}

// Checks what program (as line names it, itself judged already) does with
// words: a known wrapper's program, found as it finds it, and that
// program's words in turn; any other program's words each as a file it may
// open (CheckHandedWord).
int CheckProgramWords(const std::string& line, const std::string& program, std::vector<std::string> words, int depth,
                      std::string& reason) {
  const TWrapper* wrapper = KnownWrapper(program);
  if (wrapper == nullptr) {
    for (const std::string& word : words)
      if (const int rc = CheckHandedWord(line, word, depth, reason); rc != 0) return rc;
    return 0;
  }
  const std::string gives = line + "gives " + wrapper->Name + " ";
  size_t at = 0;
  if (const std::string uncertain = ReadWrapperWords(*wrapper, words, at); !uncertain.empty()) {
    reason = gives + uncertain + ": the program it runs is uncertain";
    return -1;
  }
  if (at == words.size()) {
    reason = gives + "no program to run";
    return -1;
  }
  if (wrapper->Writes != nullptr) {
    const std::string verb = std::string("lets ") + wrapper->Name + " write";
    if (const int rc = CheckOpenedFile(line, verb.c_str(), wrapper->Writes, reason); rc != 0) return rc;
  }
  const std::string next = words[at];
  const int rc = next.find('/') != std::string::npos ? CheckRunProgram(line, next, depth, reason)
                                                      : CheckPathSearch(line, next, true, depth, reason);
  if (rc != 0) return rc;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(at + 1));
  return CheckProgramWords(line, next, std::move(words), depth, reason);
}

// text with its control characters written as escapes ("\r", "\x1b"), as
// a reason shows a "#!" line. Each escape begins with kEscapeMark, which
// FinishReason turns into the backslash once the reason's own backslashes
// are escaped.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    switch (c) {
      case '\t': shown += kEscapeMark + std::string("t"); break;
      case '\v': shown += kEscapeMark + std::string("v"); break;
      case '\f': shown += kEscapeMark + std::string("f"); break;
      case '\r': shown += kEscapeMark + std::string("r"); break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
          shown += c;
          break;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        shown += kEscapeMark + std::string(hex);
    }
  }
  return shown;
}

int CheckProgramAt(const std::string& name, int depth, std::string& reason) {
  TWalkEnd end;
  if (const int rc = WalkToOpen(name, kWalkOpen, reason, end); rc != 0) return rc;
  // The interpreter line is read from the very file judged.
  const TRegularOpen& file = end.File;
  if (file.Error != 0) {
    reason = "cannot be read to see which interpreter it names: " + file.Reason();
    return -1;
  }
  // The system would not run it: refused with what it is, so that the
  // start-time report names it too.
  if (file.Refused != nullptr) {
    reason = std::string("is ") + file.Refused + ", not a regular file";
    return -1;
  }
  char head[kInterpreterLineBytes];
  size_t size = 0;
  while (size < sizeof head) {
    const ssize_t n = ::pread(file.Fd, head + size, sizeof head - size, static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  TInterpreter interpreter;
  ::close(file.Fd);
  if (!ParseInterpreterLine(head, size, interpreter, reason)) return 0;
  if (interpreter.Name.empty()) return -1;
  if (depth >= kMaxInterpreters) {
    reason = "has interpreters nested more than " + std::to_string(kMaxInterpreters) + " deep";
    return -1;
  }
  std::string sub;
  if (const int rc = CheckProgramAt(interpreter.Name, depth + 1, sub); rc != 0) {
    reason = "has interpreter \"" + Printable(interpreter.Name) + "\", which " + Because(rc, sub);
    return rc;
  }
  // The system gives the interpreter the rest of the line as one word.
  const std::string line = Printable(interpreter.Name + (interpreter.Arg.empty() ? "" : " " + interpreter.Arg));
  std::vector<std::string> words;
  if (!interpreter.Arg.empty()) words.push_back(interpreter.Arg);
  return CheckProgramWords("has interpreter \"" + line + "\", which ", interpreter.Name, std::move(words), depth,
                           reason);
}

}  // namespace

std::string AccountName(uid_t uid) {
  std::vector<char> buf(4096);
  struct passwd pw = {};
  const auto byNumber = [uid](struct passwd* e, char* b, size_t n, struct passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  };
  const struct passwd* found = LookUp(byNumber, pw, buf);
  return found != nullptr && found->pw_name != nullptr ? found->pw_name : "";
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr = {};
  const auto byNumber = [gid](struct group* e, char* b, size_t n, struct group** f) {
    return ::getgrgid_r(gid, e, b, n, f);
  };
  // A group may list many members.
  const struct group* found = LookUp(byNumber, gr, buf, 1u << 24);
  return found != nullptr && found->gr_name != nullptr ? found->gr_name : "";
}

int CheckTrustedFile(const std::string& name, std::string& reason) noexcept {
  try {
    const int rc = CheckPath(name, false, reason);
    reason = FinishReason(reason);
    return rc;
  } catch (...) {
    return Fail(ENOMEM, reason);
  }
}

int OpenTrustedFile(const std::string& name, TRegularOpen& file, std::string& reason, TEntryAt* at,
                    bool* openToAll) noexcept {
  file = {};
  TWalkEnd end;
  if (openToAll != nullptr) *openToAll = false;
  try {
    if (at != nullptr) *at = {};
    const int rc = WalkToOpen(name, at != nullptr ? kWalkOpen | kWalkFolder : kWalkOpen, reason, end);
    reason = FinishReason(reason);
    if (rc == 0) {
      file = end.File;
      if (at != nullptr) *at = std::move(end.At);
      if (openToAll != nullptr) *openToAll = end.OpenToAll;
    }
    return rc;
  } catch (...) {
    CloseFd(end.File.Fd);
    CloseFd(end.At.Folder);
    file = {};
    return Fail(ENOMEM, reason);
  }
}

int CheckTrustedProgram(const std::string& name, std::string& reason) noexcept {
  try {
    const int rc = CheckProgramAt(name, 0, reason);
    reason = FinishReason(reason);
    return rc;
  } catch (...) {
    return Fail(ENOMEM, reason);
  }
}
