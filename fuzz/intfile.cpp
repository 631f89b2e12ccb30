// The integer file (the PID file) read from any bytes.
#include "base/error.h"
#include "base/smallfiles.h"
#include "base/utf8.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzTempFile("zol.pid");
  FuzzWriteFile(path, data, size);
  int32_t value = -7;
  if (ReadIntFile(DecodeUtf8(path), value)) {
    FUZZ_CHECK(value > 0);
  } else {
    FUZZ_CHECK(value == -7);
  }
  return 0;
}
