/*
 * Turns a configured word into a recording direction by trying it against three keyword rows.
 */
#include "client/recorderdir.h"

#include <string>

#include "base/hostname.h"
#include "base/parsers.h"

bool TryParseRecorderDirection(std::u16string_view text, uint8_t& direction) {
  struct TRow {
    std::u16string_view Name;
    uint8_t Direction;
  };
  static constexpr TRow kRows[] = {{u"SERVER", RECORDER_DIRECTION_SERVER},
                                   {u"BOTH", RECORDER_DIRECTION_BOTH},
                                   {u"RADIO", RECORDER_DIRECTION_RADIO}};
  const std::u16string upper = AsciiUpperCaseU(text);
  // The three words start with different letters, so the row order does not matter: "s" gives
  // SERVER.
  for (const TRow& row : kRows) {
    if (MatchAbbrev(row.Name, upper, 1)) {
      direction = row.Direction;
      return true;
    }
  }
  return false;
}

uint8_t ParseRecorderDirection(std::u16string_view text) {
  uint8_t direction = RECORDER_DIRECTION_BOTH;
  // The result can be ignored because a failed parse leaves the preset BOTH in place.
  TryParseRecorderDirection(text, direction);
  return direction;
}
