// The "|"-separated lines of the cache and table files.
#include <cstring>
#include <memory>
#include <vector>

#include "base/fields.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  // Gives 0..11 fields, so an empty field array is tried too.
  const int32_t count = in.Byte() % 12;
  const char delimiter = static_cast<char>(in.Byte());
  const std::string rest = in.Rest();
  std::unique_ptr<char[]> line(new char[rest.size() + 1]);
  std::memcpy(line.get(), rest.data(), rest.size());
  std::vector<TSplitField> fields(static_cast<size_t>(count));
  const int32_t n = SplitLineFields(std::string_view(line.get(), rest.size()), delimiter, fields);
  // The only negative result accepted is -2. A first byte of 30 gives count 6, so otherwise n must
  // be 0..6.
  FUZZ_CHECK(n == -2 || (n >= 0 && n <= count));
  if (n >= 0) {
    // Goes over all count entries, not just the first n, so unused ones must point into the line
    // as well.
    for (const TSplitField& f : fields) {
      FUZZ_CHECK(f.Length >= 0 && f.Data >= line.get() && f.Data + f.Length <= line.get() + rest.size());
    }
  }
  return 0;
}
