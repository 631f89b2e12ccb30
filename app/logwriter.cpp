#include "app/logwriter.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/error.h"
#include "base/utf8.h"

namespace {

// The writers whose thread would not end: alive, and reachable, until the
// process ends.
std::mutex gAbandonedLock;
TLogWriter* gAbandoned = nullptr;

}  // namespace

TLogWriter::TLogWriter(TTextFile& file, size_t queueBytes)
    : TWorkerThread("logwriter"), file_(file), queueBytes_(queueBytes) {}

TLogWriter::~TLogWriter() {
  Terminate();
  WaitFor();
}

TLogWriter::TStamp TLogWriter::StampOf(std::string_view stamp) noexcept {
  TStamp s;
  s.fill(' ');
  std::copy_n(stamp.data(), std::min(stamp.size(), s.size()), s.begin());
  return s;
}

void TLogWriter::Start() {
  if (started_) return;
  // What the file's buffer holds goes out first; from here on only the
  // thread writes, through its own descriptor, so that a thread left
  // blocked on the file never shares a buffer with the owner.
  NoteWriteResult(TextFlush(file_));
  const int fd = ::fcntl(file_.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw Exception("error [" + std::to_string(errno) + "] of copying the output's descriptor: " +
                              SysErrorTextA(errno));
  TryOpenTextFd(own_, fd, nullptr, 0);
  own_.name = file_.name;
  out_ = &own_;
  TWorkerThread::Start();
  started_ = true;
}

bool TLogWriter::Write(std::string_view stamp, std::string bytes) {
  if (!started_) {
    WriteLines(StampOf(stamp), bytes);
    return true;
  }
  const size_t cost = bytes.size() + kItemCost;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (queued_ + cost > queueBytes_) {
      dropped_ += static_cast<uint64_t>(std::max<std::ptrdiff_t>(1, std::count(bytes.begin(), bytes.end(), '\n')));
      droppedStamp_ = StampOf(stamp);
      return false;
    }
    if (dropped_ > 0) {
      // The count stands where its lines would have been.
      queue_.push_back(TItem{TKind::DroppedNote, StampOf(stamp), {}, std::exchange(dropped_, 0)});
    }
    queue_.push_back(TItem{TKind::Lines, StampOf(stamp), std::move(bytes), 0});
    queued_ += cost;
  }
  wake_.notify_one();
  return true;
}

void TLogWriter::Flush() {
  if (!started_) NoteWriteResult(TextFlush(file_));
}

void TLogWriter::Reopen(std::string name) {
  if (!started_) {
    ReopenFile(name);
    return;
  }
  {
    // Always taken, over the bound: it is small, and what it asks for must
    // not be lost.
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(TItem{TKind::Reopen, {}, std::move(name), 0});
  }
  wake_.notify_one();
}

std::vector<std::u16string> TLogWriter::TakeReports() {
  std::lock_guard<std::mutex> g(lock_);
  return std::exchange(reports_, {});
}

bool TLogWriter::Stop(uint32_t ms) {
  if (!started_) {
    Flush();
    return true;
  }
  Terminate();
  {
    std::unique_lock<std::mutex> g(lock_);
    if (!ended_.wait_for(g, std::chrono::milliseconds(ms), [this] { return Finished(); })) return false;
  }
  WaitFor();
  started_ = false;
  // The thread flushed before it ended. A log file it reopened becomes the
  // output's; else its copy of the descriptor goes.
  if (reopened_) {
    const int fd = ::fcntl(own_.Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && TryOpenTextFd(file_, fd, buffer_, bufferSize_) != 0) ::close(fd);
  }
  TryCloseText(own_);
  out_ = &file_;
  return true;
}

void TLogWriter::Abandon(std::unique_ptr<TLogWriter> writer) noexcept {
  if (!writer) return;
  {
    // From here on the owner may be gone: no report wakes it.
    std::lock_guard<std::mutex> g(writer->lock_);
    writer->abandoned_ = true;
  }
  writer->Detach();
  std::lock_guard<std::mutex> g(gAbandonedLock);
  writer->nextAbandoned_ = gAbandoned;
  gAbandoned = writer.release();
}

void TLogWriter::WakeUp() noexcept {
  { std::lock_guard<std::mutex> g(lock_); }
  wake_.notify_all();
}

void TLogWriter::AfterFinished() noexcept {
  { std::lock_guard<std::mutex> g(lock_); }
  ended_.notify_all();
}

void TLogWriter::Execute() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (!queue_.empty()) {
      TItem item = std::move(queue_.front());
      queue_.pop_front();
      if (item.Kind == TKind::Lines) queued_ -= item.Bytes.size() + kItemCost;
      g.unlock();
      WriteItem(item);
      g.lock();
      continue;
    }
    // All given is written: lines refused since are told now, and the
    // buffer goes to the file.
    const uint64_t dropped = std::exchange(dropped_, 0);
    const TStamp stamp = droppedStamp_;
    g.unlock();
    if (dropped > 0) WriteDroppedNote(stamp, dropped);
    NoteWriteResult(TextFlush(*out_));
    g.lock();
    if (!queue_.empty() || dropped_ > 0) continue;
    if (Terminated()) return;
    wake_.wait(g);
  }
}

void TLogWriter::WriteItem(const TItem& item) {
  switch (item.Kind) {
    case TKind::Lines: WriteLines(item.Stamp, item.Bytes); break;
    case TKind::DroppedNote: WriteDroppedNote(item.Stamp, item.Count); break;
    case TKind::Reopen: ReopenFile(item.Bytes); break;
  }
}

void TLogWriter::WriteLines(const TStamp& stamp, std::string_view bytes) {
  WriteLostLinesNote(stamp);
  NoteWriteResult(TryTextWrite(*out_, bytes));
}

void TLogWriter::WriteDroppedNote(const TStamp& stamp, uint64_t count) {
  if (writeError_ != 0) {
    // The file fails: the count joins the lines the next note tells lost.
    lostLines_ += count;
    return;
  }
  std::string note(stamp.data(), stamp.size());
  note += "WARNING: Log lines dropped while the log output was blocked: " + std::to_string(count) + "\n";
  WriteLines(stamp, note);
}

void TLogWriter::ReopenFile(const std::string& name) {
  // The old file gets everything written before the reopen.
  NoteWriteResult(TextFlush(*out_));
  const TLogFileOpen r = OpenLogFile(name);
  if (r.Fd < 0) {
    AddReport(u"ERROR: reopening log file: " + DecodeUtf8(r.Reason(name)) + u"; the log stays in this file");
    return;
  }
  if (out_ == &own_) {
    TryOpenTextFd(own_, r.Fd, nullptr, 0);
    reopened_ = true;
  } else {
    TryOpenTextFd(file_, r.Fd, buffer_, bufferSize_);
  }
  out_->name = name;
}

void TLogWriter::NoteWriteResult(int error) {
  if (error == 0) return;
  writeError_ = error;
  lostLines_ += out_->TakeDroppedLines();
}

void TLogWriter::WriteLostLinesNote(const TStamp& stamp) {
  if (writeError_ == 0) return;
  // Lines still waiting go out first, so that the note's own write holds
  // nothing but the note.
  int e = TextFlush(*out_);
  lostLines_ += out_->TakeDroppedLines();
  if (e != 0) {
    writeError_ = e;
    return;
  }
  // The failed write may have cut a line in the middle: it ends here, and
  // the note starts a line of its own.
  std::string note = out_->AtLineEnd() ? "" : "\n";
  note.append(stamp.data(), stamp.size());
  note += "WARNING: Log lines lost: " + std::to_string(lostLines_) + " (write error [" + std::to_string(writeError_) +
          "]: " + SysErrorTextA(writeError_) + ")\n";
  e = TryTextWrite(*out_, note);
  if (e == 0) e = TextFlush(*out_);
  out_->TakeDroppedLines();  // the note's own: told at the next try
  if (e != 0) {
    writeError_ = e;
    return;
  }
  writeError_ = 0;
  lostLines_ = 0;
}

void TLogWriter::AddReport(std::u16string line) {
  std::lock_guard<std::mutex> g(lock_);
  reports_.push_back(std::move(line));
  // Under the lock, so that Abandon's return means no more calls.
  if (OnReport && !abandoned_) OnReport();
}
