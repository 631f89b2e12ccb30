#pragma once
// The workers the shell's manager drives. Main thread, inside the manager's
// construction.
#include "manager/manager.h"

// The workers of an engine run, made over the manager's pool and queues:
// the protocol thread, the sound player and, unless the run options say no
// audio, the audio engine on the configured sound card. audioOption names
// the file the sound library's start-up chatter goes to.
TZOLManagerWorkers MakeEngineWorkers(TZOLManager& manager, const TZOLSetupData& setup,
                                     const std::u16string& audioOption);
// The manager's options for the shell's run options.
uint32_t EngineOptions(uint32_t runOptions) noexcept;
