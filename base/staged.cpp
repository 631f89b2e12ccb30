#include "base/staged.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "base/copy.h"
#include "base/error.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/regularfile.h"
#include "base/trustedpath.h"

namespace {

constexpr int kUniqueSubdirTries = 128;
constexpr int kNoFreeSubdirName = 16;
constexpr mode_t kStagingMode = 0700;
// Made in this order; the last one tells a staging directory that is complete.
const char* const kStagingSubdirs[] = {"M", "S", "OM", "OS"};
// An unlocked, incomplete staging directory younger than this may still be
// in the making (between its creation and its lock).
constexpr time_t kStaleStagingSeconds = 60;

int32_t RandomBelowMaxInt() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(0, 2147483646)(rng);
}

[[noreturn]] void RaiseRelativePath(const std::string& path) {
  throw Exception("Relative path is not allowed: \"" + path + "\"");
}

void CheckMover(const TFileMoverData* mover) {
  if (mover == nullptr) throw Exception("Mover=NIL");
  if (mover->Tag != kFileMoverTag) throw Exception("Invalid mover context");
}

void CheckSynchro(const TFileMoverSync* synchro) {
  if (synchro == nullptr) throw Exception("Syncro=NIL");
  if (synchro->Tag != kFileMoverSyncTag) throw Exception("Invalid syncro context");
  CheckMover(synchro->Mover);
}

std::string StagingDir(const TFileMoverSync& s) { return IncludeSlashA(s.Mover->TempDir) + s.UniqueName + "/"; }
std::string InnerDir(const TFileMoverSync& s) { return IncludeSlashA(s.TargetDir) + s.UniqueName + "/"; }

bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of a unique subdirectory's name before its unique name.
std::string UniqueSubdirHead(const std::string& prefix) {
  std::string n = prefix.empty() ? std::string(".TMP$") : "." + prefix + "$";
  while (n.size() > 1 && n[0] == '.' && n[1] == '.') n.erase(0, 1);
  return n;
}

bool IsUniqueSubdirName(const std::string& name, const std::string& head) noexcept {
  if (name.size() != head.size() + kUniqueNameLength || name.compare(0, head.size(), head) != 0) return false;
  for (size_t i = head.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Opens dir in the folder open at parent (AT_FDCWD: the working folder;
// never through a link) and takes its exclusive lock: the descriptor, or
// -1. The owner waits for a cleaner that looks at its fresh directory for a
// moment; a cleaner never waits.
int LockDirectory(int parent, const std::string& dir, bool wait) noexcept {
  int fd = ::openat(parent, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The names the folder open at dir holds ("." and ".." left out); false
// when it cannot be listed.
bool ListFolder(int dir, std::vector<std::string>& names) noexcept {
  names.clear();
  const int list = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return false;
  DIR* d = ::fdopendir(list);
  if (d == nullptr) {
    ::close(list);
    return false;
  }
  bool ok = true;
  try {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  } catch (...) {
    ok = false;
  }
  ::closedir(d);
  return ok;
}

// A folder this account made for itself (mode 0700, less what the umask
// takes): its own, a real folder, and closed to everyone else (the
// set-group-ID bit a setgid parent hands down is no access).
bool OwnPrivateFolder(const struct stat& st) noexcept {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Removes the folder name of the folder open at folder only while that name
// still leads to made, and only when it is empty. Failures are ignored.
void RemoveMadeFolder(int folder, const std::string& name, const struct stat& made) noexcept {
  struct stat named;
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, made))
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// Opens the folder just made at name in the folder open at parent: its
// descriptor, with made its status, only while it is the one made (empty,
// this account's, private, and still at that name); else -1, and what is
// there is left untouched.
int OpenMadeFolder(int parent, const std::string& name, struct stat& made) noexcept {
  const int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat named{};
  std::vector<std::string> inside;
  if (::fstat(dir, &made) == 0 && OwnPrivateFolder(made) && ListFolder(dir, inside) && inside.empty() &&
      ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, made))
    return dir;
  ::close(dir);
  return -1;
}

[[noreturn]] void RaiseStagingReplaced(const std::string& path) {
  throw EFileException("Staging directory \"" + path +
                       "\" was moved or replaced by another process as it was made: refused");
}

// What a transaction leaves in a staging folder of this account: the
// subfolders of the layout, private, and in "M" and "OM" only regular files
// of this account with one name; in "OM" also the backup link of a file
// that still stands under its name beside the staging folder (folder), the
// old content a killed rewrite kept. Empty when the folder open at dir holds
// nothing else, else what was found, for the owner.
std::string StrangerInStaging(int folder, int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return "cannot be looked at (" + SysErrorTextA(errno) + ")";
  if (st.st_uid != ::geteuid()) return "belongs to another user (UID " + std::to_string(st.st_uid) + ")";
  if (!OwnPrivateFolder(st)) return "is open to other users (mode " + ModeText(st.st_mode) + ")";
  std::vector<std::string> subs;
  if (!ListFolder(dir, subs)) return "cannot be listed";
  for (const std::string& sub : subs) {
    const auto* layout = std::find_if(std::begin(kStagingSubdirs), std::end(kStagingSubdirs),
                                      [&](const char* s) { return sub == s; });
    if (layout == std::end(kStagingSubdirs)) return "holds \"" + sub + "\", which no transaction makes";
    const int subFd = ::openat(dir, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sst;
    if (subFd < 0 || ::fstat(subFd, &sst) != 0 || !OwnPrivateFolder(sst)) {
      if (subFd >= 0) ::close(subFd);
      return "holds \"" + sub + "\", which is not a private folder of this user";
    }
    std::vector<std::string> files;
    const bool listed = ListFolder(subFd, files);
    std::string stranger = listed ? std::string() : "cannot list \"" + sub + "\"";
    for (const std::string& file : files) {
      if (!stranger.empty()) break;
      struct stat fst, beside;
      const bool regular = ::fstatat(subFd, file.c_str(), &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode) &&
                           fst.st_uid == ::geteuid();
      const bool backup = regular && fst.st_nlink == 2 && sub == "OM" &&
                          ::fstatat(folder, file.c_str(), &beside, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(beside, fst);
      // A transaction puts its new files in "M" and its backups in "OM".
      if (!regular || (sub != "M" && sub != "OM") || (fst.st_nlink != 1 && !backup)) {
        stranger = "holds \"" + sub + "/" + file + "\", which no transaction leaves";
      }
    }
    ::close(subFd);
    if (!stranger.empty()) return stranger;
  }
  return {};
}

// The folder names another user of this program should hear of once: what
// a clean-up left in place.
std::mutex gReportedLock;
std::set<std::string> gReported;

// Tells, once per folder and process, on standard error, why the folder
// name in the folder open at folder stays where it is.
void ReportLeftInPlace(int folder, const std::string& name, const struct stat& st, const std::string& why) noexcept {
  try {
    const std::string path = ShownFolder(folder, ".") + name;
    {
      std::lock_guard<std::mutex> lock(gReportedLock);
      const std::string key = path + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      if (!gReported.insert(key).second) return;
    }
    const std::string line =
        "WARNING: \"" + path + "\" is named as this program's leftovers but " + why + ": left as it is for its owner\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
}

// Removes a staging folder's layout, open at dir: every entry of its
// subfolders (StrangerInStaging found only a transaction's own there, and
// no other account can add to a private folder of this one), then the
// subfolders. Each by its name in the folder that holds it.
void RemoveStagingLayout(int dir) noexcept {
  for (const char* sub : kStagingSubdirs) {
    const int subFd = ::openat(dir, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subFd < 0) continue;
    std::vector<std::string> files;
    ListFolder(subFd, files);
    for (const std::string& file : files) ::unlinkat(subFd, file.c_str(), 0);
    ::close(subFd);
    ::unlinkat(dir, sub, AT_REMOVEDIR);
  }
}

// Removes the directory name of the folder open at folder, open (and locked)
// at dir, where it holds only what this program leaves there: nothing at all
// for the write test, a staging directory's layout otherwise. Anything else
// stays whole and is named once. Failures are ignored.
void RemoveLeftover(int folder, const std::string& name, int dir, bool writeTest) noexcept {
  try {
    struct stat held;
    if (::fstat(dir, &held) != 0) return;
    std::vector<std::string> inside;
    std::string why;
    if (writeTest) {
      if (!OwnPrivateFolder(held)) why = "is open to other users (mode " + ModeText(held.st_mode) + ")";
      else if (!ListFolder(dir, inside) || !inside.empty()) why = "is not empty";
    } else {
      why = StrangerInStaging(folder, dir);
      if (why.empty()) RemoveStagingLayout(dir);
    }
    if (why.empty()) {
      RemoveMadeFolder(folder, name, held);
    } else {
      ReportLeftInPlace(folder, name, held, why);
    }
  } catch (...) {
  }
}

void Unlock(TFileMoverSync& s) noexcept {
  if (s.LockFd >= 0) ::close(s.LockFd);
  s.LockFd = -1;
}

// Makes the subdirectory in parentDir, or, where folder is a descriptor, in
// the folder open there (parentDir then only names it).
int CreateUniqueSubdir(std::string& name, const std::string& parentDir, const std::string& prefix,
                       int32_t& counter, std::string& failedPath, int folder = AT_FDCWD) {
  if (folder == AT_FDCWD) {
    RemoveStaleStagingDirs(parentDir, prefix);
  } else {
    RemoveStaleStagingDirsAt(folder, prefix);
  }
  const std::string head = UniqueSubdirHead(prefix);
  for (int i = 0; i < kUniqueSubdirTries; ++i) {
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1);
    int32_t r1 = RandomBelowMaxInt();
    int32_t r2 = RandomBelowMaxInt();
    std::string n = head + MakeUniqueName(r1, counter, parentDir, std::to_string(r2));
    std::string path = IncludeSlashA(parentDir) + n;
    if ((folder == AT_FDCWD ? ::mkdir(path.c_str(), kStagingMode) : ::mkdirat(folder, n.c_str(), kStagingMode)) == 0) {
      name = n;
      return 0;
    }
    if (errno != EEXIST) {
      failedPath = path;
      return errno;
    }
  }
  return -1;
}

// Removes what the transaction of s made in its directory (held open at
// s.LockFd, private: only this account can change what it holds): its
// files, then its subdirectories, then the directory itself where it now
// stands (next to the target, or still in the temporary directory), only
// while that name still leads to it and it is empty; then the lock goes.
// Failures are ignored.
void RemoveOwnTree(TFileMoverSync& s) noexcept {
  if (s.LockFd >= 0) {
    try {
      for (const TFileMoverFileRec& f : s.MasterFiles) ::unlinkat(s.LockFd, ("M/" + f.Name).c_str(), 0);
      for (const TFileMoverObjectRec& rec : s.OldMasters) {
        if (!rec.BackupPath.empty()) ::unlinkat(s.LockFd, ("OM/" + FileOfPathA(rec.BackupPath)).c_str(), 0);
      }
      for (const char* sub : kStagingSubdirs) ::unlinkat(s.LockFd, sub, AT_REMOVEDIR);
      for (const std::string& parent : {s.TargetDir, s.Mover->TempDir}) {
        if (parent.empty()) continue;
        const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        RemoveMadeFolder(fd, s.UniqueName, s.Made);
        ::close(fd);
      }
    } catch (...) {
    }
  }
  Unlock(s);
}

// Staging and inner trees of every set, then their locks; failures are ignored.
void RemoveTrees(TFileMoverData* m) {
  for (auto& s : m->Synchros) RemoveOwnTree(*s);
}

// Undoes the replacements, newest first, then removes the trees; never throws.
void RollbackQuiet(TFileMoverData* m) noexcept {
  try {
    if (m->State == 1 || m->State == 2) {
      for (auto it = m->Synchros.rbegin(); it != m->Synchros.rend(); ++it) {
        auto& olds = (*it)->OldMasters;
        for (auto rec = olds.rbegin(); rec != olds.rend(); ++rec) {
          if (rec->BackupPath.empty()) {
            ::unlink(rec->TargetPath.c_str());
          } else {
            // One step: the target never goes missing while it is restored.
            ::rename(rec->BackupPath.c_str(), rec->TargetPath.c_str());
          }
        }
      }
    }
    RemoveTrees(m);
  } catch (...) {
  }
  m->State = 3;
}

// Keeps the old content at backup: a hard link (the target itself stays in
// place), or a copy with the same mode where links are not possible.
void MakeBackup(const std::string& target, const std::string& backup, mode_t mode) {
  if (::link(target.c_str(), backup.c_str()) == 0) return;
  std::vector<uint8_t> buffer(kCopyFileBufferSize);
  CopyFileOrRaise(target, backup, buffer.data(), kCopyFileBufferSize);
  if (::chmod(backup.c_str(), mode) != 0) RaiseFileError(errno, backup);
}

int SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

TFileMoverData* FileMoverCreate(const std::string& prefix, const std::string& tempDir) {
  std::string dir = TrimA(tempDir);
  if (dir.empty()) throw Exception("Temp directory must be specified");
  if (!HasNoDotSegments(dir)) RaiseRelativePath(dir);
  auto* m = new TFileMoverData;
  m->Prefix = prefix;
  m->TempDir = dir;
  return m;
}

TFileMoverSync* FileMoverAddSynchro(TFileMoverData* mover, const std::string& targetDir) {
  CheckMover(mover);
  if (mover->State != 0) throw Exception("Unable add synchro");
  if (!HasNoDotSegments(targetDir)) RaiseRelativePath(targetDir);
  auto s = std::make_unique<TFileMoverSync>();
  s->Mover = mover;
  s->TargetDir = targetDir;
  // Leftovers of dead transactions next to the target go too (the temporary
  // directory's are removed by the creation below).
  if (!SameDirectory(targetDir, mover->TempDir)) RemoveStaleStagingDirs(targetDir, mover->Prefix);
  CreateUniqueSubdirOrRaise(s->UniqueName, mover->TempDir, mover->Prefix, mover->Counter);
  std::string staging = StagingDir(*s);
  // Only the directory just made is used; what another account put at its
  // name meanwhile is left untouched.
  s->LockFd = OpenMadeFolder(AT_FDCWD, ExcludeSlashesA(staging), s->Made);
  if (s->LockFd < 0) RaiseStagingReplaced(ExcludeSlashesA(staging));
  try {
    // Locked before it is filled: complete and unlocked means its owner died.
    int rc;
    do {
      rc = ::flock(s->LockFd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) RaiseFileOpenError(errno, staging);
    for (const char* sub : kStagingSubdirs) {
      if (::mkdirat(s->LockFd, sub, kStagingMode) != 0) RaiseCreateDirError(errno, staging + sub);
    }
  } catch (...) {
    RemoveOwnTree(*s);
    throw;
  }
  mover->Synchros.push_back(std::move(s));
  return mover->Synchros.back().get();
}

namespace {

// "\"NAME\" (GID N)", or "(GID N)" for a group the system does not know.
std::string ShownGroup(gid_t gid) {
  const std::string name = GroupName(gid);
  return (name.empty() ? std::string() : "\"" + name + "\" ") + "(GID " + std::to_string(gid) + ")";
}

// "\"NAME\" (UID N)", or "(UID N)" for an account the system does not know.
std::string ShownOwner(uid_t uid) {
  const std::string name = AccountName(uid);
  return (name.empty() ? std::string() : "\"" + name + "\" ") + "(UID " + std::to_string(uid) + ")";
}

// Gives the new file open at fd (named name in errors) exactly the owner,
// group and mode of st, whatever its folder gave it as it was made (a
// setgid folder's group, the umask). required: where the owner or group
// cannot be given (another account editing a file of a group it is not a
// member of), EFileException names the file and the group (or owner) and
// what can be done, which for another user's file in this user's own folder
// (ownFolder) only the administrator can; else that is left as made, and
// only the mode is given.
void GiveOwnerAndMode(int fd, const struct stat& st, const std::string& name, const std::string& shownTarget,
                      bool required, bool ownFolder = false) {
  struct stat made;
  if (::fstat(fd, &made) != 0) RaiseFileError(errno, name);
  const uid_t uid = made.st_uid == st.st_uid ? static_cast<uid_t>(-1) : st.st_uid;
  const gid_t gid = made.st_gid == st.st_gid ? static_cast<gid_t>(-1) : st.st_gid;
  // Owner first: chown clears the set-id bits that chmod then restores.
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) && ::fchown(fd, uid, gid) != 0) {
    const int code = errno;
    if (code != EPERM) RaiseFileError(code, name);
    if (required) {
      throw EFileException("File \"" + shownTarget + "\" cannot keep its " +
                           (uid != static_cast<uid_t>(-1) ? "owner " + ShownOwner(st.st_uid)
                                                          : "group " + ShownGroup(st.st_gid)) +
                           " when it is replaced: this user may not give a file " +
                           (uid == static_cast<uid_t>(-1)
                                ? "to a group it is not a member of: refused; give the file one of this user's own "
                                  "groups first (chgrp), or ask the administrator to make the change"
                            // Its owner may not edit in another user's folder: the check refuses that.
                            : ownFolder ? "to another user: refused; only the administrator can give the file to "
                                          "this user (chown), after which this user can make the change"
                                        : "to another user: refused; make the change as that user, or ask the "
                                          "administrator to make it"));
    }
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) RaiseFileError(errno, name);
}

// Gives the file open at fd (named name in errors) the access ACL acl
// (freed here): null, with errno telling why, on a file system without ACLs
// (none to give or keep) or where it could not be had. A full ACL replaces
// every entry, so none that a folder's default ACL put on the new file
// survives.
void SetAccessAcl(acl_t acl, int fd, const std::string& name) {
  if (acl == nullptr) {
    if (errno == ENOTSUP || errno == ENOSYS) return;
    RaiseFileError(errno, name);
  }
  const int rc = ::acl_set_fd(fd, acl);
  const int code = errno;
  ::acl_free(acl);
  if (rc != 0 && code != ENOTSUP && code != ENOSYS) RaiseFileError(code, name);
}

// The access ACL of the file open at source (its extended entries, or the
// minimal ACL of its mode) onto the file open at fd.
void CopyAccessAcl(int source, int fd, const std::string& name) { SetAccessAcl(::acl_get_fd(source), fd, name); }

// The minimal ACL of mode onto the file open at fd.
void SetMinimalAcl(int fd, mode_t mode, const std::string& name) { SetAccessAcl(::acl_from_mode(mode), fd, name); }

}  // namespace

void FileMoverSetMasterSource(TFileMoverSync* synchro, int fd) {
  CheckSynchro(synchro);
  if (synchro->Mover->State != 0) throw Exception("Unable set the master file's source");
  synchro->MasterSourceFd = fd;
}

std::string FileMoverAddMasterFile(TFileMoverSync* synchro, const std::string& name, TStagedMode mode) {
  CheckSynchro(synchro);
  if (synchro->Mover->State != 0) throw Exception("Unable add file");
  if (!synchro->MasterFiles.empty()) {
    throw Exception("Master file is already set for Syncro=\"" + synchro->TargetDir + "\"");
  }
  std::string target = IncludeSlashA(synchro->TargetDir) + name;
  if (!HasNoDotSegments(target)) RaiseRelativePath(target);
  std::string staged = StagingDir(*synchro) + "M/" + name;
  if (!HasNoDotSegments(staged)) RaiseRelativePath(staged);
  ForceDirectoriesOrRaise(DirOfPathA(staged), kStagingMode);
  synchro->MasterFiles.push_back({name});
  synchro->MasterMode = mode;
  return staged;
}

void FileMoverCopyUp(TFileMoverData* mover) {
  CheckMover(mover);
  if (mover->State != 0) throw Exception("Unable do CopyUp procedure");
  try {
    for (auto& s : mover->Synchros) {
      if (s->TargetDir.empty()) continue;
      ForceDirectoriesOrRaise(s->TargetDir);
      std::string staging = ExcludeSlashesA(StagingDir(*s));
      std::string inner = ExcludeSlashesA(InnerDir(*s));
      if (!IsDirectory(staging) || SameDirectory(staging, inner)) continue;
      if (TryRenameFile(staging, inner) == 0) continue;
      // Another file system: copy the tree next to the target instead.
      int e = CopyPath(staging, s->TargetDir);
      if (e != 0) {
        // Only a copy that holds nothing but the transaction's own goes.
        const int target = ::open(s->TargetDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int copy = target < 0 ? -1 : LockDirectory(target, s->UniqueName, false);
        if (copy >= 0) {
          RemoveLeftover(target, s->UniqueName, copy, false);
          ::close(copy);
        }
        if (target >= 0) ::close(target);
        throw Exception("Unable copy directory \"" + staging + "\" into \"" + inner + "\": " + SysErrorTextA(e));
      }
      // The copy is the transaction's directory now: it holds the lock.
      const int lock = LockDirectory(AT_FDCWD, inner, true);
      struct stat copied{};
      if (lock < 0 || ::fstat(lock, &copied) != 0 || !OwnPrivateFolder(copied)) {
        if (lock >= 0) ::close(lock);
        RaiseStagingReplaced(inner);
      }
      RemoveOwnTree(*s);
      s->LockFd = lock;
      s->Made = copied;
    }
    mover->State = 1;
  } catch (...) {
    RollbackQuiet(mover);
    throw;
  }
}

void FileMoverMoveUp(TFileMoverData* mover) {
  CheckMover(mover);
  if (mover->State != 1) throw Exception("Unable fullfil MoveUp without previous CopyUp");
  try {
    for (auto& s : mover->Synchros) {
      if (s->TargetDir.empty()) continue;
      std::string inner = InnerDir(*s);
      for (const TFileMoverFileRec& f : s->MasterFiles) {
        std::string target = IncludeSlashA(s->TargetDir) + f.Name;
        std::string fresh = inner + "M/" + f.Name;
        struct stat st;
        bool hadOld = ::lstat(target.c_str(), &st) == 0;
        // The new file keeps the old one's mode (a link's file gives it, or
        // the source file the caller gave) unless it must be private, and
        // its owner, group and access ACL, whatever the folder gives a new
        // file (a setgid folder's group, a default ACL's entries).
        int mode = s->MasterMode == TStagedMode::KeepOld ? -1 : 0600;
        const int source = s->MasterSourceFd;
        const bool hadAttributes = source >= 0 ? ::fstat(source, &st) == 0 : hadOld && ::stat(target.c_str(), &st) == 0;
        if (hadAttributes && s->MasterMode != TStagedMode::Private) mode = static_cast<int>(st.st_mode & 07777);
        TFileMoverObjectRec rec{target, std::string(), s.get()};
        if (hadOld) {
          std::string backup = inner + "OM/" + f.Name;
          ForceDirectoriesOrRaise(DirOfPathA(backup), kStagingMode);
          MakeBackup(target, backup, mode >= 0 ? static_cast<mode_t>(mode) : 0600);
          rec.BackupPath = backup;
        }
        s->OldMasters.push_back(rec);

        ForceDirectoriesOrRaise(DirOfPathA(target));
        // Through the new file's own descriptor, in the private staging
        // directory.
        const int fd = ::open(fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) RaiseFileOpenError(errno, fresh);
        try {
          if (hadAttributes) {
            // Root gives the file back to its owner and group; another
            // account keeps what it may give (a cache of its own is its own).
            struct stat owner = st;
            owner.st_mode = static_cast<mode_t>(mode);
            GiveOwnerAndMode(fd, owner, fresh, target, ::geteuid() == 0);
          } else if (mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
            RaiseFileError(errno, fresh);
          }
          if (s->MasterMode == TStagedMode::Private) {
            SetMinimalAcl(fd, 0600, fresh);
          } else if (source >= 0) {
            CopyAccessAcl(source, fd, fresh);
          } else if (hadAttributes) {
            // The old file's own ACL (read by its name, which the caller
            // names), or the minimal one of its mode where it cannot be read.
            acl_t acl = ::acl_get_file(target.c_str(), ACL_TYPE_ACCESS);
            if (acl == nullptr && errno != ENOTSUP && errno != ENOSYS) acl = ::acl_from_mode(static_cast<mode_t>(mode));
            SetAccessAcl(acl, fd, fresh);
          }
        } catch (...) {
          ::close(fd);
          throw;
        }
        ::close(fd);
        RaiseFileWriteError(SyncFile(fresh), fresh);
        // Renamed over the target in one step: it never goes missing.
        RenameFileOrRaise(fresh, target);
        TrySyncDir(DirOfPathA(target));
      }
    }
    mover->State = 2;
  } catch (...) {
    RollbackQuiet(mover);
    throw;
  }
}

void FileMoverCommit(TFileMoverData* mover) {
  CheckMover(mover);
  if (mover->State == 4) return;
  if (mover->State == 3) throw Exception("Unable perform Commit after Rollback");
  if (mover->State != 2) throw Exception("Unable perform Commit without MoveUp");
  // The backups go with the trees, through the transaction's own directory.
  RemoveTrees(mover);
  mover->State = 4;
}

void FileMoverRollback(TFileMoverData* mover) {
  CheckMover(mover);
  if (mover->State == 3) return;
  if (mover->State == 4) throw Exception("File mover data are already commited");
  RollbackQuiet(mover);
}

void FileMoverApply(TFileMoverData* mover) {
  FileMoverCopyUp(mover);
  FileMoverMoveUp(mover);
  FileMoverCommit(mover);
}

void FileMoverFree(TFileMoverData*& mover) noexcept {
  if (mover == nullptr) return;
  if (mover->Tag == kFileMoverTag) {
    if (mover->State < 3) RollbackQuiet(mover);
    for (auto& s : mover->Synchros) s->Tag = 0;
    mover->Tag = 0;
    delete mover;
  }
  mover = nullptr;
}

TFileRewriteProtector::TFileRewriteProtector(const std::string& fileName, const std::string& tempDir,
                                             TStagedMode mode) {
  std::string full = ExpandFileNameA(fileName);
  Mover = FileMoverCreate(kRewriteStagingPrefix, tempDir);
  try {
    Synchro = FileMoverAddSynchro(Mover, DirOfPathA(full));
    StagedFileName = FileMoverAddMasterFile(Synchro, FileOfPathA(full), mode);
  } catch (...) {
    FileMoverFree(Mover);
    throw;
  }
}

TFileRewriteProtector::~TFileRewriteProtector() { FileMoverFree(Mover); }

void TFileRewriteProtector::Commit() {
  FileMoverCopyUp(Mover);
  FileMoverMoveUp(Mover);
  FileMoverCommit(Mover);
}

void CreateUniqueSubdirOrRaise(std::string& name, const std::string& parentDir, const std::string& prefix,
                               int32_t& counter) {
  std::string failedPath;
  int e = CreateUniqueSubdir(name, parentDir, prefix, counter, failedPath);
  if (e == -1) throw Exception("Unable create temporary subdirectory at directory \"" + parentDir + "\"");
  RaiseCreateDirError(e, failedPath);
}

int TryCreateUniqueSubdir(std::string& name, const std::string& parentDir, const std::string& prefix,
                          int32_t& counter) noexcept {
  try {
    std::string failedPath;
    int e = CreateUniqueSubdir(name, parentDir, prefix, counter, failedPath);
    return e == -1 ? kNoFreeSubdirName : e;
  } catch (...) {
    return ENOMEM;
  }
}

TFileMoverSync::~TFileMoverSync() { Unlock(*this); }

void RemoveStaleStagingDirs(const std::string& parentDir, const std::string& prefix) noexcept {
  const int folder = ::open(parentDir.empty() ? "." : parentDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  RemoveStaleStagingDirsAt(folder, prefix);
  ::close(folder);
}

void RemoveStaleStagingDirsAt(int folder, const std::string& prefix) noexcept {
  try {
    const std::string head = UniqueSubdirHead(prefix);
    std::vector<std::string> names;
    ListFolder(folder, names);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) { return !IsUniqueSubdirName(n, head); }),
                names.end());
    // A write test's folder stays empty; a transaction's holds its layout.
    const bool writeTest = prefix == kWriteTestPrefix;
    for (const std::string& name : names) {
      struct stat seen, held, os;
      if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool oldSeen = ::time(nullptr) - seen.st_mtime >= kStaleStagingSeconds;
      if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) {
        if (oldSeen) {
          ReportLeftInPlace(folder, name, seen,
                            S_ISDIR(seen.st_mode) ? "belongs to another user (UID " + std::to_string(seen.st_uid) + ")"
                                                  : std::string("is not a folder"));
        }
        continue;
      }
      const int fd = LockDirectory(folder, name, false);  // fails while its transaction lives
      if (fd < 0) continue;
      const bool complete = ::fstatat(fd, kStagingSubdirs[3], &os, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(os.st_mode);
      if (::fstat(fd, &held) == 0 && SameFile(held, seen) &&
          (complete || ::time(nullptr) - held.st_mtime >= kStaleStagingSeconds)) {
        RemoveLeftover(folder, name, fd, writeTest);
      }
      ::close(fd);
    }
  } catch (...) {
  }
}

std::string ResolveRewriteTarget(const std::string& path) {
  struct stat st;
  // No link (or a new file): nothing to resolve.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) RaiseFileError(errno, path);
  std::string target = real;
  ::free(real);
  return target;
}

void RefuseOtherHardLinks(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) return;
  // The backup link of a transaction killed in the middle is one it may have.
  std::string dir = DirOfPathA(file);
  if (dir.empty()) dir = ".";
  RemoveStaleStagingDirs(dir, kConfigStagingPrefix);
  RemoveStaleStagingDirs(dir, kRewriteStagingPrefix);
  if (::stat(file.c_str(), &st) == 0 && st.st_nlink > 1) {
    throw EFileException("File \"" + file + "\" has " + std::to_string(st.st_nlink) +
                         " hard links: replacing it would leave the other names with the old content");
  }
}

std::string RewriteTargetOrRaise(const std::string& path) {
  std::string target = ResolveRewriteTarget(path);
  RefuseOtherHardLinks(target);
  return target;
}

std::string AsideFileName(const std::string& targetPath, const std::string& uniqueName) {
  size_t pos = targetPath.rfind('/');
  std::string dir = pos == std::string::npos ? std::string() : targetPath.substr(0, pos + 1);
  std::string file = FileOfPathA(targetPath);
  return dir + uniqueName + "." + file;
}

TFolderRewrite::TFolderRewrite(int folder, std::string entry, std::string shown, const std::string& prefix)
    : folder_(folder), entry_(std::move(entry)), shown_(std::move(shown)) {
  if (entry_.empty() || entry_ == "." || entry_ == ".." || entry_.find('/') != std::string::npos)
    RaiseRelativePath(entry_);
  int32_t counter = 0;
  std::string failedPath;
  const int e = CreateUniqueSubdir(unique_, shown_, prefix, counter, failedPath, folder_);
  if (e == -1) throw Exception("Unable create temporary subdirectory at directory \"" + shown_ + "\"");
  RaiseCreateDirError(e, failedPath);
  const std::string staging = IncludeSlashA(shown_) + unique_;
  // Only the directory just made is used: empty, this account's, private,
  // and still at its name. What another account that may write the folder
  // put at that name meanwhile is left as it is, untouched.
  const int dir = OpenMadeFolder(folder_, unique_, made_[0]);
  if (dir < 0) RaiseStagingReplaced(staging);
  staging_ = dir;
  try {
    // Locked before it is filled: complete and unlocked means its owner
    // died. Only this account (or root) can open it to hold a lock.
    int rc;
    do {
      rc = ::flock(staging_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) RaiseFileOpenError(errno, staging);
    for (size_t i = 0; i < std::size(kStagingSubdirs); ++i) {
      const char* sub = kStagingSubdirs[i];
      if (::mkdirat(staging_, sub, kStagingMode) != 0) RaiseCreateDirError(errno, staging + "/" + sub);
      if (::fstatat(staging_, sub, &made_[i + 1], AT_SYMLINK_NOFOLLOW) != 0) RaiseFileError(errno, staging + "/" + sub);
      subsMade_ = i + 1;
    }
    master_ = ::openat(staging_, kStagingSubdirs[0], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (master_ < 0) RaiseFileOpenError(errno, staging + "/M");
    file_ = ::openat(master_, entry_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file_ < 0) RaiseFileCreateError(errno, StagedName());
    if (::fstat(file_, &fileMade_) != 0) RaiseFileError(errno, StagedName());
    fileStanding_ = true;
  } catch (...) {
    Discard();
    throw;
  }
}

TFolderRewrite::~TFolderRewrite() { Discard(); }

std::string TFolderRewrite::StagedName() const { return IncludeSlashA(shown_) + unique_ + "/M/" + entry_; }

void TFolderRewrite::Discard() noexcept {
  // Only what this rewrite made, each by its name in the directory that
  // holds it and only while that name still leads to it; a directory only
  // when it is empty.
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  if (fileStanding_ && master_ >= 0) {
    struct stat named;
    if (::fstatat(master_, entry_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, fileMade_))
      ::unlinkat(master_, entry_.c_str(), 0);
  }
  fileStanding_ = false;
  if (master_ >= 0) ::close(std::exchange(master_, -1));
  if (staging_ >= 0) {
    for (size_t i = subsMade_; i > 0; --i) RemoveMadeFolder(staging_, kStagingSubdirs[i - 1], made_[i]);
    subsMade_ = 0;
    RemoveMadeFolder(folder_, unique_, made_[0]);
    ::close(std::exchange(staging_, -1));
  }
}

bool TFolderRewrite::Commit(int source) {
  const std::string staged = StagedName();
  if (file_ < 0) throw Exception("Unable put \"" + staged + "\" in place twice");
  struct stat st;
  const std::string target = IncludeSlashA(shown_) + entry_;
  if (::fstat(source, &st) != 0) RaiseFileError(errno, target);
  // Exactly the file's owner, group, mode and access ACL, whatever the
  // folder gave the new file (a setgid folder's group, a default ACL's
  // entries, the umask): else another account may read what it could not.
  struct stat folder;
  const bool ownFolder = ::fstat(folder_, &folder) == 0 && folder.st_uid == ::geteuid() && folder.st_uid != 0;
  GiveOwnerAndMode(file_, st, staged, target, true, ownFolder);
  CopyAccessAcl(source, file_, staged);
  if (::fsync(file_) != 0) RaiseFileWriteError(errno, staged);
  // Only the file read is replaced: whatever else is at the entry now (put
  // there by another account that may write the folder) stays unread and
  // unchanged, and the edit is refused.
  struct stat now;
  if (::fstatat(folder_, entry_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st)) return false;
  // One step: the entry never goes missing, and a rename never follows a link.
  if (::renameat(master_, entry_.c_str(), folder_, entry_.c_str()) != 0) RaiseRenameError(errno, staged, target);
  fileStanding_ = false;
  ::close(std::exchange(file_, -1));
  // The rename is durable once the folder is on the storage too; the file is
  // in place either way, so a failure here is not reported.
  const int dir = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  Discard();
  return true;
}

std::string ShownFolder(int folder, const std::string& fallback) {
  std::string path(PATH_MAX + 1, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t n = ::readlink(self.c_str(), path.data(), path.size());
  if (n > 0 && path[0] == '/' && static_cast<size_t>(n) < path.size()) {
    path.resize(static_cast<size_t>(n));
  } else {
    path = fallback.empty() ? std::string(".") : fallback;
  }
  return path.back() == '/' ? path : path + "/";
}
