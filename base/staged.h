#pragma once
// The staged file mover: replaces files through a small transaction so that
// a crash, a full disk or an error never leaves a target missing or half
// written. New content is written into a private staging directory (0700),
// the staging directory is brought next to the target, each old file is kept
// as a backup (a hard link, or a copy) and the new one, with the old one's
// mode (and, when root replaces another user's file, its owner), is renamed
// over the target in one step; commit deletes the backups, any failure
// before restores them. TFileRewriteProtector wraps one such transaction for one file.
// A context belongs to one thread; calls block only on the file system.
// Errors are Exception with the texts below, or the EFileException of
// base/fileops.h for file operations.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kFileMoverTag = 0x88AA5566;
constexpr uint32_t kFileMoverSyncTag = 0x668855AA;

struct TFileMoverData;
struct TFileMoverSync;

// The mode a new master file gets.
enum class TStagedMode : uint8_t {
  KeepOld,             // the old file's mode (a link's file gives it); a new file's from the umask
  KeepOldElsePrivate,  // the old file's mode; 0600 when there was no old file
  Private,             // always 0600, whatever the old file's mode
};

struct TFileMoverFileRec {
  std::string Name;  // relative to the target directory
};

struct TFileMoverObjectRec {
  std::string TargetPath;
  std::string BackupPath;  // empty when there was no old file
  TFileMoverSync* Synchro = nullptr;
};

// One target directory with its master file.
struct TFileMoverSync {
  TFileMoverSync() = default;
  TFileMoverSync(const TFileMoverSync&) = delete;
  TFileMoverSync& operator=(const TFileMoverSync&) = delete;
  ~TFileMoverSync();

  uint32_t Tag = kFileMoverSyncTag;
  TFileMoverData* Mover = nullptr;
  std::vector<TFileMoverFileRec> MasterFiles;  // at most one
  TStagedMode MasterMode = TStagedMode::KeepOld;
  std::string UniqueName;                      // the staging directory's name
  std::string TargetDir;
  std::vector<TFileMoverObjectRec> OldMasters;  // in the order they were replaced
  // The staging directory held open with an exclusive flock while the
  // transaction lives: a staging directory nobody holds belongs to a dead one.
  int LockFd = -1;
  struct stat Made = {};  // the staging directory as it was made
  // The file the master's mode, owner and access ACL come from, open (the
  // caller's), or -1 for what is at the target's name.
  int MasterSourceFd = -1;
};

// The transaction. State: 0 open, 1 copied up, 2 moved up, 3 rolled back,
// 4 committed.
struct TFileMoverData {
  uint32_t Tag = kFileMoverTag;
  std::vector<std::unique_ptr<TFileMoverSync>> Synchros;  // in the order added
  std::string Prefix;
  int32_t Counter = 0;
  std::string TempDir;
  uint8_t State = 0;
};

// The staging prefixes of this program: the configuration editing and the
// rewrite protector.
inline constexpr const char* kConfigStagingPrefix = "ZOL";
inline constexpr const char* kRewriteStagingPrefix = "tmp";
// The prefix of the write test's folders, which stay empty.
inline constexpr const char* kWriteTestPrefix = "CCD";

// Checks tempDir (trimmed; not empty; no "." or ".." segment) and returns a
// new context in state 0. Throws Exception.
TFileMoverData* FileMoverCreate(const std::string& prefix, const std::string& tempDir);
// Adds a set for targetDir and creates its staging directory with the
// sub-directories M, S, OM and OS (all 0700), locked for the transaction's
// life. Staging directories of dead transactions of the same prefix are
// removed first, in the temporary and in the target directory. State 0 only.
TFileMoverSync* FileMoverAddSynchro(TFileMoverData* mover, const std::string& targetDir);
// Sets the set's master file and returns the staging path at which the
// caller writes the complete new content; mode tells the new file's mode.
std::string FileMoverAddMasterFile(TFileMoverSync* synchro, const std::string& name,
                                   TStagedMode mode = TStagedMode::KeepOld);
// The new master file takes its mode, owner and access ACL from the file
// open at fd, never from what is at the target's name. The caller keeps fd
// open until the transaction ends. State 0 only.
void FileMoverSetMasterSource(TFileMoverSync* synchro, int fd);
// Brings every staging directory next to its target (state 0 -> 1); rolls
// back and rethrows on failure.
void FileMoverCopyUp(TFileMoverData* mover);
// Puts the new files in place, keeping backups of the old (1 -> 2); rolls
// back and rethrows on failure.
void FileMoverMoveUp(TFileMoverData* mover);
// Deletes the backups and the staging trees (2 -> 4; nothing in state 4).
void FileMoverCommit(TFileMoverData* mover);
// Undoes what was done and removes the staging trees (-> 3; nothing in 3).
void FileMoverRollback(TFileMoverData* mover);
// CopyUp, MoveUp, Commit.
void FileMoverApply(TFileMoverData* mover);
// Rolls back unless committed or rolled back (errors ignored), frees the
// context and sets the variable to null. Never throws.
void FileMoverFree(TFileMoverData*& mover) noexcept;

// Owns one context from FileMoverCreate to FileMoverFree.
class TFileMoverGuard {
 public:
  explicit TFileMoverGuard(TFileMoverData* mover) noexcept : mover_(mover) {}
  TFileMoverGuard(const TFileMoverGuard&) = delete;
  TFileMoverGuard& operator=(const TFileMoverGuard&) = delete;
  ~TFileMoverGuard() { FileMoverFree(mover_); }
  TFileMoverData* get() const noexcept { return mover_; }

 private:
  TFileMoverData* mover_;
};

// One rewrite of one file: write the complete new file at StagedFileName,
// then Commit(). Destroying it without a successful Commit leaves the old
// file and no staging directory.
class TFileRewriteProtector {
 public:
  // fileName is expanded to a full path; staging happens under tempDir.
  TFileRewriteProtector(const std::string& fileName, const std::string& tempDir,
                        TStagedMode mode = TStagedMode::KeepOld);
  TFileRewriteProtector(const TFileRewriteProtector&) = delete;
  TFileRewriteProtector& operator=(const TFileRewriteProtector&) = delete;
  ~TFileRewriteProtector();

  void Commit();

  std::string StagedFileName;
  TFileMoverData* Mover = nullptr;
  TFileMoverSync* Synchro = nullptr;
};

// Creates parentDir/name (mode 0700) with name "." + prefix + "$" + a unique
// name (".TMP$" + unique for an empty prefix; never beginning with ".."),
// trying up to 128 names; counter is incremented per try. Stale directories
// of that naming are removed first (RemoveStaleStagingDirs). Throws the
// create-directory error, or Exception after 128 existing names.
void CreateUniqueSubdirOrRaise(std::string& name, const std::string& parentDir, const std::string& prefix,
                               int32_t& counter);
// The same: 0, the errno of a failed creation, or 16 after 128 tries.
int TryCreateUniqueSubdir(std::string& name, const std::string& parentDir, const std::string& prefix,
                          int32_t& counter) noexcept;
// Removes the directories in parentDir named as CreateUniqueSubdirOrRaise
// names them for prefix that a killed process of this account left: real
// private directories (never links) of this account that no transaction
// holds locked, that are either complete (a mover's staging directory,
// locked before it was filled) or older than a minute (anything younger may
// still be in the making), and that hold only what this program puts there:
// nothing for the write test (kWriteTestPrefix), a staging directory's
// layout otherwise (its subdirectories, with regular files of this account
// with one link, or a backup link of the file still beside it). Anything
// else at such a name stays whole and is named once on standard error.
// Failures are ignored.
void RemoveStaleStagingDirs(const std::string& parentDir, const std::string& prefix) noexcept;
// The same in the folder open at folder (any descriptor of it, O_PATH will
// do): each directory is looked at, emptied and removed through what was
// opened there, never through a link.
void RemoveStaleStagingDirsAt(int folder, const std::string& prefix) noexcept;

// One rewrite of one file that works only within the folder open at a
// descriptor, for a file whose folder may be reached otherwise by its name
// the next time (another account that may rename entries on the way): one
// entry of that folder is looked up at a time, never through a link. The
// staging directory (named and laid out as the mover's, so that the
// leftovers of either are cleaned by both) is made in that folder and held
// open, the caller writes the new content at Fd(), and Commit renames it
// over the entry within the folder while the entry is still the file the
// caller read. Destroying it without a successful Commit leaves the entry
// and no staging directory. One thread; blocks on the file system only.
class TFolderRewrite {
 public:
  // Stages a new file for entry (a name in folder, which the caller keeps
  // open until this ends); shown names the folder in errors. Throws the file
  // error of making the staging directory or the staged file, or
  // EFileException "... was moved or replaced by another process as it was
  // made: refused" when what is at the new staging directory's name right
  // after it was made is not it (empty, this account's, mode 0700), which
  // is then left untouched.
  TFolderRewrite(int folder, std::string entry, std::string shown, const std::string& prefix);
  ~TFolderRewrite();
  TFolderRewrite(const TFolderRewrite&) = delete;
  TFolderRewrite& operator=(const TFolderRewrite&) = delete;

  // The staged file, open for reading and writing.
  int Fd() const noexcept { return file_; }
  // Its name, for errors.
  std::string StagedName() const;
  // Gives the staged file exactly the owner, group, mode and access ACL of
  // the file open at source, through its descriptor, and renames it over
  // the entry: false, with nothing replaced, when the entry is no longer
  // that file (same device and inode, not followed). Throws the file error
  // of a step that fails, or EFileException naming the file and its group
  // (or owner) when this account may not give the new file that group (or
  // owner); nothing is replaced then.
  bool Commit(int source);

 private:
  void Discard() noexcept;

  int folder_;
  std::string entry_, shown_, unique_;
  int staging_ = -1;  // the staging directory, locked while it lives
  int master_ = -1;   // its "M" subdirectory, where the new file is made
  int file_ = -1;
  // What this rewrite made, as made: the staging directory, then its
  // subdirectories (the first subsMade_ of them), and the staged file while
  // it stands at its name in "M".
  struct stat made_[5] = {};
  size_t subsMade_ = 0;
  struct stat fileMade_ = {};
  bool fileStanding_ = false;
};

// The file a rewrite of path must replace so that the name keeps working:
// path itself, or, when path is a symbolic link, the file it leads to (the
// new content is staged beside that file and renamed over it, and the link
// stays). A link that leads nowhere raises the file error of its resolution.
std::string ResolveRewriteTarget(const std::string& path);
// Refuses with EFileException a regular file with other hard links, once the
// backup links of killed transactions beside it are removed: a rename would
// leave those names with the old content. A rewrite in progress keeps a
// backup link of its own until it is done, so whoever can rewrite the file
// concurrently must check under the file's edit lock.
void RefuseOtherHardLinks(const std::string& file);
// ResolveRewriteTarget, then RefuseOtherHardLinks of the file it gives.
std::string RewriteTargetOrRaise(const std::string& path);

// The folder open at folder as errors name it, with a trailing "/": its
// path as the system knows it, or fallback where that cannot be told.
std::string ShownFolder(int folder, const std::string& fallback);

// The target's directory + uniqueName + "." + the target's file name.
std::string AsideFileName(const std::string& targetPath, const std::string& uniqueName);
