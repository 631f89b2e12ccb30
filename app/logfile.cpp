#include "app/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fileops.h"
#include "base/regularfile.h"
#include "base/utf8.h"
#include "net/tick.h"

std::string TLogFileOpen::Reason(const std::string& name) const {
  if (Refused != nullptr) return "\"" + name + "\" is " + Refused + ", not a regular file: refused";
  if (Foreign) return "\"" + name + "\" belongs to another user (UID " + std::to_string(Owner) + "): refused";
  if (Fd < 0) return FileOpenOrCreateErrorText(Error, name);
  return {};
}

TLogFileOpen OpenLogFile(const std::string& name) noexcept {
  TLogFileOpen r;
  if (name.empty()) {
    r.Error = ENOENT;
    return r;
  }
  // Writes to a regular file do not wait on O_NONBLOCK anyway, but one
  // with a lock or on a file system that honours the flag would fail with
  // EAGAIN and lose lines: the descriptor comes back blocking.
  const TRegularOpen open = OpenRegularNoWait(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640);
  r.Error = open.Error;
  r.Refused = open.Refused;
  if (!open.Ok()) return r;
  // A file another account made first (in a shared folder) stays theirs:
  // they would read every line, and could cut or forge it.
  if (open.Stat.st_uid != ::geteuid()) {
    ::close(open.Fd);
    r.Foreign = true;
    r.Owner = open.Stat.st_uid;
    return r;
  }
  r.Fd = open.Fd;
  return r;
}

int TryOpenLogFile(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept {
  const TLogFileOpen r = OpenLogFile(name);
  if (r.Fd < 0) return r.Refused != nullptr || r.Foreign ? -1 : r.Error;
  file.name = name;
  return TryOpenTextFd(file, r.Fd, buffer, size);
}

TLogBudget::TLogBudget(uint32_t bytesPerSecond, uint32_t ceilingBytes) noexcept
    : rate_(bytesPerSecond), ceiling_(static_cast<int64_t>(ceilingBytes) * 1000), balance_(ceiling_) {}

void TLogBudget::Refill(uint32_t now) noexcept {
  if (started_) balance_ = std::min(ceiling_, balance_ + static_cast<int64_t>(TickDiff(last_, now)) * rate_);
  started_ = true;
  last_ = now;
}

namespace {

// What a line costs in the log: its bytes (at most those of UTF-8), the
// stamp and the line feed.
constexpr size_t kStampAndLineEnd = 26;
size_t LineCost(std::u16string_view text) noexcept {
  return static_cast<size_t>(WideUtf8Length(text)) + kStampAndLineEnd;
}

std::u16string Decimal(uint64_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

TLogFilter::TLogFilter(const TLimits& limits)
    : windowMs_(limits.RepeatWindowMs),
      server_(limits.ServerBytesPerSecond, limits.ServerBurstBytes),
      state_(limits.StateBytesPerSecond, limits.StateBurstBytes) {}

void TLogFilter::Refill(uint32_t now) noexcept {
  server_.Refill(now);
  state_.Refill(now);
}

void TLogFilter::Write(std::u16string_view text, TLogLineKind kind, uint32_t now, std::string_view stamp,
                       const TLogSink& sink) {
  Refill(now);
  ++seq_;
  if (kind == TLogLineKind::Tally) {
    Pass(text, &server_, now, stamp, sink);
    return;
  }
  // The budget first: a group left out leaves nothing for the repeats to
  // count, and one that passes has its repeats collapsed for free.
  if (kind == TLogLineKind::Server) {
    if (group_ == TGroup::Undecided) group_ = server_.Open() ? TGroup::Pass : TGroup::LeftOut;
    if (group_ == TGroup::Pass && server_.Overdrawn()) group_ = TGroup::LeftOut;
    if (group_ == TGroup::LeftOut) {
      ++leftOut_;
      return;
    }
  }
  if (!PassRepeats(text, now)) return;
  Pass(text, kind == TLogLineKind::Server ? &server_ : nullptr, now, stamp, sink);
}

void TLogFilter::WriteState(TLogState state, std::u16string_view text, uint32_t now, std::string_view stamp,
                            const TLogSink& sink) {
  Refill(now);
  ++seq_;
  if (state_.Open()) {
    Pass(text, &state_, now, stamp, sink);
    return;
  }
  THeld& h = held_[static_cast<size_t>(state)];
  if (h.held) ++leftOut_;
  h.stamp.assign(stamp);
  h.text.assign(text);
  h.seq = seq_;
  h.held = true;
}

void TLogFilter::Poll(uint32_t now, std::string_view stamp, const TLogSink& sink) {
  Refill(now);
  Settle(TSettle::Due, now, stamp, sink);
}

void TLogFilter::Flush(std::string_view stamp, const TLogSink& sink) { Settle(TSettle::All, 0, stamp, sink); }

bool TLogFilter::Owing() const noexcept {
  return leftOut_ > 0 || !owed_.empty() ||
         std::any_of(std::begin(held_), std::end(held_), [](const THeld& h) { return h.held; }) ||
         std::any_of(followed_.begin(), followed_.end(), [](const TFollowed& f) { return f.repeats > 0; });
}

bool TLogFilter::PassRepeats(std::u16string_view text, uint32_t now) {
  auto same = std::find_if(followed_.begin(), followed_.end(), [&](const TFollowed& f) { return f.text == text; });
  if (same != followed_.end()) {
    same->seen = seq_;
    if (TickDiff(same->since, now) >= windowMs_) {
      // A new window; the old one's count is told before this line.
      same->since = now;
      same->written = 1;
      return true;
    }
    if (same->written < kWritten) {
      ++same->written;
      return true;
    }
    ++same->repeats;
    return false;
  }
  if (followed_.size() >= kFollowed) {
    auto oldest = std::min_element(followed_.begin(), followed_.end(),
                                   [](const TFollowed& a, const TFollowed& b) { return a.seen < b.seen; });
    Owe(*oldest);
    followed_.erase(oldest);
  }
  followed_.push_back(TFollowed{std::u16string(text), now, 1, 0, seq_});
  return true;
}

void TLogFilter::Owe(TFollowed& f) {
  if (f.repeats == 0) return;
  if (owed_.size() < kOwedCounts)
    owed_.push_back(TCount{f.text, f.repeats, f.seen});
  else
    leftOut_ += f.repeats;
  f.repeats = 0;
}

void TLogFilter::Settle(TSettle how, uint32_t now, std::string_view stamp, const TLogSink& sink) {
  const bool all = how == TSettle::All;
  // Held state lines first: their stamps are older than the current one.
  if (all || state_.Open()) {
    // Oldest first; there are only a handful, so each round picks the oldest.
    for (;;) {
      THeld* next = nullptr;
      for (THeld& h : held_)
        if (h.held && (next == nullptr || h.seq < next->seq)) next = &h;
      if (next == nullptr) break;
      next->held = false;
      state_.Spend(LineCost(next->text));
      sink(next->stamp, next->text);
    }
  }
  // A count whose window still runs waits for it at Poll.
  for (TFollowed& f : followed_)
    if (f.repeats > 0 && (all || TickDiff(f.since, now) >= windowMs_)) Owe(f);
  // The note comes after the held lines, which it tells about, and before
  // the counts, which mostly belong to the line about to be written.
  const bool holding = std::any_of(std::begin(held_), std::end(held_), [](const THeld& h) { return h.held; });
  if (leftOut_ > 0 && (all || (server_.Open() && !holding))) {
    const std::u16string note = u"WARNING: Log lines left out in a flood: " + Decimal(leftOut_);
    leftOut_ = 0;
    server_.Spend(LineCost(note));
    sink(stamp, note);
  }
  // Counts in the order of their lines' last times.
  std::sort(owed_.begin(), owed_.end(), [](const TCount& a, const TCount& b) { return a.seq < b.seq; });
  for (const TCount& c : owed_) {
    const std::u16string line = c.repeats == 1 ? c.text : u"Repeated " + Decimal(c.repeats) + u" times: " + c.text;
    server_.Spend(LineCost(line));
    sink(stamp, line);
  }
  owed_.clear();
}

void TLogFilter::Pass(std::u16string_view text, TLogBudget* budget, uint32_t now, std::string_view stamp,
                      const TLogSink& sink) {
  Settle(TSettle::All, now, stamp, sink);
  if (budget != nullptr) budget->Spend(LineCost(text));
  sink(stamp, text);
}
