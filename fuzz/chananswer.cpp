// The tool's side of the local command channel reading what a running
// client (or anything else listening on the command port) answers: the
// one-line and the counted multi-line answers over a real loopback
// connection, then the printers of the lines and of a client list.
#include <cstdio>

#include "base/error.h"
#include "command/communicator.h"
#include "command/requests.h"
#include "fuzz_util.h"
#include "loopbackpeer.h"
#include "protocol/clientlines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TAnswerPeer* peer = new TAnswerPeer();
  static FILE* sink = std::fopen("/dev/null", "w");
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  peer->SetAnswer(in.Rest());

  TZOLCommandSettings s;
  s.CommandPort = peer->Port();
  s.IPVersion = kCommandIPv4Only;
  TZOLCommandCommunicator c(s);
  c.ConnectTimeoutMs = 2000;
  c.ReadTimeoutMs = 2000;
  uint8_t answer = 0;
  if (mode & 1) {
    const int32_t err = c.Request("00B:00\r\n", answer);
    if (err == 0) FUZZ_CHECK(answer < kChannelAnswerCount);
    ReportChannelResult(err, answer, u"request", nullptr, sink);
    return 0;
  }
  TZOLChannelCommandAnswerList lines;
  const int32_t err = c.RequestLines("00M:00\r\n", answer, lines);
  if (err == 0) FUZZ_CHECK(answer < kChannelAnswerCount);
  if (err != 0 || answer != kAnswerOk) FUZZ_CHECK(lines.empty());
  ReportChannelResult(err, answer, u"request", nullptr, sink);
  PrintChannelAnswerLines(lines, nullptr, sink);
  // The client list as the shell prints it: each line a TLV client line.
  PrintChannelClientList(
      u';', nullptr, lines,
      [](std::string_view line, char16_t separator) {
        TZOLClientRec r;
        ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), r, nullptr);
        return r.Id + separator + r.Operator;
      },
      sink, sink);
  return 0;
}
