// One client line of the server in each of its forms: the status byte, the
// TLV line, the tag line, a list change applied to a list, the count line
// and the client-cache lines.
#include "base/error.h"
#include "fuzz_conv.h"
#include "fuzz_util.h"
#include "protocol/clientlines.h"

namespace {

// The byte fields a parsed status may give.
void CheckStatusFields(const TZOLClientRec& r) {
  FUZZ_CHECK(r.Status <= 2 && r.Muted <= 1 && r.ListenOnly <= 1 && r.ClientType <= 2 && r.Extended <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const uint8_t listSize = in.Byte() % 8;
  const std::string line = in.Rest();
  TAnsiUnicodeConverter& conv = FuzzConverter();

  TZOLClientRec r;
  if (line.size() >= 2 && ParseClientStatusByte(line.data(), r)) CheckStatusFields(r);
  try {
    // An exact copy, so a read past the line's end is caught.
    std::string exact(line);
    TZOLClientRec t;
    ParseClientLineTLV(exact.data(), static_cast<int32_t>(exact.size()), t, (mode & 1) ? &conv : nullptr);
    CheckStatusFields(t);
  } catch (const Exception&) {
  }
  TZOLClientRec tag;
  tag.ClientType = 2;
  ParseClientLineTag(line, tag, conv);
  FUZZ_CHECK(tag.Extended == 0 && tag.ClientType <= 2);

  TZOLClientsArray list(listSize);
  for (uint8_t i = 0; i < listSize; ++i) list[i].Id = std::u16string(1, static_cast<char16_t>(u'a' + i));
  try {
    ApplyClientListChange(line, list, conv);
  } catch (const Exception&) {
  }
  FUZZ_CHECK(list.size() <= static_cast<size_t>(listSize) + 1);

  try {
    const int32_t n = ParseListCount(line, "bad count");
    FUZZ_CHECK(n >= 0 && n <= kListCountMax);
  } catch (const Exception&) {
  }

  TZOLClientInfoState state;
  state.Cache.resize(kClientCacheSize);
  for (const bool speaker : {true, false}) {
    try {
      const int32_t index = ApplyCacheElementLine(line, state, conv);
      FUZZ_CHECK(index >= 0 && index < kClientCacheSize && state.Cache[index].Filled == 1);
      FUZZ_CHECK(ApplyCacheUseLine(line, state, speaker) == index);
      FUZZ_CHECK(speaker ? state.SpeakerRecValid == 1 : state.MessengerRecValid == 1);
    } catch (const Exception&) {
    }
  }
  FUZZ_CHECK(state.Cache.size() == static_cast<size_t>(kClientCacheSize));
  return 0;
}
