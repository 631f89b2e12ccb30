/*
 * Copies, moves, lists and deletes files and directory trees, and makes up names for new files.
 * File copies go through CopyFileStage, which opens and checks both ends, lets CopyFdDataStage
 * move the bytes and records the stage reached, so that RaiseCopyStage can pick the matching error
 * and file name. Tree copies alternate between CopyDirInto and CopyEntries, sharing one buffer and
 * one TCopyRoot, and stop at the first error with the entries already copied left in place. Moves
 * try a rename first and copy only when that fails. Functions named Try return an error number,
 * but a bad buffer is still raised.
 */
#include "base/copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>

#include "base/crc.h"
#include "base/datetime.h"
#include "base/fileops.h"

namespace {

// Returned when write accepts fewer bytes than it was given: that is no error to the system, so
// errno holds nothing usable.
constexpr int kShortWrite = 5;

// The stage is set before or at the failing step, because an error number alone does not tell
// whether the source or the target caused it.
enum class TCopyStage { None, OpenSource, CreateTarget, Read, Write };

void CheckBuffer(const uint8_t* buffer, int bufferSize) {
  // The size is tested first, so a null buffer of size 0 is reported as a wrong size.
  if (bufferSize < 1) RaiseInvalidBufferSize();
  if (buffer == nullptr) RaiseInvalidBufferAddress();
}

// The descriptor copy; stage tells a failed read from a failed write.
int CopyFdDataStage(int source, int target, int64_t count, uint8_t* buffer, int bufferSize, TCopyStage& stage) {
  CheckBuffer(buffer, bufferSize);
  stage = TCopyStage::None;
  while (count > 0) {
    // The comparison is done in 64 bits, and the narrowing happens only once the value is known to
    // fit. With count 300 and a buffer of 128 the reads ask for 128, 128 and 44 bytes. A count of
    // 0 or less copies nothing and succeeds.
    size_t want = count < bufferSize ? static_cast<size_t>(count) : static_cast<size_t>(bufferSize);
    ssize_t got = ::read(source, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      stage = TCopyStage::Read;
      return errno;
    }
    // The end of the source is success even if count was not reached, which lets a caller pass a
    // very large count to copy everything.
    if (got == 0) return 0;
    ssize_t put;
    do {
      put = ::write(target, buffer, static_cast<size_t>(got));
    } while (put < 0 && errno == EINTR);
    if (put < 0) {
      stage = TCopyStage::Write;
      return errno;
    }
    // A partial write is not resumed; it ends the copy as a write error. Below this point put
    // equals got, so count falls by what was both read and written.
    if (put < got) {
      stage = TCopyStage::Write;
      return kShortWrite;
    }
    count -= put;
  }
  return 0;
}

// One file copy. touched tells whether the target was created or truncated.
// forMove: the target gets exactly the source's mode, as a rename would keep it.
// lockSource: the source is read under its exclusive lock, taken without waiting.
int CopyFileStage(const std::string& source, const std::string& target, uint8_t* buffer, int bufferSize,
                  bool forMove, bool lockSource, TCopyStage& stage, bool& touched) {
  // Checked before anything is opened, because a raise after the open would leave the descriptor
  // behind.
  CheckBuffer(buffer, bufferSize);
  // This stage also covers the type, lock and same-file checks below, so their errors are reported
  // against the source.
  stage = TCopyStage::OpenSource;
  touched = false;
  // O_NONBLOCK keeps a pipe without writer from blocking the open; only a
  // regular file is copied, as a FIFO's reads would wait on its writer.
  int src = OpenCloexecNoIntr(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (src < 0) return errno;
  int e = 0;
  struct stat sst;
  if (::fstat(src, &sst) != 0) {
    e = errno;
  } else if (!S_ISREG(sst.st_mode)) {
    e = S_ISDIR(sst.st_mode) ? EISDIR : EINVAL;
  } else if (int fl = ::fcntl(src, F_GETFL); fl < 0 || ::fcntl(src, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    e = errno;
  } else if (lockSource && ::flock(src, LOCK_EX | LOCK_NB) != 0) {
    // The lock belongs to the open description of src, so closing src on each way out also
    // releases it.
    e = errno;  // locked by another process
  }
  if (e == 0) {
    // Device and inode are compared rather than names, so a hard link or a symbolic link to the
    // source is recognised too. This has to come before the target is opened, since O_TRUNC
    // empties it at once.
    struct stat tst;
    // Truncating the source itself would destroy it.
    if (::stat(target.c_str(), &tst) == 0 && tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino) e = EINVAL;
  }
  if (e != 0) {
    ::close(src);
    return e;
  }

  stage = TCopyStage::CreateTarget;
  // A plain copy drops the execute and special bits: a source of 0755 asks for 0644. A move asks
  // for all the bits. In both cases the process umask can take more away, and the mode counts only
  // if the file is newly created.
  mode_t createMode = forMove ? (sst.st_mode & 07777) : (sst.st_mode & 0666);
  int dst = OpenCloexecNoIntr(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOCTTY, createMode);
  if (dst < 0) {
    // A target that grants writing but not reading refuses the first open and can still accept
    // this one.
    dst = OpenCloexecNoIntr(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, createMode);
    if (dst >= 0 && ::flock(dst, LOCK_EX | LOCK_NB) != 0) {
      e = errno;
      ::close(dst);
      ::close(src);
      return e;
    }
  }
  if (dst < 0) {
    e = errno;
    ::close(src);
    return e;
  }
  touched = true;
  // Only a plain file is removed after a failure; a device such as /dev/null
  // given as target stays.
  struct stat dst_st;
  bool removable = ::fstat(dst, &dst_st) == 0 && S_ISREG(dst_st.st_mode);

  try {
    e = CopyFdDataStage(src, dst, kCopyWholeFile, buffer, bufferSize, stage);
  } catch (...) {
    ::close(dst);
    if (removable) ::unlink(target.c_str());
    ::close(src);
    throw;
  }
  // The umask may have reduced the mode at creation, and an existing target kept its old one, so a
  // move sets it here. With umask 027 a 0755 file is created as 0750 and becomes 0755 again.
  if (e == 0 && forMove && removable && ::fchmod(dst, sst.st_mode & 07777) != 0) {
    stage = TCopyStage::Write;
    e = errno;
  }
  // The copy must be on the storage before anyone relies on it (the source
  // may be deleted next).
  if (e == 0 && removable && ::fsync(dst) != 0 && errno != EINVAL) {
    stage = TCopyStage::Write;
    e = errno;
  }
  // The close comes first in the condition so that it runs whatever e holds. Some file systems
  // report a delayed write error only here; an earlier error is kept in preference to this one.
  if (::close(dst) != 0 && e == 0 && errno != EINTR) {
    stage = TCopyStage::Write;
    e = errno;
  }
  if (e != 0 && removable) ::unlink(target.c_str());  // no partial copy stays
  ::close(src);
  if (e == 0) stage = TCopyStage::None;
  return e;
}

void RaiseCopyStage(int e, TCopyStage stage, const std::string& source, const std::string& target) {
  switch (stage) {
    case TCopyStage::OpenSource:
      RaiseFileOpenError(e, source);
      break;
    case TCopyStage::CreateTarget:
      RaiseFileCreateError(e, target);
      break;
    case TCopyStage::Read:
      RaiseFileReadError(e, source);
      break;
    default:
      RaiseFileWriteError(e, target);
      break;
  }
}

std::string JoinPath(const std::string& dir, const std::string& name) { return IncludeSlashA(dir) + name; }

// Reads every name of a directory except "." and "..": 0 or errno.
int ListNames(DIR* d, std::vector<std::string>& names) {
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call. After a failure names still holds the entries read so far.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) return errno;
    if (!IsDotOrDotDot(ent->d_name)) names.emplace_back(ent->d_name);
  }
}

// The directory a tree copy started to fill: never copied into itself when
// it lies inside the source.
struct TCopyRoot {
  dev_t dev = 0;
  ino_t ino = 0;
  bool set = false;
};

// Declared ahead because CopyDirInto and CopyEntries call each other, once per directory level.
int CopyEntries(const std::string& source, const std::string& target, std::vector<uint8_t>& buffer,
                int bufferSize, TCopyRoot& root);

int CopyDirInto(const std::string& source, const std::string& target, std::vector<uint8_t>& buffer,
                int bufferSize, TCopyRoot& root) {
  // The source directory itself is recreated inside target: copying /a/b to /c fills /c/b.
  // Trailing slashes go first so that the last name can be taken. The root has no name, so its
  // entries land directly in target.
  std::string src = ExcludeSlashesA(source);
  struct stat st;
  if (::stat(src.empty() ? "/" : src.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  std::string name = FileOfPathA(src);
  std::string dst = name.empty() ? target : JoinPath(target, name);
  struct stat dst_st;
  // A directory already there is kept and merged into, and a link to a directory counts as one.
  if (!name.empty() && (::stat(dst.c_str(), &dst_st) != 0 || !S_ISDIR(dst_st.st_mode))) {
    // A copied directory is never more open than its source.
    if (::mkdir(dst.c_str(), st.st_mode & 0777) != 0) return errno;
  }
  // Only the outermost call records the root, after the directory exists and before the source is
  // listed. Copying /a into /a/x creates /a/x/a; when the walk reaches that directory through
  // /a/x, CopyEntries skips it instead of descending without end.
  if (!root.set && ::stat(dst.c_str(), &dst_st) == 0) root = {dst_st.st_dev, dst_st.st_ino, true};
  return CopyEntries(name.empty() ? "/" : src, dst, buffer, bufferSize, root);
}

int CopyLink(const std::string& source, const std::string& target) {
  std::vector<char> text(PATH_MAX + 1);
  // readlink adds no terminating zero, so one byte of the buffer is held back for it. The text is
  // copied as it stands, so a relative link resolves from its new place.
  ssize_t n = ::readlink(source.c_str(), text.data(), text.size() - 1);
  if (n < 0) return errno;
  text[static_cast<size_t>(n)] = 0;
  if (::symlink(text.data(), target.c_str()) == 0) return 0;
  if (errno != EEXIST) return errno;
  struct stat st;
  // An existing file or link of that name is replaced, but a real directory is not, and EEXIST is
  // returned.
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EEXIST;
  if (::unlink(target.c_str()) != 0) return errno;
  return ::symlink(text.data(), target.c_str()) == 0 ? 0 : errno;
}

int CopyEntries(const std::string& source, const std::string& target, std::vector<uint8_t>& buffer,
                int bufferSize, TCopyRoot& root) {
  // The names are collected and the directory closed before any copying, so deep trees do not hold
  // one open stream per level and entries created meanwhile do not join the loop.
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(source.c_str());
    if (d == nullptr) return errno;  // unreadable is an error, not an empty directory
    int e = ListNames(d, names);
    ::closedir(d);
    if (e != 0) return e;
  }
  for (const std::string& n : names) {
    std::string from = JoinPath(source, n);
    std::string to = JoinPath(target, n);
    struct stat lst;
    if (::lstat(from.c_str(), &lst) != 0) return errno;
    // lst describes the entry itself and st what it leads to. A link whose target is missing has
    // no st, and its error ends the copy.
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode) && ::stat(from.c_str(), &st) != 0) return errno;
    int e;
    if (S_ISDIR(st.st_mode)) {
      if (!S_ISLNK(lst.st_mode) && root.set && st.st_dev == root.dev && st.st_ino == root.ino) continue;
      // A link to a directory is recreated as a link, which also avoids following link cycles,
      // while a link to a file is copied as that file's content. CopyDirInto gets target rather
      // than to, because it appends the name itself.
      e = S_ISLNK(lst.st_mode) ? CopyLink(from, to) : CopyDirInto(from, target, buffer, bufferSize, root);
    } else {
      // The shared buffer gets its size at the first file, so a tree of directories and links
      // needs none, and a wrong bufferSize is raised only once a file turns up.
      if (buffer.size() != static_cast<size_t>(bufferSize > 0 ? bufferSize : 0)) {
        if (bufferSize < 1) RaiseInvalidBufferSize();
        buffer.resize(static_cast<size_t>(bufferSize));
      }
      e = TryCopyFile(from, to, buffer.data(), bufferSize);
    }
    if (e != 0) return e;
  }
  return 0;
}

// Deletes the entries of the open directory dirFd, links as links.
int RemoveEntriesAt(int dirFd) {
  std::vector<std::string> names;
  {
    // fdopendir takes over its descriptor and closedir closes it. A duplicate is given away
    // because dirFd is still needed for the calls below and belongs to the caller.
    int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return errno;
    DIR* d = ::fdopendir(dupFd);
    if (d == nullptr) {
      int e = errno;
      ::close(dupFd);
      return e;
    }
    int e = ListNames(d, names);
    ::closedir(d);
    if (e != 0) return e;
  }
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished since the listing is already in the wanted state, so it is no
      // error.
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode)) {
      // Opening relative to dirFd with O_NOFOLLOW makes the open fail if the entry became a link
      // after the check above, so the recursion stays inside the tree. One descriptor stays open
      // per level.
      int child = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return errno;
      int e = RemoveEntriesAt(child);
      ::close(child);
      if (e != 0) return e;
      if (::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    } else if (::unlinkat(dirFd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

int DeleteEntriesOf(const std::string& dir) {
  struct stat st;
  // lstat does not follow links, so a link to a directory is refused with 3, just like an empty
  // name, a missing path or a plain file.
  if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 3;
  int fd = OpenCloexecNoIntr(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) return errno;
  int e = RemoveEntriesAt(fd);
  ::close(fd);
  return e;
}

}  // namespace

int CopyFdData(int source, int target, int64_t count, uint8_t* buffer, int bufferSize) {
  TCopyStage stage;
  return CopyFdDataStage(source, target, count, buffer, bufferSize, stage);
}

void CopyFdDataOrRaise(int source, int target, int64_t count, uint8_t* buffer, int bufferSize,
                       const std::string& sourceName, const std::string& targetName) {
  TCopyStage stage;
  int e = CopyFdDataStage(source, target, count, buffer, bufferSize, stage);
  if (e != 0) RaiseCopyStage(e, stage, sourceName, targetName);
}

int TryCopyFile(const std::string& source, const std::string& target, uint8_t* buffer, int bufferSize) {
  TCopyStage stage;
  bool touched;
  // The two flags ask for the plain-copy mode bits and the source lock, so a source locked by
  // another process returns an error at once instead of waiting.
  return CopyFileStage(source, target, buffer, bufferSize, false, true, stage, touched);
}

namespace {

void CopyFileOrRaiseLocking(const std::string& source, const std::string& target, uint8_t* buffer, int bufferSize,
                            bool lockSource) {
  TCopyStage stage;
  bool touched;
  int e = CopyFileStage(source, target, buffer, bufferSize, false, lockSource, stage, touched);
  if (e != 0) RaiseCopyStage(e, stage, source, target);
}

}  // namespace

void CopyFileOrRaise(const std::string& source, const std::string& target, uint8_t* buffer, int bufferSize) {
  CopyFileOrRaiseLocking(source, target, buffer, bufferSize, true);
}

void CopyFile128K(const std::string& source, const std::string& target) {
  std::vector<uint8_t> buffer(kCopyFileBufferSize);
  CopyFileOrRaiseLocking(source, target, buffer.data(), kCopyFileBufferSize, true);
}

void CopyFile128KUnlocked(const std::string& source, const std::string& target) {
  std::vector<uint8_t> buffer(kCopyFileBufferSize);
  CopyFileOrRaiseLocking(source, target, buffer.data(), kCopyFileBufferSize, false);
}

int TryMoveFile(const std::string& source, const std::string& target) {
  int e = TryRenameFile(source, target);
  if (e == 0) return 0;
  // The non-throwing form turns a lack of memory into an error number, as callers of a Try
  // function expect.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kMoveBufferSize]);
  if (!buffer) return ENOMEM;
  TCopyStage stage;
  bool touched;
  // A failed copy removes the target itself, and only when it had created or
  // truncated it: a target that the copy never reached is left alone.
  e = CopyFileStage(source, target, buffer.get(), kMoveBufferSize, true, true, stage, touched);
  // The source goes only after a copy that returned 0, which for a regular target includes its
  // fsync, so a failed move leaves the source in place.
  if (e == 0) ::unlink(source.c_str());
  return e;
}

void MoveFileOrRaise(const std::string& source, const std::string& target) {
  RaiseMoveError(TryMoveFile(source, target), source, target);
}

int TryCopyPath(const std::string& source, const std::string& target, std::vector<uint8_t>& buffer,
                int bufferSize) {
  TCopyRoot root;
  return CopyDirInto(source, target, buffer, bufferSize, root);
}

int CopyPath(const std::string& source, const std::string& target) {
  std::vector<uint8_t> buffer;
  return TryCopyPath(source, target, buffer, kMoveBufferSize);
}

int TryRemoveDirTree(const std::string& dir) {
  std::string d = ExcludeSlashesA(dir);
  // A path with nothing left once its slashes are stripped is refused, which keeps the root from
  // being emptied.
  if (d.empty()) return 3;
  int e = DeleteEntriesOf(d);
  // After an error the directory may be partly emptied; rmdir is tried only when every entry is
  // gone.
  if (e != 0) return e;
  return ::rmdir(d.c_str()) == 0 ? 0 : errno;
}

int DeleteDirEntries(const std::string& dir) { return DeleteEntriesOf(ExcludeSlashesA(dir)); }

bool MatchesMask(std::string_view name, std::string_view mask) noexcept {
  // Greedy match with one backtrack point: the last "*" seen.
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      // The star first stands for nothing, and its place and the current name position are kept
      // for later retries.
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. For
      // "abcbd" and "a*bd" the "b" at position 1 fits but "c" does not fit "d"; the star grows to
      // "bc" and "bd" then matches.
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// Matching paths are appended to list in directory order, without sorting. A directory that cannot
// be opened adds nothing, and a read error part way still lets the names found so far through. The
// mask is applied to the bare name, not the path.
void ForEachFile(const std::string& dir, const std::string& mask, uint32_t attrSet,
                 std::vector<std::string>& list) {
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    ListNames(d, names);
    ::closedir(d);
  }
  for (const std::string& n : names) {
    if (n[0] == '.' && (attrSet & kFileAttrHidden) == 0) continue;
    std::string path = JoinPath(dir, n);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // dangling link
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) && (attrSet & kFileAttrSystem) == 0) continue;
    if (MatchesMask(n, mask)) list.push_back(std::move(path));
  }
}

std::string MakeUniqueNameAt(double dayTime, int32_t a, int32_t b, std::string_view s1, std::string_view s2) {
  // The time's 8 bytes and the numbers little-endian, whatever the host order.
  uint64_t bits;
  std::memcpy(&bits, &dayTime, sizeof bits);
  uint8_t t[8];
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(bits >> (8 * i));
  auto le32 = [](int32_t v, uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  uint8_t ab[4];
  le32(a, ab);
  // Two checksums over the same time start from different values, one continuing with a and s1,
  // the other with b and s2. They become the low and high half of one number, so equal arguments
  // give an equal name.
  uint32_t lo = Crc32Update(0, t, 8);
  lo = Crc32Update(lo, ab, 4);
  lo = Crc32OfStr(lo, s1);
  le32(b, ab);
  uint32_t hi = Crc32Update(0xFFFFFFFFu, t, 8);
  hi = Crc32Update(hi, ab, 4);
  hi = Crc32OfStr(hi, s2);
  uint64_t number = (static_cast<uint64_t>(hi) << 32) | lo;
  if (number & (uint64_t{1} << 63)) number &= ~(uint64_t{1} << 63);  // clear bit 31 of hi
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name;
  name.reserve(kUniqueNameLength);
  for (int i = 0; i < kUniqueNameLength; ++i) {
    // Digits are taken lowest first, and a number that runs out pads the end with zeros: 40 gives
    // "4", then "1", then "0" to the full length.
    name.push_back(kDigits[number % 36]);
    number /= 36;
  }
  return name;
}

std::string MakeUniqueName(int32_t a, int32_t b, std::string_view s1, std::string_view s2) {
  return MakeUniqueNameAt(DateTimeNow(), a, b, s1, s2);
}

int FindFreeFileName(const std::string& dir, const std::string& infix, std::string& name) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The process id is mixed in so that processes starting at the same instant draw different
  // numbers.
  std::mt19937 rng(static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) ^
                   (static_cast<uint32_t>(::getpid()) << 16));
  std::uniform_int_distribution<int32_t> dist(0, 2147483645);
  // At most 127 names are tried. The counter goes into the name twice, so a repeated random number
  // still yields different input.
  for (int32_t i = 2; i <= 128; ++i) {
    int32_t r = dist(rng);
    std::string candidate =
        "." + infix + MakeUniqueName(r, i, dir, std::to_string(r) + std::to_string(i));
    struct stat st;
    // Only ENOENT counts as free; another error uses up the try. lstat makes a dangling link count
    // as taken. Nothing is created here, so the name is not reserved for the caller.
    if (::lstat(JoinPath(dir, candidate).c_str(), &st) != 0 && errno == ENOENT) {
      name = std::move(candidate);
      return 0;
    }
  }
  // name keeps its old value when no free one was found.
  return -1;
}
