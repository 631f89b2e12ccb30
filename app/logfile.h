#pragma once
// Opening the log file: for appending, created 0640 when missing, never
// through a symbolic link (a link planted at the log's name is refused, not
// followed). Plain functions for the main thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TTextFile;

// The open descriptor, or -1 with errno set.
int OpenLogFileFd(const std::string& name) noexcept;
// Opens the log into file with the given buffer: 0 or the error number.
int TryOpenLogFile(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept;

// Collapses repeated log lines: a line is written up to kWritten times in
// the window after its first time, and beyond that only counted (a line
// repeated a few times on purpose stays as it is); the count goes out as one line
// ("Repeated N times: <line>") before the next line that is written once the
// window has passed. The last few distinct lines are followed, so lines that
// come in turns (a message flood's header and text) collapse too. A flood
// thus costs a few lines a window. One thread (the log writer's).
class TLogRepeatFilter {
 public:
  static constexpr uint32_t kDefaultWindowMs = 2000;
  static constexpr size_t kFollowed = 4;
  static constexpr uint32_t kWritten = 3;
  explicit TLogRepeatFilter(uint32_t windowMs = kDefaultWindowMs) : windowMs_(windowMs) {}

  // True when text must be written at tick now; summaries receives the count
  // lines to write first (emptied first).
  bool Admit(std::u16string_view text, uint32_t now, std::vector<std::u16string>& summaries);

 private:
  struct TFollowed {
    std::u16string text;
    uint32_t since = 0;
    uint32_t written = 1;  // in the current window
    uint32_t repeats = 0;  // not written in the current window
  };
  static void Summarise(TFollowed& f, std::vector<std::u16string>& summaries);

  const uint32_t windowMs_;
  std::vector<TFollowed> followed_;
};
