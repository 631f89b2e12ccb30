#pragma once
// File and directory operations with errno-carrying errors. Every operation
// has a Try form that returns 0 or an error code (errno; 2 for an empty name)
// and never throws, and where needed an OrRaise form that throws
// EFileException with the operation, the code, the file and the system text.
// File names are 8-bit text in the system charset, passed to the system whole.
// No shared state: a handle belongs to one thread at a time. Every descriptor
// opened here is close-on-exec. Calls block only on the file system.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <string_view>

#include "base/error.h"

class EFileException : public Exception {
 public:
  using Exception::Exception;
};

// A failure to open an existing file, told apart from other file errors.
class EFileExceptionOpenError : public EFileException {
 public:
  using EFileException::EFileException;
};

// Attribute word of a directory entry.
constexpr uint32_t kFileAttrReadOnly = 0x01;  // no write permission bit at all
constexpr uint32_t kFileAttrHidden = 0x02;    // name begins with "."
constexpr uint32_t kFileAttrSystem = 0x04;    // device, pipe or socket
constexpr uint32_t kFileAttrDirectory = 0x10;
constexpr uint32_t kFileAttrArchive = 0x20;   // plain file

// ---- error texts and raisers ----

// The system's standard text for an error number (strerror_r), 8-bit.
std::string SysErrorTextA(int code);
// The same as program text (through the system charset).
std::u16string SysErrorTextW(int code);

// Each raiser throws only when code is not 0; the names appear as given.
void RaiseFileWriteError(int code, const std::string& name);
void RaiseFileReadError(int code, const std::string& name);
void RaiseFileError(int code, const std::string& name);
void RaiseFileOpenError(int code, const std::string& name);  // EFileExceptionOpenError
void RaiseFileCreateError(int code, const std::string& name);
void RaiseFileSeekError(int code, const std::string& name);
void RaiseFileOpenOrCreateError(int code, const std::string& name);
void RaiseCreateDirError(int code, const std::string& name);
void RaiseFileDeleteError(int code, const std::string& name);
void RaiseFileGetAttrError(int code, const std::string& name);
void RaiseRenameError(int code, const std::string& oldName, const std::string& newName);
void RaiseMoveError(int code, const std::string& source, const std::string& target);
[[noreturn]] void RaiseInvalidBufferSize();
[[noreturn]] void RaiseInvalidBufferAddress();

// The formatted messages of the open, create, delete and open-or-create
// errors, for logging.
std::string FileOpenErrorText(int code, const std::string& name);
std::string FileCreateErrorText(int code, const std::string& name);
std::string FileDeleteErrorText(int code, const std::string& name);
std::string FileOpenOrCreateErrorText(int code, const std::string& name);

// ---- text files ----

// A buffered text file: reads lines ended by LF, CR or CR LF; writes collect
// in the buffer and reach the file when it is full, on flush and on close.
// The buffer is the handle's own or one the caller supplies (it must outlive
// the open handle). Closing on destruction drops write errors: close
// explicitly where they matter.
class TTextFile {
 public:
  enum class TState { Closed, Reading, Writing };
  static constexpr int kOwnBufferSize = 4096;

  TTextFile() = default;
  explicit TTextFile(std::string fileName) : name(std::move(fileName)) {}
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  ~TTextFile();

  std::string name;

  TState State() const noexcept { return state_; }
  bool IsOpen() const noexcept { return state_ != TState::Closed; }
  int Fd() const noexcept { return fd_; }

  // Reading: true when no byte is left (fills the buffer to find out; a read
  // error is kept for the next read and gives false).
  bool Eof() noexcept;

  // Low-level access for line readers of their own: bytes read but not yet
  // consumed. TryFill reads more when none are left: 0 (Available() is 0 at
  // the end of the file) or the error number.
  int TryFill() noexcept;
  const uint8_t* Data() const noexcept { return buf_ + pos_; }
  size_t Available() const noexcept { return end_ - pos_; }
  void Consume(size_t count) noexcept { pos_ += count < Available() ? count : Available(); }

  // Writing: whether the bytes that reached the file end with a line feed
  // (true before the first write), so a line cut by a failed write can be ended.
  bool AtLineEnd() const noexcept { return atLineEnd_; }
  // Writing: the lines (line feeds) that failed writes dropped since the last call.
  size_t TakeDroppedLines() noexcept { return std::exchange(droppedLines_, 0); }

 private:
  friend int WriteTracked(TTextFile&, const uint8_t*, size_t) noexcept;
  friend int OpenTextInternal(TTextFile&, int flags, int mode, bool exact, uint8_t*, int) noexcept;
  friend int TryTextWrite(TTextFile&, const void*, size_t) noexcept;
  friend int TextFlush(TTextFile&) noexcept;
  friend int TryCloseText(TTextFile&) noexcept;
  friend int TryOpenTextFd(TTextFile&, int, uint8_t*, int) noexcept;
  friend int TryOpenTextFdForReading(TTextFile&, int, uint8_t*, int) noexcept;

  TState state_ = TState::Closed;
  int fd_ = -1;
  int readError_ = 0;
  uint8_t* buf_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;  // reading: next byte; writing: unused
  size_t end_ = 0;  // reading: bytes in the buffer; writing: bytes waiting
  bool atLineEnd_ = true;
  size_t droppedLines_ = 0;
  std::unique_ptr<uint8_t[]> own_;
};

// Opens handle.name for reading.
int TryResetText(TTextFile& file) noexcept;
// The same with the caller's buffer when buffer is given and size > 0.
int TryResetTextBuf(TTextFile& file, uint8_t* buffer, int size) noexcept;
int TryOpenTextNamed(TTextFile& file, const std::string& name) noexcept;
int TryOpenTextNamedBuf(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept;
void OpenTextNamedOrRaise(TTextFile& file, const std::string& name);
void OpenTextNamedBufOrRaise(TTextFile& file, const std::string& name, uint8_t* buffer, int size);

// Opens for writing at the end of the existing file (never creates).
int TryAppendText(TTextFile& file) noexcept;
void AppendTextOrRaise(TTextFile& file);
// Creates or truncates the file (mode 0666 under the umask) for writing.
int TryRewriteText(TTextFile& file) noexcept;
int TryRewriteTextBuf(TTextFile& file, uint8_t* buffer, int size) noexcept;
void RewriteTextOrRaise(TTextFile& file);  // raises the open error
int TryRewriteTextNamed(TTextFile& file, const std::string& name) noexcept;
int TryRewriteTextNamedBuf(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept;
void RewriteTextNamedOrRaise(TTextFile& file, const std::string& name);  // create error
void RewriteTextNamedBufOrRaise(TTextFile& file, const std::string& name, uint8_t* buffer, int size);
// Appends; only when the file does not exist (ENOENT) creates it. An existing
// file is never truncated.
int TryAppendOrRewriteText(TTextFile& file) noexcept;
int TryAppendOrCreateTextNamed(TTextFile& file, const std::string& name) noexcept;
void AppendOrCreateTextNamedOrRaise(TTextFile& file, const std::string& name);
// Creates a new file for writing that must not exist yet and is not reached
// through a symbolic link (O_EXCL|O_NOFOLLOW): the temporary file of a
// rewrite. mode < 0: 0666 under the umask; else exactly mode (umask ignored).
int TryCreateTextExclNamedBuf(TTextFile& file, const std::string& name, int mode, uint8_t* buffer,
                              int size) noexcept;

// Takes over an open descriptor (standard output, or a file opened with flags
// of the caller's own) for writing; closing the handle closes it. EBADF for a
// negative descriptor.
int TryOpenTextFd(TTextFile& file, int fd, uint8_t* buffer, int size) noexcept;
// The same for reading lines from a descriptor opened for reading; on an
// error the descriptor stays the caller's.
int TryOpenTextFdForReading(TTextFile& file, int fd, uint8_t* buffer, int size) noexcept;

// Writes bytes into the buffer, passing full buffers to the file; EBADF when
// the handle is not open for writing (nothing is written).
int TryTextWrite(TTextFile& file, const void* bytes, size_t count) noexcept;
inline int TryTextWrite(TTextFile& file, std::string_view text) noexcept {
  return TryTextWrite(file, text.data(), text.size());
}
void TextWriteOrRaise(TTextFile& file, const void* bytes, size_t count);
// Writes the text (when not empty) and, only when that succeeded, an LF.
int TextWriteLn(TTextFile& file, std::string_view text) noexcept;
// TextWriteLn, then the buffer goes to the file.
int TextWriteLnFlush(TTextFile& file, std::string_view text) noexcept;
// Passes the buffer to the file (0 when there is nothing to do).
int TextFlush(TTextFile& file) noexcept;
// Flush, then fsync: the content is on the storage when it returns 0.
int TextSync(TTextFile& file) noexcept;
// Reads one line without its end into line; at the end of the file an empty
// line without error. Raises the read error (EBADF when not open for reading).
void TextReadLnOrRaise(TTextFile& file, std::string& line);
// Flushes and closes; 0 for a closed handle. The handle is closed afterwards
// even when the flush failed.
int TryCloseText(TTextFile& file) noexcept;

// ---- binary files ----

// A file name and an open system file, read and written in bytes.
class TBinFile {
 public:
  TBinFile() = default;
  TBinFile(const TBinFile&) = delete;
  TBinFile& operator=(const TBinFile&) = delete;
  ~TBinFile();

  std::string name;
  int fd = -1;
  bool IsOpen() const noexcept { return fd >= 0; }
};

// Creates or truncates the file, opened for reading and writing.
int TryCreateFileNamed(TBinFile& file, const std::string& name) noexcept;
void CreateFileNamedOrRaise(TBinFile& file, const std::string& name);
// Opens an existing file; mode & 3: 0 read, 1 write, 2 both (others ignored).
int TryOpenFileNamed(TBinFile& file, int mode, const std::string& name) noexcept;
void OpenFileNamedOrRaise(TBinFile& file, int mode, const std::string& name);
int TryCloseFile(TBinFile& file) noexcept;

// ---- files, directories, attributes ----

int TryDeleteFile(const std::string& name) noexcept;
int TryRenameFile(const std::string& oldName, const std::string& newName) noexcept;
void RenameFileOrRaise(const std::string& oldName, const std::string& newName);
// Attribute word of the entry (symbolic links followed).
int TryFileGetAttr(const std::string& name, uint32_t& attributes) noexcept;
void FileGetAttrOrRaise(const std::string& name, uint32_t& attributes);
// Creates one directory (trailing "/" removed first), mode under the umask.
int TryCreateDir(const std::string& name, mode_t mode = 0777) noexcept;
void CreateDirOrRaise(const std::string& name, mode_t mode = 0777);
// Creates the directory and every missing parent: 0, errno, or -1 for an
// empty name or an unexpected failure.
int TryForceDirectories(const std::string& name, mode_t mode = 0777) noexcept;
void ForceDirectoriesOrRaise(const std::string& name, mode_t mode = 0777);
// fsync of a directory, so that a rename or creation in it survives a crash.
int TrySyncDir(const std::string& dir) noexcept;
// The directory part of a path, without trailing "/" ("." when there is none,
// "/" for the root).
std::string DirOfPathA(const std::string& path);
// The part after the last "/" (the whole path when it has none).
std::string FileOfPathA(const std::string& path);

// Permission bits a file replacing target should get: those of the existing
// target, else 0600 for a secret store, else -1 (0666 under the umask).
int ReplaceModeOf(const std::string& target, bool secret) noexcept;

// ---- path and descriptor helpers ----

std::string IncludeSlashA(std::string path);
std::u16string IncludeSlash(std::u16string path);
std::string ExcludeSlashesA(std::string path);
std::u16string ExcludeSlashes(std::u16string path);
// True when path + "/" holds neither "/../" nor "/./".
bool HasNoDotSegments(const std::string& path);
bool IsDotOrDotDot(std::string_view name) noexcept;
constexpr bool IsDirAttr(uint32_t attributes) noexcept { return (attributes & kFileAttrDirectory) != 0; }
constexpr bool IsNotDirAttr(uint32_t attributes) noexcept { return (attributes & kFileAttrDirectory) == 0; }
// open(2) with O_CLOEXEC added, retried on EINTR: the descriptor, or -1 with errno.
int OpenCloexecNoIntr(const char* path, int flags, mode_t mode = 0) noexcept;
// The same for path in the folder open at folder (AT_FDCWD: the working folder).
int OpenAtCloexecNoIntr(int folder, const char* path, int flags, mode_t mode = 0) noexcept;
// Closes fd unless it is -1 and sets it to -1.
void CloseFdVar(int& fd) noexcept;
// Adds O_NONBLOCK: 0 or the errno of the failing step.
int SetFdNonBlocking(int fd) noexcept;
