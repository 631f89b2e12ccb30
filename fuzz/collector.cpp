// The collector assembling lines from a stream that delivers any bytes in
// any pieces, with every long-line policy and line limit.
#include <algorithm>

#include "net/collector.h"
#include "fuzz_util.h"

namespace {

// A stream that hands out the input in pieces whose sizes the input chooses
// (0 = nothing now), then ends or fails.
class TFuzzCollector : public TCollectorBase {
 public:
  TFuzzCollector(uint32_t bufSize, std::string stream, std::string pieces, bool failAtEnd)
      : TCollectorBase(bufSize), stream_(std::move(stream)), pieces_(std::move(pieces)), failAtEnd_(failAtEnd) {}

 protected:
  uint8_t Read(uint8_t* buf, uint32_t count, uint32_t& got) override {
    got = 0;
    if (pos_ >= stream_.size()) return failAtEnd_ ? kCollectorReadError : kCollectorReadEof;
    if (count == 0) return kCollectorReadOk;
    uint32_t piece = pieces_.empty() ? 255u : static_cast<uint8_t>(pieces_[next_++ % pieces_.size()]);
    if (piece == 0 && lastEmpty_) piece = 1;  // "nothing now" never twice in a row
    lastEmpty_ = piece == 0;
    piece = std::min<uint32_t>({piece, count, static_cast<uint32_t>(stream_.size() - pos_)});
    std::copy_n(stream_.data() + pos_, piece, buf);
    pos_ += piece;
    got = piece;
    return kCollectorReadOk;
  }

 private:
  std::string stream_;
  std::string pieces_;
  bool failAtEnd_;
  size_t pos_ = 0;
  size_t next_ = 0;
  bool lastEmpty_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const uint32_t bufSize = in.Byte() * 8u;
  const uint32_t maxLen = in.Byte() * 4u;
  const std::string pieces = in.Bytes(16);
  const std::string stream = in.Rest();

  TFuzzCollector c(bufSize, stream, pieces, mode & 4);
  FUZZ_CHECK(c.BufSize() >= 128 && c.BufSize() % 128 == 0);
  c.LongLinePolicy = mode % 3;
  c.EofDropsPartial = mode & 8;
  c.DefaultTimeout = -1;
  size_t lines = 0;
  try {
    for (int round = 0; round < 100000; ++round) {
      c.StartLine(0, maxLen);
      int32_t r = kCollectMore;
      int zeroReads = 0;
      while ((r = c.CollectAt(0)) == kCollectMore) {
        // Only an empty piece gives "more", and a byte comes before the next one.
        FUZZ_CHECK(++zeroReads <= static_cast<int>(stream.size()) + 1);
      }
      if (r == kCollectLine) {
        ++lines;
        FUZZ_CHECK(c.Line().size() <= maxLen);
        FUZZ_CHECK(c.Line().find('\n') == std::string::npos);
        FUZZ_CHECK(c.Line().size() <= stream.size());
        continue;
      }
      if (r == kCollectTooLong) {
        FUZZ_CHECK(c.LongLinePolicy == kLongLineFail);
        break;
      }
      FUZZ_CHECK(r == kCollectEof || r == kCollectReadError);
      FUZZ_CHECK(c.Mode() == kCollectorIdle);
      break;
    }
  } catch (const ECollectorExceededStringLength&) {
    FUZZ_CHECK(c.LongLinePolicy == kLongLineRaise);
  }
  // Never more lines than line feeds, plus the unended last one.
  FUZZ_CHECK(lines <= static_cast<size_t>(std::count(stream.begin(), stream.end(), '\n')) + 1);
  return 0;
}
