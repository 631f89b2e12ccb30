#pragma once
// Byte streams the WAV readers read from: TZOLFileStream over a file
// descriptor and TMappedMemoryStream over a block of constant memory (the
// built-in sounds). A stream belongs to one thread at a time; reads block
// only on the file system.
#include <cstdint>
#include <cstdio>
#include <string>

class TSoundStream {
 public:
  virtual ~TSoundStream() = default;
  // Up to count bytes; fewer at the end, 0 past it. Throws on an error.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Bytes written (0 when the stream cannot be written). Throws on an error.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves to offset from SEEK_SET, SEEK_CUR or SEEK_END; returns the new
  // position. Throws on an error.
  virtual int64_t Seek(int64_t offset, int whence) = 0;
  int64_t Position() { return Seek(0, SEEK_CUR); }
  void SetPosition(int64_t position) { Seek(position, SEEK_SET); }
  int64_t Size();
};

class TZOLFileStream : public TSoundStream {
 public:
  // The sound player's mode: read only (others may read, not write).
  static constexpr int32_t kModeReadShared = 32;

  TZOLFileStream() = default;
  ~TZOLFileStream() override { CloseFile(); }
  TZOLFileStream(const TZOLFileStream&) = delete;
  TZOLFileStream& operator=(const TZOLFileStream&) = delete;

  // Opens the named file (system charset) with the mode; closes the previous
  // one first. Throws the file-creation error ("Error [%d] of creating file..."),
  // also for anything but a regular file (a FIFO, socket, device or directory).
  void OpenFile(const std::string& name, int32_t mode = kModeReadShared);
  void CloseFile() noexcept;
  bool IsOpen() const noexcept { return fd_ >= 0; }
  const std::string& FileName() const noexcept { return name_; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int whence) override;

 private:
  std::string name_;
  int32_t mode_ = 0;
  int fd_ = -1;
};

class TMappedMemoryStream : public TSoundStream {
 public:
  // The block is not owned and must outlive the stream.
  TMappedMemoryStream(const void* memory, int64_t size) noexcept
      : memory_(static_cast<const uint8_t*>(memory)), size_(size) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  // Any position from 0 on may be set; reads past the end give 0 bytes.
  int64_t Seek(int64_t offset, int whence) override;

 private:
  const uint8_t* memory_;
  int64_t size_;
  int64_t position_ = 0;
};
