/*
 * Fills the radio settings from their ini section, and loads text files of keys into a sorted
 * list. ReadRadioSection passes some numbers through clamp or rounding helpers before storing
 * them, while others, such as CourtesyDelay, are stored as read. LoadTextListFile works on its
 * own: it reads through a line buffer lent by the caller and adds one padded key for each useful
 * line.
 */
#include <memory>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/inifile.h"
#include "base/keylist.h"
#include "base/numbers.h"
#include "base/regularfile.h"
#include "base/text.h"
#include "base/utf8.h"
#include "client/config.h"
#include "client/normalise.h"

void ReadRadioSection(const TIniFileUTF8& ini, TZOLCfgSection_Radio& radio) {
  const std::u16string_view s = kSectionRadio;
  auto text = [&](std::u16string_view key) { return ReadConfigText(ini, s, key); };
  auto integer = [&](std::u16string_view key, int32_t def) { return ini.ReadConfigInteger(s, key, def); };
  auto boolean = [&](std::u16string_view key, bool def) { return ini.ReadConfigBool(s, key, def); };

  radio.PTT = text(u"PTT");
  radio.COS = text(u"COS");
  radio.LIGHT = text(u"LIGHT");
  radio.STATIC = text(u"STATIC");
  radio.CONNECT = text(u"CONNECT");
  radio.PttEnabled = boolean(u"PttEnabled", true);
  radio.CosEnabled = boolean(u"CosEnabled", true);
  radio.ResetCosDetectorOnTxReject = boolean(u"ResetCosDetectorOnTxReject", false);
  radio.ResetCosDetectorOnTxRejectDelay = integer(u"ResetCosDetectorOnTxRejectDelay", 500);
  radio.CTCSSWakeTime = ClampCtcssWakeTime(ReadCardinal(ini, s, u"CTCSSWakeTime", 0));
  radio.CarrierCatchTime = ReadCardinal(ini, s, u"CarrierCatchTime", 0);
  radio.CarrierLostTime = ReadCardinal(ini, s, u"CarrierLostTime", 0);
  radio.CourtesyDelay = integer(u"CourtesyDelay", -1);
  radio.SquelchSettlingTime = ClampSquelchSettlingTime(integer(u"SquelchSettlingTime", 1));
  radio.DtmfCommands = text(u"DtmfCommands");
  radio.DtmfTimeout = ClampDtmfTimeout(integer(u"DtmfTimeout", 15));
  radio.DtmfCommandReconnectInterval = ClampDtmfReconnectInterval(integer(u"DtmfCommandReconnectInterval", 2000));
  radio.SkipShortTime = RoundSkipShortTime(integer(u"SkipShortTime", 0));
  radio.IdNoSoundListFileName = text(u"IdNoSoundListFileName");
}

void LoadTextListFile(std::u16string_view fileName, TByteBuf& lineBuffer, TZOLSortedAnsiStringList& list) {
  constexpr int kReadBufferSize = 16384;
  // Cleared before the open, so a file that cannot be opened leaves an empty list and not the
  // previous keys.
  list.Clear();
  // Declared before file, so it is destroyed after it and outlives the object that reads through
  // it.
  auto buffer = std::make_unique<uint8_t[]>(kReadBufferSize);
  TTextFile file;
  // Never waits on what is at the name: a FIFO there would hold the caller
  // (the protocol's creation) for good. Anything but a regular file reads as
  // a missing one; the shell's start-up warning names it.
  if (TryOpenTextRegular(file, WideToSys(fileName), nullptr, buffer.get(), kReadBufferSize) != 0) return;
  try {
    for (int lineNo = 1; !file.Eof(); ++lineNo) {
      // A read error ends the loop but keeps the keys gathered so far, as does a line with control
      // characters; an exception empties the list instead.
      if (ReadTextLine(file, lineBuffer) != 0) break;
      const char* p = lineBuffer.Data ? lineBuffer.Data : "";
      std::ptrdiff_t length = lineBuffer.Length;
      if (HasControlChars(p, length)) break;
      // Left in place, the mark would become part of the first key or hide a leading comment sign.
      if (lineNo == 1) {
        const std::ptrdiff_t bom = Utf8BomLength(p, length);
        p += bom;
        length -= bom;
      }
      TrimBuf(p, length);
      // Tested after trimming, so an indented "# note" is skipped too. The length comes first, so
      // p[0] is not looked at for an empty line.
      if (length <= 0 || p[0] == ';' || p[0] == '#') continue;
      list.AddOrFind(PadKeyTo4Buf(p, static_cast<int32_t>(length)), nullptr);
    }
  } catch (...) {
    list.Clear();
    throw;
  }
  TryCloseText(file);
}
