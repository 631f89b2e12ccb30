#pragma once
// Opening the log file: for appending, created 0640 when missing, never
// through a symbolic link (a link planted at the log's name is refused, not
// followed), never waiting on what is at the name, only a regular file (a
// FIFO, a socket or a device at the log's name is refused), and only one of
// this process's user (a file another account made first is refused); plain
// functions for any thread. And the filter that keeps a flood from filling
// the log.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TTextFile;

// The bytes of a log line's time stamp ("2024-05-01 12:00:00.000: ").
inline constexpr size_t kLogStampSize = 25;

// What opening the log gave: the descriptor, or -1 and why.
struct TLogFileOpen {
  int Fd = -1;
  int Error = 0;                  // the system error of a failed open
  const char* Refused = nullptr;  // what is at the name instead of a regular file ("a FIFO")
  bool Foreign = false;           // a regular file of another user, refused
  uid_t Owner = 0;                // that user
  // Why it failed, as one line of 8-bit text naming the file (empty when open).
  std::string Reason(const std::string& name) const;
};

// Opens without waiting on what is at the name (a FIFO without a reader
// fails at once instead of holding the open); a regular file's descriptor is
// blocking again when it is handed out, as the writes to it expect.
TLogFileOpen OpenLogFile(const std::string& name) noexcept;
// Opens the log into file with the given buffer: 0, the error number, or -1
// when something else than a regular file of this user is at the name.
int TryOpenLogFile(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept;

// What a log line is, for the flood limits.
enum class TLogLineKind : uint8_t {
  Own,     // the client's own doing: only repeats collapse
  Server,  // caused by what the server sends: repeats collapse, and a byte budget bounds the rest
  Tally,   // a count of what was dropped elsewhere: always written as it is, the server budget spent
};
// The states whose last line always reaches the log.
enum class TLogState : uint8_t { Ptt, Carrier, Tx, Rx };
inline constexpr size_t kLogStates = 4;

// Where a filter's lines go: the time stamp the line carries (the log's
// line prefix) and the text.
using TLogSink = std::function<void(std::string_view stamp, std::u16string_view text)>;

// A byte budget that refills at a steady rate up to a ceiling. Spending may
// take it below zero (a group of lines that belong together is not cut);
// lines wait until it is above zero again. One thread.
class TLogBudget {
 public:
  TLogBudget(uint32_t bytesPerSecond, uint32_t ceilingBytes) noexcept;
  // Adds what the time since the last refill earned.
  void Refill(uint32_t now) noexcept;
  bool Open() const noexcept { return balance_ > 0; }
  // Spent a ceiling beyond empty: even a group that began must stop.
  bool Overdrawn() const noexcept { return balance_ <= -ceiling_; }
  void Spend(size_t bytes) noexcept { balance_ -= static_cast<int64_t>(bytes) * 1000; }

 private:
  const int64_t rate_;     // milli-bytes per ms
  const int64_t ceiling_;  // milli-bytes
  int64_t balance_;        // milli-bytes
  uint32_t last_ = 0;
  bool started_ = false;
};

// The log's flood limits; all lines of the log pass through it, and every
// line it writes, its own count lines and notes included, goes to the sink
// handed in, so its callers cannot differ in what reaches the log.
// - Repeats: a line is written up to kWritten times in the window after its
//   first time and beyond that counted; the last few distinct lines are
//   followed (least recently seen goes first), so lines in turns (a
//   message's header and text) collapse too. A count goes out as
//   "Repeated N times: <line>" (a single line as itself) once its window has
//   passed, and in any case before the next line that is written.
// - Server lines spend a byte budget, before the repeats are looked at: the
//   first line of a group decides for the group (its lines share a stamp and
//   stay together); while the budget is spent they are left out and
//   counted, and a note with the count,
//   "WARNING: Log lines left out in a flood: N", goes out before the next
//   line that is written or once the budget allows.
// - Tally lines carry the counts of what was dropped before the log (voice,
//   messages, hook runs): left out or collapsed, their counts would be
//   lost, so they pass whatever the budgets, after what is owed. Their
//   makers send one now and then, never one per item; they spend the server
//   budget, as they come with a flood.
// - State lines (PTT, carrier, TX and RX start and stop) never collapse;
//   they spend a budget of their own, and while it is spent the newest line
//   of each state is held (the one it replaces counted as left out) and
//   written with its own stamp before the next line that is written, at
//   Poll once the budget allows, or at Flush. So the log's last line of a
//   state is the state's last change.
// Whatever is owed comes out at Flush (exit, a closing file). One thread
// (the one that makes the log's lines, before the log writer gets them).
class TLogFilter {
 public:
  struct TLimits {
    uint32_t RepeatWindowMs = 2000;
    // About 600 kB of server lines a minute, a burst of 50 kB (a log's
    // start, a long client list) at once.
    uint32_t ServerBytesPerSecond = 10000;
    uint32_t ServerBurstBytes = 50000;
    uint32_t StateBytesPerSecond = 2000;
    uint32_t StateBurstBytes = 10000;
  };
  static constexpr size_t kFollowed = 4;
  static constexpr uint32_t kWritten = 3;
  // Counts of lines no longer followed wait in a list this long; beyond it
  // they join the left-out count.
  static constexpr size_t kOwedCounts = 16;

  TLogFilter() : TLogFilter(TLimits{}) {}
  explicit TLogFilter(const TLimits& limits);
  TLogFilter(const TLogFilter&) = delete;
  TLogFilter& operator=(const TLogFilter&) = delete;

  // The next lines are a new group (one stamp, one budget decision).
  void BeginGroup() noexcept { group_ = TGroup::Undecided; }
  // A line of kind at tick now with the stamp it would carry: the sink gets
  // what is owed and then the line, or nothing while it is left out.
  void Write(std::u16string_view text, TLogLineKind kind, uint32_t now, std::string_view stamp, const TLogSink& sink);
  // A line telling state's new value.
  void WriteState(TLogState state, std::u16string_view text, uint32_t now, std::string_view stamp,
                  const TLogSink& sink);
  // Writes what has come due by now; stamp is the current one.
  void Poll(uint32_t now, std::string_view stamp, const TLogSink& sink);
  // Writes everything owed, whatever the budgets.
  void Flush(std::string_view stamp, const TLogSink& sink);
  // A held line, a count or a note waits to be written.
  bool Owing() const noexcept;

 private:
  enum class TGroup : uint8_t { Undecided, Pass, LeftOut };
  enum class TSettle : uint8_t { Due, All };
  struct TFollowed {
    std::u16string text;
    uint32_t since = 0;     // the window's start
    uint32_t written = 1;   // in the current window
    uint32_t repeats = 0;   // counted, not yet told
    uint64_t seen = 0;      // sequence number of the last time
  };
  struct TCount {
    std::u16string text;
    uint32_t repeats = 0;
    uint64_t seq = 0;
  };
  struct THeld {
    std::string stamp;
    std::u16string text;
    uint64_t seq = 0;
    bool held = false;
  };

  void Refill(uint32_t now) noexcept;
  // False when text is a repeat, now counted.
  bool PassRepeats(std::u16string_view text, uint32_t now);
  // A count of a line no longer followed, kept until written.
  void Owe(TFollowed& f);
  // Writes what is owed (Due: what Poll may write at now), then nothing else.
  void Settle(TSettle how, uint32_t now, std::string_view stamp, const TLogSink& sink);
  // The line itself, after everything owed.
  void Pass(std::u16string_view text, TLogBudget* budget, uint32_t now, std::string_view stamp,
            const TLogSink& sink);

  const uint32_t windowMs_;
  TLogBudget server_;
  TLogBudget state_;
  TGroup group_ = TGroup::Undecided;
  uint64_t seq_ = 0;
  std::vector<TFollowed> followed_;
  std::vector<TCount> owed_;
  THeld held_[kLogStates];
  uint64_t leftOut_ = 0;
};
