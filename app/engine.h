#pragma once
// The workers the shell's manager drives. Main thread, inside the manager's
// construction.
#include "manager/manager.h"

// The workers of an engine run, made over the manager's pool and queues:
// the protocol thread; the audio engine and the sound player have no port
// yet and stay absent.
TZOLManagerWorkers MakeEngineWorkers(TZOLManager& manager, const TZOLSetupData& setup);
// The manager's options for the shell's run options and the workers made.
uint32_t EngineOptions(uint32_t runOptions) noexcept;
