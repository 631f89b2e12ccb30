#pragma once
// Small files around the PID file and the start-up checks: an integer file
// replaced in one step (readers see the old or the new file, never a missing
// or half-written one), reading it back, and probes that a directory and a
// file location can really be written. File names are UTF-16, converted to
// the system charset. Plain functions; they block only on the file system.
#include <cstdint>
#include <string>
#include <string_view>

// Writes the decimal value and LF into fileName through a temporary file
// fileName + "-XXXXXX.tmp" in the same directory (fsync, mode 0644, rename,
// fsync of the directory). fileCreationMask >= 0 sets the process umask for
// the call (process-wide: call before other threads start). Throws
// Exception "Creating/Writing/Renaming temporary file error [%d]: %s"; the
// old file stays in place on any failure.
void WriteIntFileAtomic(std::u16string_view fileName, int32_t value, int32_t fileCreationMask);
// True with the value when the first line (at most 20 bytes of it) holds a
// number above 0. Throws Exception with the system's error text alone when
// the file cannot be opened or read.
bool ReadIntFile(std::u16string_view fileName, int32_t& value);
// The same test on text already read: its first line, at most 20 bytes.
bool ParseIntFileText(std::string_view text, int32_t& value);
// True when a hidden sub-directory could be created (and removed again) in
// dir; else false with the system's error text.
bool CheckDirWritable(std::u16string_view dir, std::u16string& errorText);
// True when a file path + ".$tmp$" could be created new (never through a
// symbolic link, never truncating an existing file) and written; it is
// deleted again. Else false with the system's error text.
bool CheckFileCreatable(std::u16string_view path, std::u16string& errorText);
