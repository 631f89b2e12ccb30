/*
 * Resets a client record to an available PC client with empty texts, and spells out the protocol
 * option word that the status lines show.
 */
#include "client/parsers.h"

void ClearClientRec(TZOLClientRec& rec) noexcept {
  rec.Id.clear();
  rec.Operator.clear();
  rec.Country.clear();
  rec.City.clear();
  rec.BandChannel.clear();
  rec.Description.clear();
  rec.Status = ZOL_STATUS_AVAILABLE;
  rec.Muted = 0;
  rec.ListenOnly = 0;
  rec.ClientType = ZOL_CLIENT_TYPE_PC;
  rec.Extended = 0;
}

std::u16string ProtoOptionsToText(uint32_t word) {
  struct TBitName {
    uint32_t Bit;
    int NameIndex;  // into ProtocolOptionNames
  };
  // Named bits in the order they are listed.
  static constexpr TBitName kBits[] = {{8, 4},   {4, 3},    {16, 5},   {64, 6},    {128, 7},
                                       {256, 8}, {512, 9},  {1024, 10}, {2048, 11}, {4096, 12}};
  std::u16string text;
  auto add = [&text](std::u16string_view name) {
    if (!text.empty()) text += u", ";
    text += name;
  };
  // The two low bits form one number, not two flags. Word 7 gives "DIFF, SoundAck": 3 selects the
  // list format and 4 the named bit. Set bits without a row in kBits, such as 32, leave no trace.
  if ((word & 3) != 0) add(ListFormatNames[word & 3]);
  for (const TBitName& b : kBits)
    if (word & b.Bit) add(ProtocolOptionNames[b.NameIndex]);
  return text;
}
