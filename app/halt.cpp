/*
 * Throws the halt exception, with the caller's exit code or kExitConfig for settings.
 */
#include "app/halt.h"

void RaiseHalt(int32_t exitCode, std::u16string_view text) { throw EZOLHaltException(exitCode, text); }

void RaiseConfigHalt(std::u16string_view text) {
  std::u16string message = u"Config: ";
  message += text;
  throw EZOLHaltException(kExitConfig, message);
}
