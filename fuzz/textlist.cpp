// The identifier list file of [Radio] read from any bytes.
#include "base/bytebuf.h"
#include "base/error.h"
#include "base/keylist.h"
#include "base/utf8.h"
#include "client/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzTempFile("ids.txt");
  FuzzWriteFile(path, data, size);
  TZOLSortedAnsiStringList list(true);
  TByteBuf line;
  try {
    LoadTextListFile(DecodeUtf8(path), line, list);
  } catch (const Exception&) {
    FUZZ_CHECK(list.Count() == 0);
  }
  // Each distinct line once, so never more entries than lines.
  size_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n' || data[i] == '\r';
  FUZZ_CHECK(static_cast<size_t>(list.Count()) <= lines);
  return 0;
}
