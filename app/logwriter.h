#pragma once
// TLogWriter: writes the output's finished lines (time stamp, text, line
// feed: through the flood filter and the charset already) to the output file,
// and reopens the log file. Until Start it writes in place, on the caller's
// thread. After Start a thread of its own ("logwriter") does every write,
// flush and open, taking the lines from a queue bounded in bytes: the caller
// never waits on the file (a full pipe, a terminal nobody reads, a hung
// network disk), and what the queue cannot take is dropped and counted; the
// count is written, in a line of its own, once the writer gets that far.
// A failed write: the line it cut is ended, and the lines it lost are told in
// one note before the next line that can be written.
// Threads: one owner thread (the main thread) calls every method; the
// writer thread blocks only on the file.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/logfile.h"
#include "base/fileops.h"
#include "base/thread.h"

class TLogWriter : private TWorkerThread {
 public:
  // About a thousand screens of lines: minutes of a busy client's log.
  static constexpr size_t kQueueBytes = size_t{1} << 20;
  // What a queued line costs beside its bytes (its record).
  static constexpr size_t kItemCost = 64;

  // file: the output, written in place until Start and again after a Stop
  // that ended the thread; it must outlive that use. queueBytes: the bound.
  explicit TLogWriter(TTextFile& file, size_t queueBytes = kQueueBytes);
  // Ends a running thread without a bound (the owner calls Stop first).
  ~TLogWriter() override;

  // The buffer a log file reopened in place gets (the output's own).
  void SetBuffer(uint8_t* buffer, int size) noexcept {
    buffer_ = buffer;
    bufferSize_ = size;
  }
  // Set before Start: runs on the writer thread after it added a report, to
  // wake the owner's thread; under the writer's lock, so it must not call
  // the writer back (nor wait on anything that does).
  std::function<void()> OnReport;

  // Hands the writing to the thread, which writes the output through a
  // descriptor of its own for the same file. Raises when the thread cannot
  // be made or the descriptor cannot be copied.
  void Start();
  bool Started() const noexcept { return started_; }

  // Bytes of whole lines, each ended by a line feed; stamp (kLogStampSize
  // bytes) is the time stamp a note written before them carries. In place:
  // into the file's buffer. On the thread: queued, or false when the queue
  // has no room for them (dropped and counted).
  bool Write(std::string_view stamp, std::string bytes);
  // In place: the buffer goes to the file. On the thread: nothing; the
  // thread flushes whenever it has written all it was given.
  void Flush();
  // The log file of this name replaces the output after what was written
  // before (which the old file gets, complete); a failure leaves the old file
  // in use and adds a report line. In place: done when it returns.
  void Reopen(std::string name);
  // The report lines (a failed reopen) not yet taken.
  std::vector<std::u16string> TakeReports();

  // Waits up to ms for the thread to write all it was given and end; the
  // writing is then in place again, into the file the thread wrote last.
  // False when the thread did not end (held by the file): it is left
  // running, and the owner must hand the writer to Abandon.
  bool Stop(uint32_t ms);
  // Keeps a writer whose thread would not end alive for the rest of the
  // process (its thread still uses it); nothing more is written through it.
  static void Abandon(std::unique_ptr<TLogWriter> writer) noexcept;

 protected:
  void Execute() override;
  void WakeUp() noexcept override;
  void AfterFinished() noexcept override;

 private:
  enum class TKind : uint8_t { Lines, DroppedNote, Reopen };
  using TStamp = std::array<char, kLogStampSize>;
  struct TItem {
    TKind Kind = TKind::Lines;
    TStamp Stamp{};
    std::string Bytes;  // the lines, or the file name of a reopen
    uint64_t Count = 0;  // the lines a dropped note tells
  };
  static TStamp StampOf(std::string_view stamp) noexcept;

  // The writing itself, on the writer thread or in place.
  void WriteItem(const TItem& item);
  void WriteLines(const TStamp& stamp, std::string_view bytes);
  void WriteDroppedNote(const TStamp& stamp, uint64_t count);
  void ReopenFile(const std::string& name);
  void NoteWriteResult(int error);
  void WriteLostLinesNote(const TStamp& stamp);
  void AddReport(std::u16string line);

  TTextFile& file_;
  uint8_t* buffer_ = nullptr;
  int bufferSize_ = 0;
  const size_t queueBytes_;
  bool started_ = false;

  // The writing side's state (the writer thread's while it runs).
  TTextFile own_;                // the thread's copy of the output
  TTextFile* out_ = &file_;      // what is written now
  bool reopened_ = false;        // own_ holds a reopened log file
  int writeError_ = 0;           // last failed write, told with lostLines_
  uint64_t lostLines_ = 0;

  std::mutex lock_;
  std::condition_variable wake_;   // work queued or the end asked for
  std::condition_variable ended_;  // the thread finished
  std::deque<TItem> queue_;
  size_t queued_ = 0;        // the queue's cost in bytes
  uint64_t dropped_ = 0;     // lines refused since the last note
  TStamp droppedStamp_{};    // the stamp of the last one
  std::vector<std::u16string> reports_;
  bool abandoned_ = false;   // OnReport's owner may be gone

  TLogWriter* nextAbandoned_ = nullptr;
};
