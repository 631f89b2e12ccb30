// Request lines of the local command channel as a local peer may send them:
// the whole-line check of every request letter and the field-shape readers.
#include "command/requests.h"
#include "fuzz_util.h"

namespace {

// A shape reader stays inside the body and moves the cursor by what it took.
template <typename TRec, typename TFn>
void ReadShape(const std::string& body, TFn fn) {
  const char* cursor = body.data();
  int32_t remaining = static_cast<int32_t>(body.size());
  TRec rec;
  if (fn(cursor, remaining, rec)) {
    FUZZ_CHECK(remaining >= 0 && cursor + remaining == body.data() + body.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so a read past the line's end is caught.
  const std::string line(reinterpret_cast<const char*>(data), size);
  TChannelRequest request;
  if (ParseChannelRequest(line, request)) {
    FUZZ_CHECK(line.size() >= 4 && request.Letter == line[2] && request.Time >= 0);
    ChannelRequestNeedsManager(request);
    ChannelRequestLogText(request);
  }
  ReadShape<TCommandParse_Str>(line, ParseCmdStr);
  ReadShape<TCommandParse_StrStr>(line, ParseCmdStrStr);
  ReadShape<TCommandParse_StrUInt32Str>(line, ParseCmdStrUInt32Str);
  ReadShape<TCommandParse_StrStrStrInt32>(line, ParseCmdStrStrStrInt32);
  uint8_t code = 0;
  if (ParseChannelAnswer(line, code)) FUZZ_CHECK(code < kChannelAnswerCount);
  return 0;
}
