/*
 * Wraps POSIX file calls so that failures travel as plain error numbers, which a second layer
 * turns into exceptions carrying a formatted message. A text handle moves between closed, reading
 * and writing; the open functions funnel into two setup routines that close the handle first,
 * choose a buffer and reset the positions. Written bytes gather in that buffer and leave through
 * one tracked write routine, while reading refills the same buffer from its start once it is used
 * up. The buffer fields mean different things in the two directions, so the state has to be
 * checked before they are touched. Binary handles hold just a name and a descriptor, and the rest
 * are path, directory and descriptor helpers.
 */
#include "base/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/charset.h"

namespace {

std::string CodeText(int code) { return std::to_string(code); }

// "<head> [code]<middle>"name"...": the common shape of the file messages.
std::string FormatFileMessage(const char* head, int code, const char* middle, const std::string& name) {
  // With head "error", code 2, middle " of opening file " and name a.txt this gives: error [2] of
  // opening file "a.txt": followed by the system text. The middle part brings its own leading
  // blank or colon, which is why nothing is put after the bracket here.
  return std::string(head) + " [" + CodeText(code) + "]" + middle + "\"" + name + "\": " + SysErrorTextA(code);
}

// Writes all bytes; 0 or errno (EIO when the system takes nothing); done
// gets the bytes written, also when it fails.
int WriteAll(int fd, const uint8_t* data, size_t count, size_t& done) noexcept {
  done = 0;
  while (count > 0) {
    // write may take fewer bytes than asked for, so the loop goes on from the first byte not yet
    // taken. With 10 bytes and a first result of 4, data moves on by 4, done is 4 and count is 6.
    ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A result of 0 sets no errno and would make the loop spin forever, so it is turned into an
    // error of its own.
    if (n == 0) return EIO;
    data += n;
    done += static_cast<size_t>(n);
    count -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// Writes the bytes to the file itself, following where the file's bytes end
// and how many lines a failure drops.
int WriteTracked(TTextFile& f, const uint8_t* data, size_t count) noexcept {
  // This function stays outside the unnamed namespace because the friend declaration in TTextFile
  // names the global function, which needs access to the private fields. Both the buffered and the
  // direct write path go through it, which keeps the two tracking fields in step with the file.
  size_t done = 0;
  const int e = WriteAll(f.fd_, data, count, done);
  // When nothing was written the file still ends as it did before, so the flag keeps its value;
  // the test also keeps done - 1 from wrapping below zero.
  if (done > 0) f.atLineEnd_ = data[done - 1] == '\n';
  // Only line feeds in the unwritten tail count. If "ab\ncd\n" fails after 3 bytes, the file ends
  // at a line end and one line is added to the dropped ones.
  if (e != 0) f.droppedLines_ += static_cast<size_t>(std::count(data + done, data + count, '\n'));
  return e;
}

int OpenCloexecNoIntr(const char* path, int flags, mode_t mode) noexcept {
  return OpenAtCloexecNoIntr(AT_FDCWD, path, flags, mode);
}

int OpenAtCloexecNoIntr(int folder, const char* path, int flags, mode_t mode) noexcept {
  int fd;
  do {
    // Passing O_CLOEXEC in the open call itself leaves no moment in which another thread could
    // fork and exec with the descriptor still inheritable. The mode matters only when the flags
    // can create a file.
    fd = ::openat(folder, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// ---- error texts and raisers ----

std::string SysErrorTextA(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The returned pointer is what counts, not buf: the GNU version may hand back a constant string
  // and leave buf untouched.
  return text ? std::string(text) : std::string();
}

std::u16string SysErrorTextW(int code) { return SysToWide(SysErrorTextA(code)); }

std::string FileOpenErrorText(int code, const std::string& name) {
  return FormatFileMessage("error", code, " of opening file ", name);
}
std::string FileCreateErrorText(int code, const std::string& name) {
  return FormatFileMessage("Error", code, " of creating file ", name);
}
std::string FileDeleteErrorText(int code, const std::string& name) {
  return FormatFileMessage("Error", code, " of deleting file ", name);
}
std::string FileOpenOrCreateErrorText(int code, const std::string& name) {
  return FormatFileMessage("error", code, " of opening or creating file ", name);
}

// The raisers are made to wrap a Try call directly, as in RaiseX(TryX(...), name): code 0 falls
// through, and anything else becomes an exception.
void RaiseFileWriteError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FormatFileMessage("error", code, " of writing file ", name));
}
void RaiseFileReadError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FormatFileMessage("error", code, " of reading file ", name));
}
void RaiseFileError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FormatFileMessage("error", code, ": file ", name));
}
void RaiseFileOpenError(int code, const std::string& name) {
  if (code != 0) throw EFileExceptionOpenError(FileOpenErrorText(code, name));
}
void RaiseFileCreateError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FileCreateErrorText(code, name));
}
void RaiseFileSeekError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FormatFileMessage("error", code, " of seeking on the file ", name));
}
void RaiseFileOpenOrCreateError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FileOpenOrCreateErrorText(code, name));
}
void RaiseCreateDirError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FormatFileMessage("error", code, " of creating directory ", name));
}
void RaiseFileDeleteError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FileDeleteErrorText(code, name));
}
void RaiseFileGetAttrError(int code, const std::string& name) {
  if (code != 0) throw EFileException(FormatFileMessage("error", code, " of getting attributes of file ", name));
}
void RaiseRenameError(int code, const std::string& oldName, const std::string& newName) {
  if (code != 0) {
    throw EFileException("error [" + CodeText(code) + "] of renaming file/dir \"" + oldName + "\" to \"" + newName +
                         "\": " + SysErrorTextA(code));
  }
}
void RaiseMoveError(int code, const std::string& source, const std::string& target) {
  if (code != 0) {
    throw EFileException("error [" + CodeText(code) + "] of moving of file \"" + source + "\" into \"" + target +
                         "\": " + SysErrorTextA(code));
  }
}
void RaiseInvalidBufferSize() { throw EFileException("invalid buffer size"); }
void RaiseInvalidBufferAddress() { throw EFileException("invalid buffer address"); }

// ---- text files ----

TTextFile::~TTextFile() { TryCloseText(*this); }

int TTextFile::TryFill() noexcept {
  // A handle that is closed or open for writing is refused here, because in the writing state end_
  // counts bytes waiting to go out, not bytes that were read.
  if (state_ != TState::Reading) return EBADF;
  // An error met by Eof() is handed out once and then cleared, so the call after that tries to
  // read again.
  if (readError_ != 0) {
    int e = readError_;
    readError_ = 0;
    return e;
  }
  // Refilling starts at the front of the buffer and would overwrite unconsumed bytes, so it
  // happens only when none are left.
  if (pos_ < end_) return 0;
  // Both positions are cleared before the read, so a failing read leaves an empty buffer and not
  // stale data.
  pos_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_, size_);
    if (n >= 0) {
      end_ = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

bool TTextFile::Eof() noexcept {
  // A handle not open for reading counts as being at its end, which lets a loop over Eof() stop.
  if (state_ != TState::Reading) return true;
  if (pos_ < end_) return false;
  int e = TryFill();
  if (e != 0) {
    // Eof() can't return an error number. It keeps the error and answers false, so the caller goes
    // on to its next read and meets the error there.
    readError_ = e;
    return false;
  }
  return end_ == 0;
}

int OpenTextInternal(TTextFile& f, int flags, int mode, bool exact, uint8_t* buffer, int size) noexcept {
  // Closing first flushes and releases whatever the handle had open; the result of that close is
  // not passed on, so callers who need it must close the handle themselves beforehand.
  TryCloseText(f);
  if (buffer != nullptr && size > 0) {
    f.buf_ = buffer;
    f.size_ = static_cast<size_t>(size);
  } else {
    // The handle's own buffer is allocated on first need and kept across closes, so reopening the
    // same handle doesn't allocate again. This happens before the file is opened, so running out
    // of memory leaves no descriptor to clean up and no file created.
    if (!f.own_) {
      f.own_.reset(new (std::nothrow) uint8_t[TTextFile::kOwnBufferSize]);
      if (!f.own_) return ENOMEM;
    }
    f.buf_ = f.own_.get();
    f.size_ = TTextFile::kOwnBufferSize;
  }
  int fd = OpenCloexecNoIntr(f.name.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  // open filters the mode through the umask, while fchmod does not. Asked for 0640 under umask
  // 077, open creates the file as 0600 and this step makes it 0640.
  if (exact && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    // The error number is saved first because close and unlink may change errno. Removing the file
    // is acceptable only because the one caller that passes exact also passes O_EXCL, so the file
    // was created by this very call.
    int e = errno;
    ::close(fd);
    ::unlink(f.name.c_str());
    return e;
  }
  f.fd_ = fd;
  f.pos_ = f.end_ = 0;
  f.readError_ = 0;
  // The access mode is a small number, not a set of bits, and O_RDONLY is 0 on Linux, so it has to
  // be masked out and compared. The state is set last: every failure above leaves the handle
  // closed.
  f.state_ = (flags & O_ACCMODE) == O_RDONLY ? TTextFile::TState::Reading : TTextFile::TState::Writing;
  return 0;
}

int TryOpenTextFd(TTextFile& f, int fd, uint8_t* buffer, int size) noexcept {
  TryCloseText(f);
  // The descriptor is stored only after this check and the buffer allocation have passed, so on an
  // error it still belongs to the caller and must be closed there.
  if (fd < 0) return EBADF;
  if (buffer != nullptr && size > 0) {
    f.buf_ = buffer;
    f.size_ = static_cast<size_t>(size);
  } else {
    if (!f.own_) {
      f.own_.reset(new (std::nothrow) uint8_t[TTextFile::kOwnBufferSize]);
      if (!f.own_) return ENOMEM;
    }
    f.buf_ = f.own_.get();
    f.size_ = TTextFile::kOwnBufferSize;
  }
  f.fd_ = fd;
  f.pos_ = f.end_ = 0;
  f.readError_ = 0;
  f.state_ = TTextFile::TState::Writing;
  return 0;
}

int TryOpenTextFdForReading(TTextFile& f, int fd, uint8_t* buffer, int size) noexcept {
  const int e = TryOpenTextFd(f, fd, buffer, size);
  // Switching the state afterwards is enough, since the positions are both 0 at this point and
  // nothing has been buffered for writing.
  if (e == 0) f.state_ = TTextFile::TState::Reading;
  return e;
}

namespace {

constexpr int kReadFlags = O_RDONLY;
// With O_APPEND the system places each write at the current end of the file, even when another
// process has made the file longer in the meantime.
constexpr int kAppendFlags = O_WRONLY | O_APPEND;
constexpr int kRewriteFlags = O_WRONLY | O_CREAT | O_TRUNC;

int OpenNamed(TTextFile& f, const std::string& name, int flags, uint8_t* buffer, int size) noexcept {
  TryCloseText(f);
  // The name is stored before the empty check, so the handle carries the requested name even when
  // opening fails. The old file is closed before that.
  f.name = name;
  if (name.empty()) return ENOENT;
  // The permission bits have no effect for the read flags, which lack O_CREAT.
  return OpenTextInternal(f, flags, 0666, false, buffer, size);
}

}  // namespace

int TryResetText(TTextFile& file) noexcept { return OpenTextInternal(file, kReadFlags, 0, false, nullptr, 0); }
int TryResetTextBuf(TTextFile& file, uint8_t* buffer, int size) noexcept {
  return OpenTextInternal(file, kReadFlags, 0, false, buffer, size);
}
int TryOpenTextNamed(TTextFile& file, const std::string& name) noexcept {
  return OpenNamed(file, name, kReadFlags, nullptr, 0);
}
int TryOpenTextNamedBuf(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept {
  return OpenNamed(file, name, kReadFlags, buffer, size);
}
void OpenTextNamedOrRaise(TTextFile& file, const std::string& name) {
  RaiseFileOpenError(TryOpenTextNamed(file, name), name);
}
void OpenTextNamedBufOrRaise(TTextFile& file, const std::string& name, uint8_t* buffer, int size) {
  RaiseFileOpenError(TryOpenTextNamedBuf(file, name, buffer, size), name);
}

int TryAppendText(TTextFile& file) noexcept { return OpenTextInternal(file, kAppendFlags, 0, false, nullptr, 0); }
void AppendTextOrRaise(TTextFile& file) { RaiseFileOpenError(TryAppendText(file), file.name); }

int TryRewriteText(TTextFile& file) noexcept { return OpenTextInternal(file, kRewriteFlags, 0666, false, nullptr, 0); }
int TryRewriteTextBuf(TTextFile& file, uint8_t* buffer, int size) noexcept {
  return OpenTextInternal(file, kRewriteFlags, 0666, false, buffer, size);
}
// This raises EFileExceptionOpenError, while the named forms below raise a plain EFileException
// with the "creating" text; a handler that tells the two types apart sees the difference.
void RewriteTextOrRaise(TTextFile& file) { RaiseFileOpenError(TryRewriteText(file), file.name); }
int TryRewriteTextNamed(TTextFile& file, const std::string& name) noexcept {
  return OpenNamed(file, name, kRewriteFlags, nullptr, 0);
}
int TryRewriteTextNamedBuf(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept {
  return OpenNamed(file, name, kRewriteFlags, buffer, size);
}
void RewriteTextNamedOrRaise(TTextFile& file, const std::string& name) {
  RaiseFileCreateError(TryRewriteTextNamed(file, name), name);
}
void RewriteTextNamedBufOrRaise(TTextFile& file, const std::string& name, uint8_t* buffer, int size) {
  RaiseFileCreateError(TryRewriteTextNamedBuf(file, name, buffer, size), name);
}

int TryAppendOrRewriteText(TTextFile& file) noexcept {
  int e = TryAppendText(file);
  // Success and errors such as a missing permission both return here, so the second open runs only
  // for a file that was not there.
  if (e != ENOENT) return e;
  // Only a missing file is created; O_CREAT without O_TRUNC keeps a file that
  // appeared in the meantime intact.
  return OpenTextInternal(file, kAppendFlags | O_CREAT, 0666, false, nullptr, 0);
}
int TryAppendOrCreateTextNamed(TTextFile& file, const std::string& name) noexcept {
  TryCloseText(file);
  file.name = name;
  if (name.empty()) return ENOENT;
  return TryAppendOrRewriteText(file);
}
void AppendOrCreateTextNamedOrRaise(TTextFile& file, const std::string& name) {
  RaiseFileOpenOrCreateError(TryAppendOrCreateTextNamed(file, name), name);
}

int TryCreateTextExclNamedBuf(TTextFile& file, const std::string& name, int mode, uint8_t* buffer,
                              int size) noexcept {
  TryCloseText(file);
  file.name = name;
  if (name.empty()) return ENOENT;
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  // A negative mode leaves the permissions to the umask. Otherwise the mode is cut to the
  // permission, set-id and sticky bits and applied exactly. The result of ReplaceModeOf fits this
  // parameter as it is.
  if (mode < 0) return OpenTextInternal(file, flags, 0666, false, buffer, size);
  return OpenTextInternal(file, flags, mode & 07777, true, buffer, size);
}

int TryTextWrite(TTextFile& f, const void* bytes, size_t count) noexcept {
  if (f.state_ != TTextFile::TState::Writing) return EBADF;
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    // Going straight to the file is allowed only while the buffer is empty, or these bytes would
    // overtake the ones waiting. With a 4096-byte buffer holding 100 bytes, a write of 9000 first
    // copies 3996 and flushes, then sends the remaining 5004 directly.
    if (f.end_ == 0 && count >= f.size_) return WriteTracked(f, p, count);  // large: straight through
    size_t room = f.size_ - f.end_;
    size_t take = count < room ? count : room;
    std::memcpy(f.buf_ + f.end_, p, take);
    f.end_ += take;
    p += take;
    count -= take;
    // Flushing as soon as the buffer is full means that end_ is below size_ at the top of the
    // loop, so there is room for at least one byte and the loop makes progress.
    if (f.end_ == f.size_) {
      int e = TextFlush(f);
      if (e != 0) return e;
    }
  }
  return 0;
}

void TextWriteOrRaise(TTextFile& file, const void* bytes, size_t count) {
  RaiseFileWriteError(TryTextWrite(file, bytes, count), file.name);
}

int TextWriteLn(TTextFile& file, std::string_view text) noexcept {
  if (!text.empty()) {
    int e = TryTextWrite(file, text.data(), text.size());
    if (e != 0) return e;
  }
  return TryTextWrite(file, "\n", 1);
}

int TextWriteLnFlush(TTextFile& file, std::string_view text) noexcept {
  int e = TextWriteLn(file, text);
  // The error of the line itself wins; the flush is tried only when the whole line was accepted.
  return e != 0 ? e : TextFlush(file);
}

int TextFlush(TTextFile& f) noexcept {
  // Returning 0 here lets TryCloseText call this for a handle in either direction. For a reading
  // handle end_ counts bytes read from the file, and those must not be written back.
  if (f.state_ != TTextFile::TState::Writing) return 0;
  if (f.end_ == 0) return 0;
  int e = WriteTracked(f, f.buf_, f.end_);
  // Emptying the buffer even after a failure keeps a later flush from writing again the part that
  // did reach the file. The line feeds lost this way have been counted by WriteTracked.
  f.end_ = 0;  // bytes that could not be written are dropped
  return e;
}

int TextSync(TTextFile& file) noexcept {
  // Unlike TextFlush, this reports a handle that is not open for writing, so that 0 is never
  // returned without an fsync.
  if (file.State() != TTextFile::TState::Writing) return EBADF;
  int e = TextFlush(file);
  if (e != 0) return e;
  return ::fsync(file.Fd()) == 0 ? 0 : errno;
}

void TextReadLnOrRaise(TTextFile& file, std::string& line) {
  line.clear();
  // EBADF is not 0, so this call throws and the loop is never entered in the wrong state.
  if (file.State() != TTextFile::TState::Reading) RaiseFileReadError(EBADF, file.name);
  for (;;) {
    RaiseFileReadError(file.TryFill(), file.name);
    size_t n = file.Available();
    // A last line without a line end is returned like any other. An empty result may be a blank
    // line or the end of the file, so callers need Eof() to tell them apart.
    if (n == 0) return;  // end of file: what was collected is the line
    const uint8_t* d = file.Data();
    size_t i = 0;
    while (i < n && d[i] != '\n' && d[i] != '\r') ++i;
    line.append(reinterpret_cast<const char*>(d), i);
    // No line end in the buffered bytes: the line goes on in the next buffer load, so its length
    // is not limited by the buffer size.
    if (i == n) {
      file.Consume(n);
      continue;
    }
    // This is noted before the refill below, which overwrites the bytes d points to.
    bool cr = d[i] == '\r';
    file.Consume(i + 1);
    // CR and LF may fall into different buffer loads. If the buffer ends right after "ab\r", it is
    // refilled to look at the next byte; an LF left there would come back as an extra empty line.
    // Any other byte stays for the next line.
    if (cr) {
      RaiseFileReadError(file.TryFill(), file.name);
      if (file.Available() > 0 && file.Data()[0] == '\n') file.Consume(1);
    }
    return;
  }
}

int TryCloseText(TTextFile& f) noexcept {
  if (f.state_ == TTextFile::TState::Closed) return 0;
  // The flush must come first, while the state is still Writing and the descriptor is open. Its
  // error takes precedence over one from close.
  int e = TextFlush(f);
  // On Linux the descriptor is released even when close reports EINTR, so the call is not
  // repeated: the number might already belong to a file opened by another thread.
  if (::close(f.fd_) != 0 && e == 0 && errno != EINTR) e = errno;
  f.fd_ = -1;
  f.state_ = TTextFile::TState::Closed;
  // droppedLines_ is left alone, so lines lost in this last flush can still be fetched with
  // TakeDroppedLines after the close.
  f.pos_ = f.end_ = 0;
  f.readError_ = 0;
  return e;
}

// ---- binary files ----

TBinFile::~TBinFile() { TryCloseFile(*this); }

int TryCreateFileNamed(TBinFile& file, const std::string& name) noexcept {
  TryCloseFile(file);
  file.name = name;
  if (name.empty()) return ENOENT;
  int fd = OpenCloexecNoIntr(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return errno;
  file.fd = fd;
  return 0;
}
void CreateFileNamedOrRaise(TBinFile& file, const std::string& name) {
  RaiseFileCreateError(TryCreateFileNamed(file, name), name);
}

int TryOpenFileNamed(TBinFile& file, int mode, const std::string& name) noexcept {
  TryCloseFile(file);
  file.name = name;
  if (name.empty()) return ENOENT;
  // The table has four entries so that mode & 3 is a valid index for any value; 3 opens for both
  // directions just like 2. A mode of 0x42, for example, gives index 2.
  static constexpr int kAccess[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDWR};
  int fd = OpenCloexecNoIntr(name.c_str(), kAccess[mode & 3], 0);
  if (fd < 0) return errno;
  file.fd = fd;
  return 0;
}
void OpenFileNamedOrRaise(TBinFile& file, int mode, const std::string& name) {
  RaiseFileOpenError(TryOpenFileNamed(file, mode, name), name);
}

int TryCloseFile(TBinFile& file) noexcept {
  if (file.fd < 0) return 0;
  // EINTR counts as closed for the same reason as in TryCloseText, and fd is reset in either case
  // so that the number is not closed twice.
  int e = ::close(file.fd) == 0 || errno == EINTR ? 0 : errno;
  file.fd = -1;
  return e;
}

// ---- files, directories, attributes ----

int TryDeleteFile(const std::string& name) noexcept {
  if (name.empty()) return ENOENT;
  return ::unlink(name.c_str()) == 0 ? 0 : errno;
}

int TryRenameFile(const std::string& oldName, const std::string& newName) noexcept {
  if (oldName.empty() || newName.empty()) return ENOENT;
  return ::rename(oldName.c_str(), newName.c_str()) == 0 ? 0 : errno;
}

void RenameFileOrRaise(const std::string& oldName, const std::string& newName) {
  RaiseRenameError(TryRenameFile(oldName, newName), oldName, newName);
}

int TryFileGetAttr(const std::string& name, uint32_t& attributes) noexcept {
  if (name.empty()) return ENOENT;
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return errno;
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) {
    a |= kFileAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    a |= kFileAttrArchive;
  } else {
    a |= kFileAttrSystem;
  }
  // One write bit for owner, group or others is enough to clear the read-only mark. This looks at
  // the mode bits only and does not tell whether the calling process may write.
  if ((st.st_mode & 0222) == 0) a |= kFileAttrReadOnly;
  // Trailing slashes are removed so that the last component can be found: "/home/.cfg/" yields
  // ".cfg" and is hidden. For "/" nothing remains, and the empty check below keeps it from being
  // marked.
  std::string base = ExcludeSlashesA(name);
  size_t slash = base.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  if (!last.empty() && last[0] == '.' && !IsDotOrDotDot(last)) a |= kFileAttrHidden;
  // The output is assigned only on success; after an error the caller's value is unchanged.
  attributes = a;
  return 0;
}

void FileGetAttrOrRaise(const std::string& name, uint32_t& attributes) {
  RaiseFileGetAttrError(TryFileGetAttr(name, attributes), name);
}

int TryCreateDir(const std::string& name, mode_t mode) noexcept {
  std::string dir = ExcludeSlashesA(name);
  if (dir.empty()) return name.empty() ? ENOENT : EEXIST;  // "/" exists
  return ::mkdir(dir.c_str(), mode) == 0 ? 0 : errno;
}

void CreateDirOrRaise(const std::string& name, mode_t mode) { RaiseCreateDirError(TryCreateDir(name, mode), name); }

int TryForceDirectories(const std::string& name, mode_t mode) noexcept {
  std::string dir = name;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  // Only one slash was removed, so an empty dir here means that the name was either empty or
  // exactly "/".
  if (dir.empty()) return name.empty() ? -1 : 0;  // the root exists
  try {
    struct stat st;
    // An existing path ends the work here, so the usual case costs a single call.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Create every prefix in order; the ones that exist already answer EEXIST.
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
      // The search starts at index 1 to skip a leading "/". For "/a/b/c" the loop makes "/a" and
      // "/a/b", and the last directory is made after it. A prefix that exists as a plain file is
      // passed over as EEXIST, and the next mkdir then fails with ENOTDIR.
      std::string part = dir.substr(0, pos);
      if (part.back() == '/') continue;  // "//" inside the path
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
    }
    if (::mkdir(dir.c_str(), mode) == 0) return 0;
    int e = errno;
    // The directory may have appeared since the first stat, made by another process or by the loop
    // itself: for "a//" the loop creates "a", and mkdir of "a/" then answers EEXIST. The code is
    // saved beforehand because stat may change errno.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return e;
  } catch (...) {
    return -1;
  }
}

void ForceDirectoriesOrRaise(const std::string& name, mode_t mode) {
  RaiseCreateDirError(TryForceDirectories(name, mode), name);
}

int TrySyncDir(const std::string& dir) noexcept {
  // O_DIRECTORY makes the open fail with ENOTDIR when the path names something else, so a plain
  // file is not synced by mistake.
  int fd = OpenCloexecNoIntr(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return errno;
  int e = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

std::string DirOfPathA(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  // Repeated slashes before the last part go too: "a//b" gives "a". For "/b" nothing is left,
  // which the next line turns into the root.
  std::string dir = ExcludeSlashesA(path.substr(0, pos));
  return dir.empty() ? "/" : dir;
}

std::string FileOfPathA(const std::string& path) {
  const size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

int ReplaceModeOf(const std::string& target, bool secret) noexcept {
  struct stat st;
  // The mask removes the file type: 0100640 becomes 0640. The bits of an existing target take
  // precedence over secret.
  if (!target.empty() && ::stat(target.c_str(), &st) == 0) return static_cast<int>(st.st_mode & 07777);
  return secret ? 0600 : -1;
}

// ---- path and descriptor helpers ----

std::string IncludeSlashA(std::string path) {
  // An empty path becomes "/", so callers who mean the working folder must not pass it as empty.
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

std::u16string IncludeSlash(std::u16string path) {
  if (path.empty() || path.back() != u'/') path.push_back(u'/');
  return path;
}

std::string ExcludeSlashesA(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::u16string ExcludeSlashes(std::u16string path) {
  while (!path.empty() && path.back() == u'/') path.pop_back();
  return path;
}

bool HasNoDotSegments(const std::string& path) {
  // The added slash lets the same search find a segment at the very end: "a/.." becomes "a/../",
  // which contains "/../". Names that merely contain dots, such as "a/..b", pass.
  std::string p = path + "/";
  return p.find("/../") == std::string::npos && p.find("/./") == std::string::npos;
}

bool IsDotOrDotDot(std::string_view name) noexcept { return name == "." || name == ".."; }

void CloseFdVar(int& fd) noexcept {
  if (fd != -1) {
    ::close(fd);
    fd = -1;
  }
}

int SetFdNonBlocking(int fd) noexcept {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept;
  // setting O_NONBLOCK alone would clear O_APPEND, for example.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}
