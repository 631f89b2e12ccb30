#pragma once
// The error that ends the program with an exit code of its own, wherever it
// is raised, and the exit codes the shell uses. Plain data; safe anywhere.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

class EZOLHaltException : public Exception {
 public:
  EZOLHaltException(int32_t exitCode, std::u16string_view message) : Exception(message), ExitCode(exitCode) {}
  EZOLHaltException(int32_t exitCode, std::string message) : Exception(std::move(message)), ExitCode(exitCode) {}
  int32_t ExitCode;
};

// Exit codes of the program.
inline constexpr int32_t kExitOk = 0;
inline constexpr int32_t kExitUsage = 1;
inline constexpr int32_t kExitConfig = 2;
inline constexpr int32_t kExitUnexpected = 3;
inline constexpr int32_t kExitAlreadyRunning = 4;
inline constexpr int32_t kExitPidFile = 5;
inline constexpr int32_t kExitLogFile = 6;
inline constexpr int32_t kExitEngineEnded = 7;
inline constexpr int32_t kExitCommandChannel = 16;
inline constexpr int32_t kExitWorkDir = 18;
inline constexpr int32_t kExitDaemonStart = 22;
inline constexpr int32_t kExitPidPipe = 23;

[[noreturn]] void RaiseHalt(int32_t exitCode, std::u16string_view text);
// Exit code 2 with "Config: " + text.
[[noreturn]] void RaiseConfigHalt(std::u16string_view text);
