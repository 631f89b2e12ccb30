// The payload readers of the list markers (client lists in both forms, the
// count, the changes, the speaker, messenger and cache markers, and the
// administrator, access, block/mute, mode and notice lists) reading a server
// that sends any bytes, delivered in chunks of any size.
#include "base/error.h"
#include "fuzz_conv.h"
#include "fuzz_util.h"
#include "protocol/clientlines.h"
#include "protocol/serverlists.h"
#include "scriptconn.h"

namespace {

template <typename T>
void CheckCount(const std::vector<T>& list) {
  FUZZ_CHECK(list.size() <= static_cast<size_t>(kListCountMax));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t marker = in.Byte();
  const int32_t chunk = 1 + in.Byte() % 64;
  TScriptConnection c(in.Rest(), chunk);
  TAnsiUnicodeConverter& conv = FuzzConverter();
  TZOLClientInfoState state;
  state.Cache.resize(kClientCacheSize);
  TZOLClientsArray clients(3);
  try {
    switch (marker % 16) {
      case 0: CheckCount(ReadClientListTag(c, conv)); break;
      case 1: CheckCount(ReadClientListTLV(c, conv)); break;
      case 2: CheckCount(ReadClientCount(c)); break;
      case 3: ReadClientListChanges(c, clients, conv); break;
      case 4: ReadSpeakerRecord(c, state, conv); break;
      case 5: ReadMessengerRecord(c, state, conv); break;
      case 6: {
        // The cache markers one after another, as a server may send them.
        for (int i = 0; i < 8; ++i) {
          const int32_t index = (i % 3 == 0)   ? ReadCacheElement(c, state, conv)
                                : (i % 3 == 1) ? UseCacheElementAsSpeaker(c, state)
                                               : UseCacheElementAsMessenger(c, state);
          FUZZ_CHECK(index >= 0 && index < kClientCacheSize);
        }
        break;
      }
      case 7: CheckCount(ReadAdminListTag(c, conv)); break;
      case 8: CheckCount(ReadAdminListTLV(c, conv)); break;
      case 9: CheckCount(ReadAccessListTag(c, conv)); break;
      case 10: CheckCount(ReadAccessListTLV(c, conv)); break;
      case 11: CheckCount(ReadBlockMuteListTag(c, conv)); break;
      case 12: CheckCount(ReadBlockMuteListTLV(c, conv)); break;
      case 13: {
        const TZOLModesArray modes = ReadAccessModes(c);
        CheckCount(modes);
        bool connections = true, talk = false;
        ApplyAccessModes(modes, connections, talk);
        break;
      }
      case 14: CheckCount(ReadNotices(c, false, conv)); break;
      default: CheckCount(ReadNotices(c, true, conv)); break;
    }
  } catch (const Exception&) {
  }
  FUZZ_CHECK(c.Pos <= c.Input.size());
  FUZZ_CHECK(state.Cache.size() == static_cast<size_t>(kClientCacheSize));
  return 0;
}
