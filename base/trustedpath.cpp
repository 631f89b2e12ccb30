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
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return owner + "UID " + std::to_string(st.st_uid) + ", mode " + mode;
}

// An account that may act as the owner anyway: root, the file's owner, or
// this process's own user.
bool SameSide(uid_t uid, uid_t owner) noexcept { return uid == 0 || uid == owner || uid == ::geteuid(); }

// One reentrant account or group lookup (getpwuid_r, getgrgid_r, ...),
// called as lookup(&entry, buf, size, &found), with buf grown while the entry
// does not fit, up to maxBytes: the entry found, or null when there is none
// or the lookup failed.
template <typename TEntry, typename TLookup>
TEntry* LookUp(TLookup lookup, TEntry& entry, std::vector<char>& buf, size_t maxBytes = 1u << 20) {
  for (;;) {
    TEntry* found = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < maxBytes) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 ? found : nullptr;
  }
}

// setpwent, getpwent_r and endpwent share one position in the database for
// the whole process.
std::mutex gPasswdWalk;

// The name of an account whose primary group is gid and that is not on the
// owner's side, or "".
std::string OtherPrimaryMember(gid_t gid, uid_t owner) {
  std::lock_guard<std::mutex> lock(gPasswdWalk);
  std::vector<char> buf(16384);
  std::string name;
  ::setpwent();
  struct passwd pw = {};
  while (const struct passwd* found = LookUp(::getpwent_r, pw, buf)) {
    if (found->pw_gid == gid && !SameSide(found->pw_uid, owner)) {
      name = found->pw_name;
      break;
    }
  }
  ::endpwent();
  return name;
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
  bool Unknown = false;

  bool Shares() const noexcept { return Unknown || !Member.empty(); }
  // "members of group \"staff\" (such as \"alice\")"
  std::string Text() const {
    return "members of group " +
           (Unknown ? Name + " (which cannot be looked up)" : "\"" + Name + "\" (such as \"" + Member + "\")");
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
  result.Member = OtherPrimaryMember(gid, owner);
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

// Who may write through the file's group class: the owning group, and with
// an access ACL every named user and group it lists. Only called when the
// group bits (an ACL's mask) grant write, so each entry's write is real.
TWeakness GroupClassWeakness(const struct stat& st, const std::string& path, const char* noSticky) {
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
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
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

TWeakness Weakness(const struct stat& st, const std::string& path, bool closed) {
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
  return GroupClassWeakness(st, path, noSticky);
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

// CheckTrustedFile; with closed, what the name leads to must be a folder no
// other account may add an entry to, sticky or not.
int CheckPath(const std::string& name, bool closed, std::string& reason) {
  reason.clear();
  if (name.empty()) return Fail(ENOENT, reason);
  std::string path = name;
  if (path[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    // Gone (removed) or out of sight: what is relative to it cannot be
    // judged, though the system may still reach it.
    if (cwd == nullptr) {
      reason = "is relative to the working folder, which cannot be found (" + SysErrorTextA(errno) + ")";
      return -1;
    }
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
  bool last = names.empty() || std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "."; });
  if (const TWeakness weak = Weakness(st, "/", closed && last); !weak.What.empty()) {
    reason = last ? weak.Text(st) : "is in folder \"/\", which " + weak.Text(st);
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
    if (S_ISLNK(st.st_mode)) {
      if (const TWeakness weak = Weakness(st, next, false); !weak.What.empty()) {
        reason = "is reached through link \"" + next + "\", which " + weak.Text(st);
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
    last = std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "."; });
    if (!S_ISDIR(st.st_mode) && !last) return Fail(ENOTDIR, reason);
    if (last && closed && !S_ISDIR(st.st_mode)) return Fail(ENOTDIR, reason);
    if (S_ISDIR(st.st_mode) || last) {
      if (const TWeakness weak = Weakness(st, next, closed && last); !weak.What.empty()) {
        reason = last ? weak.Text(st) : "is in folder \"" + next + "\", which " + weak.Text(st);
        return -1;
      }
    }
    at = next;
  }
  return 0;
}

// The interpreter line as the system reads it: the name after "#!" (blanks
// skipped) up to a blank, and the rest, trimmed, as one argument. False
// when the program does not start with "#!".
struct TInterpreter {
  std::string Name;
  std::string Arg;
};

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

bool ParseInterpreterLine(const char* head, size_t size, TInterpreter& line, std::string& reason) {
  if (size < 2 || head[0] != '#' || head[1] != '!') return false;
  // The system keeps at most one byte less than it reads, and a line it
  // cut inside the interpreter's name does not run.
  std::string text(head, std::min(size, kInterpreterLineBytes - 1));
  const size_t newline = text.find('\n');
  const bool whole = newline != std::string::npos || size < kInterpreterLineBytes;
  text.resize(std::min(text.find('\0'), newline));
  size_t at = 2;
  while (at < text.size() && IsBlank(text[at])) ++at;
  size_t end = at;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  if (at == end || (!whole && end == text.size())) {
    reason = at == end ? "has a \"#!\" line that names no interpreter" : "has a \"#!\" line too long to run";
    line = {};
    return true;
  }
  line.Name = text.substr(at, end - at);
  size_t argEnd = text.size();
  while (argEnd > end && IsBlank(text[argEnd - 1])) --argEnd;
  while (end < argEnd && IsBlank(text[end])) ++end;
  line.Arg = text.substr(end, argEnd - end);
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

// The program "env ARG" starts, as env reads ARG: a plain name, or "-S" and
// a line whose first word is the name. Empty when that cannot be told for
// certain (other options, settings, env's own quoting).
std::string EnvProgram(const std::string& arg) {
  std::string program = arg;
  if (arg.starts_with("-S") || arg.starts_with("--split-string=")) {
    size_t at = arg[1] == 'S' ? 2 : std::strlen("--split-string=");
    while (at < arg.size() && IsBlank(arg[at])) ++at;
    size_t end = at;
    while (end < arg.size() && !IsBlank(arg[end])) ++end;
    program = arg.substr(at, end - at);
    if (program.find_first_of("\"'\\$#") != std::string::npos) return {};
  }
  if (program.empty() || program[0] == '-' || program.find('=') != std::string::npos) return {};
  return program;
}

// Whether no account but the owner's side can add an entry to folder dir,
// or, when it does not exist, make it: judged is the folder that was judged.
// EACCES when this user cannot search a folder on the way, which belongs to
// the owner's side (the walk judged it before looking into it): nothing
// there can run for this user, and no other account can change that.
int CheckClosedFolder(const std::string& dir, std::string& judged, std::string& reason) {
  judged = dir.empty() ? "." : dir;
  for (;;) {
    const int rc = CheckPath(judged, true, reason);
    if (rc != ENOENT && rc != ENOTDIR) return rc;
    std::string parent = judged;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos) {
      parent = ".";
    } else {
      parent.resize(slash == 0 ? 1 : slash);
    }
    // Nothing above to judge: what cannot be judged is refused.
    if (parent == judged) return rc;
    judged = parent;
  }
}

// Checks what "interpreter ARG" starts when it searches this process's PATH
// for program (as execvp does: an empty entry is the working folder; no
// PATH, the system's default): the program found must pass, and no folder
// searched before it may let another account put a program of that name
// there. A folder this user cannot search, or that does not exist and
// cannot be made, is passed over as the search passes it over. With
// mustFind, a program found nowhere is refused.
int CheckPathSearch(const std::string& line, const std::string& program, bool mustFind, int depth,
                    std::string& reason) {
  std::string sub;
  const char* const envPath = ::getenv("PATH");
  const std::string path = envPath != nullptr ? envPath : "/bin:/usr/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start).empty() ? "." : path.substr(start, end - start);
    start = end + 1;
    const std::string candidate = dir + "/" + program;
    struct stat st = {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
      return CheckRunProgram(line, candidate, depth, reason);
    // Another account that may add to this folder could put the program
    // there, ahead of the one found later.
    std::string judged;
    const int rc = CheckClosedFolder(dir, judged, sub);
    if (rc == 0 || rc == EACCES) continue;
    reason = line + "looks for \"" + program + "\" in folder \"" + dir + "\" of PATH first, where " +
             (judged == dir ? "that folder " : "folder \"" + judged + "\", which would hold it, ") +
             Because(rc, sub);
    return -1;
  }
  if (!mustFind) return 0;
  reason = line + "finds no program \"" + program + "\" on PATH";
  return -1;
}

// Checks what "env ARG" would start (see CheckPathSearch).
int CheckEnvProgram(const std::string& env, const std::string& arg, int depth, std::string& reason) {
  const std::string line = "has interpreter \"" + env + (arg.empty() ? "" : " " + arg) + "\", which ";
  const std::string program = EnvProgram(arg);
  if (program.empty()) {
    reason = line + (arg.empty() ? std::string("names no program")
                                 : "gives env options, settings or quoting that leave its program uncertain");
    return -1;
  }
  if (program.find('/') != std::string::npos) return CheckRunProgram(line, program, depth, reason);
  return CheckPathSearch(line, program, true, depth, reason);
}

int CheckProgramAt(const std::string& name, int depth, std::string& reason) {
  if (const int rc = CheckPath(name, false, reason); rc != 0) return rc;
  const TRegularOpen file = OpenRegularNoWait(name, O_RDONLY);
  // The system would not run it: refused with what it is, so that the
  // start-time report names it too.
  if (file.Refused != nullptr) {
    reason = std::string("is ") + file.Refused + ", not a regular file";
    return -1;
  }
  if (!file.Ok()) {
    reason = "cannot be read to see which interpreter it names: " + file.Reason();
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
  ::close(file.Fd);
  TInterpreter interpreter;
  if (!ParseInterpreterLine(head, size, interpreter, reason)) return 0;
  if (interpreter.Name.empty()) return -1;
  if (depth >= kMaxInterpreters) {
    reason = "has interpreters nested more than " + std::to_string(kMaxInterpreters) + " deep";
    return -1;
  }
  const size_t slash = interpreter.Name.rfind('/');
  std::string sub;
  if (const int rc = CheckProgramAt(interpreter.Name, depth + 1, sub); rc != 0) {
    reason = "has interpreter \"" + interpreter.Name + "\", which " + Because(rc, sub);
    return rc;
  }
  if (interpreter.Name.substr(slash == std::string::npos ? 0 : slash + 1) == "env")
    return CheckEnvProgram(interpreter.Name, interpreter.Arg, depth, reason);
  // Programs that run their argument ("nice NAME", "setsid NAME") search
  // PATH as env does; any bare name is judged as if this one did.
  const std::string& arg = interpreter.Arg;
  if (arg.empty() || arg[0] == '-' || arg.find('/') != std::string::npos) return 0;
  return CheckPathSearch("has interpreter \"" + interpreter.Name + " " + arg + "\", which ", arg, false, depth,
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

int CheckTrustedFile(const std::string& name, std::string& reason) noexcept {
  try {
    return CheckPath(name, false, reason);
  } catch (...) {
    return Fail(ENOMEM, reason);
  }
}

int CheckTrustedProgram(const std::string& name, std::string& reason) noexcept {
  try {
    return CheckProgramAt(name, 0, reason);
  } catch (...) {
    return Fail(ENOMEM, reason);
  }
}
