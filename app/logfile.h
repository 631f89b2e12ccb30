#pragma once
// Opening the log file: for appending, created 0640 when missing, never
// through a symbolic link (a link planted at the log's name is refused, not
// followed). Plain functions for the main thread.
#include <cstdint>
#include <string>

class TTextFile;

// The open descriptor, or -1 with errno set.
int OpenLogFileFd(const std::string& name) noexcept;
// Opens the log into file with the given buffer: 0 or the error number.
int TryOpenLogFile(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept;
