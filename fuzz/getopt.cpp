// The command line: NUL-separated arguments, the first one the option string.
#include <vector>

#include "base/getopt.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  parts.push_back(cur);
  const std::string options = parts.front();
  parts.erase(parts.begin());
  TGetopt g(options, parts);
  g.AddLongOpt("width", 'w');
  g.AddLongOpt("help", 'h');
  g.AddLongOptEx("verbose", 0, kGetoptNoArgument);
  g.AddLongOptEx("log", 0, kGetoptRequiredArgument);
  g.AddLongOptEx("level", 0, kGetoptOptionalArgument);
  try {
    // Each option takes at least one byte of the input.
    for (size_t n = 0; g.GetOpt(); ++n) FUZZ_CHECK(n <= size);
  } catch (const EGetoptException& e) {
    FUZZ_CHECK(e.Position >= 0 && static_cast<size_t>(e.Position) <= e.Argument.size() + 2);
    return 0;
  }
  for (int32_t i = -1; i <= g.RestCount(); ++i) g.Get(i);
  return 0;
}
