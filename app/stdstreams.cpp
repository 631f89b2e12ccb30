#include "app/stdstreams.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/daemon.h"

bool OpenStandardStreams() noexcept {
  int stream = -1;
  const int error = OpenClosedStdStreams(stream);
  if (error == 0) return true;
  static constexpr const char* kNames[] = {"input", "output", "error"};
  char line[256];
  const int n = std::snprintf(line, sizeof line, "ERROR: Standard %s is closed and cannot be opened on %s: %s\n",
                              kNames[stream], kNullDevicePath, std::strerror(error));
  const size_t size = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  // A stream that is still closed refuses the write: nothing else is open
  // yet that could have taken its number.
  if (::write(STDOUT_FILENO, line, size) < 0) (void)!::write(STDERR_FILENO, line, size);
  return false;
}
