// Durations from settings and time stamps from cache files.
#include <cstring>
#include <memory>

#include "base/datetime.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The extra byte is never written, so no terminator can be relied on and the readers must stop
  // at len.
  std::unique_ptr<char[]> buf(new char[size + 1]);
  std::memcpy(buf.get(), data, size);
  const auto len = static_cast<std::ptrdiff_t>(size);

  DateTime dt = 0;
  std::ptrdiff_t error_pos = 0;
  ScanTimestampDigits(buf.get(), len, dt, error_pos);
  // The position may equal len, one past the last character, or be -1.
  FUZZ_CHECK(error_pos >= -1 && error_pos <= len);
  if (TryParseTimestamp(buf.get(), len, dt)) {
    FormatFileTimestamp(dt);
    FormatLogTimestamp(dt);
  }

  for (const std::u16string& s : {FuzzWiden(std::string_view(buf.get(), size)),
                                  FuzzUnits(std::string_view(buf.get(), size))}) {
    TDurationParts parts;
    if (ParseDuration(s, parts)) {
      // No result is compared; the conversions only have to complete for whatever duration the
      // parser accepts.
      const int64_t secs = DurationToSeconds(parts);
      DurationSecondsOnly(parts);
      TDurationParts back;
      SecondsToDuration(secs, back);
      FormatDuration(secs);
    }
  }
  return 0;
}
