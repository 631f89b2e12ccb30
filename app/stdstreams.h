#pragma once
// The program's first step, before it opens anything: standard streams it
// was started without (a supervisor's start, a script's ">&- 2>&-") are put
// on the null device, so that no file, socket or pipe it opens later takes
// their numbers and receives what is meant for them.

// Opens each closed standard stream on the null device. True when all three
// are open; else says why on standard output (on standard error when
// standard output is still closed), and the program ends with
// kExitUnexpected.
bool OpenStandardStreams() noexcept;
