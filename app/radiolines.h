#pragma once
// The radio operations of the shell that need no engine: the pre-check that
// opens the configured lines once, and the line texts the listings use.
// Main thread; blocks only on the radio drivers.
#include <cstdint>
#include <string>

#include "client/config.h"

class TAnsiUnicodeConverter;
class TTextFile;

// Creates every configured line once (and frees them again); writes
// "ERROR: PTT: " ... for each that fails. False when any failed.
bool CheckRadioLines(TTextFile& out, TAnsiUnicodeConverter* converter, const TZOLSetupData& setup);
