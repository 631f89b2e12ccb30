// The block socket's buffered receives (lines, terminators, exact counts,
// single bytes, packets) from a peer that sends any bytes.
#include "base/error.h"
#include "net/blocksocket.h"
#include "fuzz_util.h"
#include "sockpair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  // Up to 16 bytes choose the calls and up to 4 form the terminator; the peer sends what is left.
  const std::string script = in.Bytes(16);
  const std::string terminator = in.Bytes(4);
  const std::string stream = in.Rest();

  TFuzzSocketPair pair;
  pair.Answer(stream);
  TBlockSocket s;
  s.RaiseOnError = false;
  s.Descriptor = pair.Release();
  // Sums the bytes handed back. The single byte of case 3 is not added, so the sum may fall short
  // of what was consumed but must not exceed the stream.
  size_t taken = 0;
  try {
    for (size_t i = 0; i < script.size() && s.LastError == 0; ++i) {
      const uint8_t op = static_cast<uint8_t>(script[i]);
      // The remainder picks the call and op / 6, at most 42, its size: 20 gives case 2 with a
      // count of 3.
      switch (op % 6) {
        case 0: {
          const std::string line = s.RecvLine(500);
          taken += line.size();
          break;
        }
        case 1: {
          // Adding 1 keeps the length limit above zero, and a line feed stands in for an empty
          // terminator.
          const std::string part = s.RecvUntil(500, terminator.empty() ? std::string("\n") : terminator, op / 6 + 1);
          FUZZ_CHECK(part.size() <= static_cast<size_t>(op / 6 + 1));
          taken += part.size();
          break;
        }
        case 2: {
          const std::string part = s.RecvBufferStr(op / 6, 500);
          // An exact count is all or nothing, whereas RecvBufferEx below may return fewer bytes
          // than asked.
          FUZZ_CHECK(part.empty() || part.size() == static_cast<size_t>(op / 6));
          taken += part.size();
          break;
        }
        case 3:
          s.RecvByte(500);
          break;
        case 4: {
          const std::string part = s.RecvPacket(500);
          taken += part.size();
          break;
        }
        default: {
          char buf[64];
          const int n = s.RecvBufferEx(buf, op / 6 % 64, 500);
          FUZZ_CHECK(n >= 0 && n <= op / 6 % 64);
          taken += static_cast<size_t>(n);
          break;
        }
      }
      FUZZ_CHECK(taken <= stream.size());
    }
  } catch (const Exception&) {
  }
  return 0;
}
