#pragma once
// The parsers and helpers of the shared client unit that need the client's
// records or value-name tables (the table-free ones are in base/parsers.h).
// Pure functions, safe on any thread.
#include <cstdint>
#include <string>

#include "client/records.h"

// Empties the six texts; Status, Muted, ListenOnly 0; ClientType 2 (PC);
// Extended 0; ReportSerial unchanged.
void ClearClientRec(TZOLClientRec& rec) noexcept;
// Names of the protocol option word joined by ", ": the list format of
// (word & 3) when not 0, then UTF8, SoundAck, ShortFrames, CompressList,
// SpeakerInfo, TempMuteBlock, NetChangeInfo, MoveClient, CacheList, Extender1
// for their set bits; empty for 0.
std::u16string ProtoOptionsToText(uint32_t word);
