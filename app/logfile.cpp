#include "app/logfile.h"

#include <fcntl.h>

#include <cerrno>

#include "base/fileops.h"

int OpenLogFileFd(const std::string& name) noexcept {
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
  return OpenCloexecNoIntr(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640);
}

int TryOpenLogFile(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept {
  const int fd = OpenLogFileFd(name);
  if (fd < 0) return errno;
  file.name = name;
  return TryOpenTextFd(file, fd, buffer, size);
}

void TLogRepeatFilter::Summarise(TFollowed& f, std::vector<std::u16string>& summaries) {
  if (f.repeats == 0) return;
  const std::string n = std::to_string(f.repeats);
  summaries.push_back(u"Repeated " + std::u16string(n.begin(), n.end()) + u" times: " + f.text);
  f.repeats = 0;
}

bool TLogRepeatFilter::Admit(std::u16string_view text, uint32_t now, std::vector<std::u16string>& summaries) {
  summaries.clear();
  TFollowed* same = nullptr;
  for (TFollowed& f : followed_) {
    if (f.text == text) same = &f;
    // Every run whose window has passed is told now, before the new line.
    if (now - f.since >= windowMs_) Summarise(f, summaries);
  }
  if (same != nullptr && now - same->since < windowMs_) {
    if (same->written < kWritten) {
      ++same->written;
      return true;
    }
    ++same->repeats;
    return false;
  }
  if (same != nullptr) {
    same->since = now;
    same->written = 1;
    return true;
  }
  if (followed_.size() >= kFollowed) {
    Summarise(followed_.front(), summaries);
    followed_.erase(followed_.begin());
  }
  followed_.push_back(TFollowed{std::u16string(text), now, 1, 0});
  return true;
}
