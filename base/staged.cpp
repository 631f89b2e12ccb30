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

#include <random>
#include <utility>

#include "base/copy.h"
#include "base/error.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/paths.h"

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

// Removes what the directory open at dir holds, never through a link, down
// to depth levels (what is deeper, or cannot be removed, stays).
void RemoveContentsAt(int dir, int depth) noexcept {
  const int list = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return;
  std::vector<std::string> names;
  DIR* d = ::fdopendir(list);
  if (d == nullptr) {
    ::close(list);
    return;
  }
  try {
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  } catch (...) {
  }
  ::closedir(d);
  for (const std::string& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR || depth <= 0) continue;
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    RemoveContentsAt(sub, depth - 1);
    ::close(sub);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// How deep a staging tree is emptied: the mover's is two levels deep.
constexpr int kStagingTreeDepth = 8;

// Removes the directory name of the folder open at folder, which is open at
// dir: what it holds goes through dir, and the name only while it still
// leads to that directory. Failures are ignored.
void RemoveDirAt(int folder, const std::string& name, int dir) noexcept {
  RemoveContentsAt(dir, kStagingTreeDepth);
  struct stat held, named;
  if (::fstat(dir, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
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

// Staging and inner trees of every set, then their locks; failures are ignored.
void RemoveTrees(TFileMoverData* m) {
  for (auto& s : m->Synchros) {
    if (!s->UniqueName.empty()) {
      if (!s->TargetDir.empty()) TryRemoveDirTree(InnerDir(*s));
      TryRemoveDirTree(StagingDir(*s));
    }
    Unlock(*s);
  }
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
  // Locked before it is filled: complete and unlocked means its owner died.
  s->LockFd = LockDirectory(AT_FDCWD, ExcludeSlashesA(staging), true);
  try {
    for (const char* sub : kStagingSubdirs) CreateDirOrRaise(staging + sub, kStagingMode);
  } catch (...) {
    TryRemoveDirTree(staging);
    throw;
  }
  mover->Synchros.push_back(std::move(s));
  return mover->Synchros.back().get();
}

namespace {

// Gives the file at name (open at fd, or -1 to go by name) the extended
// access ACL of the file open at source, if it has one (its mode is already
// the source's). A file system without ACLs has none to give or keep.
void CopyAccessAcl(int source, const std::string& name, int fd = -1) {
  acl_t acl = ::acl_get_fd(source);
  if (acl == nullptr) {
    if (errno == ENOTSUP || errno == ENOSYS) return;
    RaiseFileError(errno, name);
  }
  const int extended = ::acl_equiv_mode(acl, nullptr);
  int rc = 0;
  if (extended == 1) rc = fd >= 0 ? ::acl_set_fd(fd, acl) : ::acl_set_file(name.c_str(), ACL_TYPE_ACCESS, acl);
  const int code = errno;
  ::acl_free(acl);
  if (rc != 0 && code != ENOTSUP) RaiseFileError(code, name);
}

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
        TryRemoveDirTree(inner);
        TryRemoveDirTree(staging);
        throw Exception("Unable copy directory \"" + staging + "\" into \"" + inner + "\": " + SysErrorTextA(e));
      }
      // The copy is the transaction's directory now: it holds the lock.
      int lock = LockDirectory(AT_FDCWD, inner, true);
      Unlock(*s);
      s->LockFd = lock;
      TryRemoveDirTree(staging);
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
        // the source file the caller gave) unless it must be private. When
        // root replaces another user's file, that user keeps it.
        int mode = s->MasterMode == TStagedMode::KeepOld ? -1 : 0600;
        bool keepOwner = false;
        const int source = s->MasterSourceFd;
        if (source >= 0 ? ::fstat(source, &st) == 0 : hadOld && ::stat(target.c_str(), &st) == 0) {
          if (s->MasterMode != TStagedMode::Private) mode = static_cast<int>(st.st_mode & 07777);
          keepOwner = ::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0);
        }
        TFileMoverObjectRec rec{target, std::string(), s.get()};
        if (hadOld) {
          std::string backup = inner + "OM/" + f.Name;
          ForceDirectoriesOrRaise(DirOfPathA(backup), kStagingMode);
          MakeBackup(target, backup, mode >= 0 ? static_cast<mode_t>(mode) : 0600);
          rec.BackupPath = backup;
        }
        s->OldMasters.push_back(rec);

        ForceDirectoriesOrRaise(DirOfPathA(target));
        // Owner first: chown clears the set-id bits that chmod then restores.
        if (keepOwner && ::lchown(fresh.c_str(), st.st_uid, st.st_gid) != 0) RaiseFileError(errno, fresh);
        if (mode >= 0 && ::chmod(fresh.c_str(), static_cast<mode_t>(mode)) != 0) RaiseFileError(errno, fresh);
        if (source >= 0 && s->MasterMode != TStagedMode::Private) CopyAccessAcl(source, fresh);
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
  for (auto& s : mover->Synchros) {
    for (const TFileMoverObjectRec& rec : s->OldMasters) {
      if (!rec.BackupPath.empty()) ::unlink(rec.BackupPath.c_str());
    }
  }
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
    const int list = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list < 0) return;
    if (DIR* d = ::fdopendir(list)) {
      while (struct dirent* e = ::readdir(d))
        if (IsUniqueSubdirName(e->d_name, head)) names.push_back(e->d_name);
      ::closedir(d);
    } else {
      ::close(list);
    }
    for (const std::string& name : names) {
      const int fd = LockDirectory(folder, name, false);  // fails while its transaction lives
      if (fd < 0) continue;
      struct stat held, os;
      const bool complete = ::fstatat(fd, kStagingSubdirs[3], &os, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(os.st_mode);
      const bool old = ::fstat(fd, &held) == 0 && ::time(nullptr) - held.st_mtime >= kStaleStagingSeconds;
      if (complete || old) RemoveDirAt(folder, name, fd);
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
  try {
    // Locked before it is filled: complete and unlocked means its owner died.
    // Only this process's own private directory is used: what another
    // account put at its name meanwhile is left alone.
    staging_ = LockDirectory(folder_, unique_, true);
    struct stat st;
    if (staging_ < 0 || ::fstat(staging_, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      if (staging_ >= 0) ::close(std::exchange(staging_, -1));
      throw EFileException("Staging directory \"" + staging +
                           "\" was moved or replaced by another process as it was made: refused");
    }
    for (const char* sub : kStagingSubdirs) {
      if (::mkdirat(staging_, sub, kStagingMode) != 0) RaiseCreateDirError(errno, staging + "/" + sub);
    }
    master_ = ::openat(staging_, kStagingSubdirs[0], O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (master_ < 0) RaiseFileOpenError(errno, staging + "/M");
    file_ = ::openat(master_, entry_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file_ < 0) RaiseFileCreateError(errno, StagedName());
  } catch (...) {
    Discard();
    throw;
  }
}

TFolderRewrite::~TFolderRewrite() { Discard(); }

std::string TFolderRewrite::StagedName() const { return IncludeSlashA(shown_) + unique_ + "/M/" + entry_; }

void TFolderRewrite::Discard() noexcept {
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  if (master_ >= 0) ::close(std::exchange(master_, -1));
  if (staging_ >= 0) {
    RemoveDirAt(folder_, unique_, staging_);
    ::close(std::exchange(staging_, -1));
  }
}

bool TFolderRewrite::Commit(int source) {
  const std::string staged = StagedName();
  if (file_ < 0) throw Exception("Unable put \"" + staged + "\" in place twice");
  struct stat st;
  if (::fstat(source, &st) != 0) RaiseFileError(errno, IncludeSlashA(shown_) + entry_);
  // Owner first: chown clears the set-id bits that chmod then restores.
  if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(file_, st.st_uid, st.st_gid) != 0)
    RaiseFileError(errno, staged);
  if (::fchmod(file_, st.st_mode & 07777) != 0) RaiseFileError(errno, staged);
  CopyAccessAcl(source, staged, file_);
  if (::fsync(file_) != 0) RaiseFileWriteError(errno, staged);
  // Only the file read is replaced: whatever else is at the entry now (put
  // there by another account that may write the folder) stays unread and
  // unchanged, and the edit is refused.
  struct stat now;
  if (::fstatat(folder_, entry_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return false;
  // One step: the entry never goes missing, and a rename never follows a link.
  if (::renameat(master_, entry_.c_str(), folder_, entry_.c_str()) != 0)
    RaiseRenameError(errno, staged, IncludeSlashA(shown_) + entry_);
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
