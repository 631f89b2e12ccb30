/*
 * Moves bytes and a position over two kinds of source: a descriptor, whose position the kernel
 * keeps, and a memory block, whose position is position_. Position and Size are built on Seek, so
 * a source supplies just Read, Write and Seek. Failed system calls become exceptions that carry
 * errno and name_.
 */
#include "audio/soundstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/fileops.h"
#include "base/regularfile.h"

// Found by seeking to the end, so the old position is taken first and put back after.
int64_t TSoundStream::Size() {
  const int64_t here = Position();
  const int64_t size = Seek(0, SEEK_END);
  Seek(here, SEEK_SET);
  return size;
}

void TZOLFileStream::OpenFile(const std::string& name, int32_t mode) {
  CloseFile();
  name_ = name;
  mode_ = mode;
  // Opened without waiting: a FIFO with no writer would hold the reading
  // thread in open() for good. Only a regular file is a sound.
  const TRegularOpen r = OpenRegularNoWait(name, O_RDONLY);
  if (r.Refused != nullptr) RaiseRefusedFile(name, r.Refused);
  RaiseFileCreateError(r.Error, name);
  fd_ = r.Fd;
}

void TZOLFileStream::CloseFile() noexcept {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int64_t TZOLFileStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  // read() may return less than asked, so the loop goes on until count or the end of the file.
  while (done < count) {
    const ssize_t n = read(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseFileReadError(errno, name_);
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TZOLFileStream::Write(const void* buffer, int64_t count) {
  const ssize_t n = write(fd_, buffer, static_cast<size_t>(count));
  if (n < 0) RaiseFileWriteError(errno, name_);
  return n;
}

int64_t TZOLFileStream::Seek(int64_t offset, int whence) {
  const off_t r = lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) RaiseFileSeekError(errno, name_);
  return r;
}

int64_t TMappedMemoryStream::Read(void* buffer, int64_t count) {
  // Past the end the difference is negative and becomes 0: size 100 at position 90 gives 10 bytes,
  // at 120 none.
  const int64_t n = std::clamp<int64_t>(size_ - position_, 0, std::max<int64_t>(count, 0));
  if (n > 0) std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMappedMemoryStream::Seek(int64_t offset, int whence) {
  const int64_t base = whence == SEEK_CUR ? position_ : whence == SEEK_END ? size_ : 0;
  if (base + offset < 0) throw Exception("Invalid stream position");
  position_ = base + offset;
  return position_;
}
