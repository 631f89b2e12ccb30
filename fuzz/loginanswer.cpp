// The server's answers around a login, each from any bytes: the version
// line, the answer line (refusals, access level, option word, texts), the
// login phases of both login versions (backup server, control value), the
// networks list, the main-server checker's checks of a probe's two lines,
// and the System Manager's answers to password and registration requests.
#include "base/error.h"
#include "base/tag.h"
#include "fuzz_conv.h"
#include "fuzz_util.h"
#include "protocol/checker.h"
#include "protocol/loginanswer.h"
#include "protocol/sysmanager.h"
#include "scriptconn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string line = in.Rest();
  TAnsiUnicodeConverter& conv = FuzzConverter();
  const bool utf8 = (mode & 1) != 0;

  ParseClientLastVersion(line);
  TTagItemListN<64> items;
  ParseTagItems(items, line);
  TZOLLoginAnswer answer;
  answer.Options = (mode & 2) ? 0x0F : 0;
  int refusals = 0;
  try {
    ParseLoginAnswer(items, line, conv, u"secret", answer, [&](int32_t counter) {
      FUZZ_CHECK(counter >= kLoginCountDuplOrError && counter <= kLoginCountAttempts);
      ++refusals;
    }, [] {});
    FUZZ_CHECK(answer.AccessLevel <= ZOL_ACCESS_SERVOWNER);
  } catch (const Exception&) {
  }
  // Both login versions' first phase over the same answer.
  int backups = 0;
  TZolProtoLink link{[&](const std::u16string& host, int32_t port) {
    FUZZ_CHECK(!host.empty() && port > 0 && port <= 65535);
    ++backups;
  }};
  for (const int32_t version : {2014004, 2010002}) {
    try {
      std::unique_ptr<TZolProtoCustom> strategy = ChooseLoginStrategy(version, 2014004, link);
      strategy->LoginPhase1(utf8, conv, items);
      strategy->LoginPhase2();
    } catch (const Exception&) {
    }
  }
  // The networks marker's payload.
  TScriptConnection c(line, 1 + (mode >> 4));
  TZOLNetworksArray networks;
  try {
    ReadNetworksList(c, utf8, conv, networks);
    FUZZ_CHECK(!networks.empty() && networks.size() <= 65535);
  } catch (const Exception&) {
  }
  // The main-server checker's view of the same two lines.
  for (auto check : {CheckProbeVersionLine, CheckProbeAnswerLine}) {
    try {
      check(line);
    } catch (const Exception&) {
    }
  }
  // The System Manager's one answer line.
  ClassifyPasswordAnswer(line);
  ClassifyRegistrationAnswer(line);
  HasAnswerControlBytes(line);
  return 0;
}
