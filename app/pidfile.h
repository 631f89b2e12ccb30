#pragma once
// The PID file of a running client, read safely, and the checks made before
// a signal is sent to the process it names. Main thread; blocks only on the
// file system and /proc.
#include <cstdint>
#include <string>
#include <string_view>

// True with the value when the file's first line holds a number above 0.
// The file is never opened through a symbolic link. Raises Exception with
// the system's text when it cannot be opened or read.
bool ReadPidFile(std::u16string_view fileName, int32_t& pid);
// True when pid is a running (not zombie) process of this program, recognised
// by its executable's file name (which survives an upgrade or a copy), and
// neither PID 1 nor this process.
bool IsOwnProgramInstance(int32_t pid) noexcept;
// Deletes the PID file when it still holds pid (another instance's file is
// left alone); true when it was deleted.
bool DeletePidFileIfOurs(std::u16string_view fileName, int32_t pid) noexcept;
