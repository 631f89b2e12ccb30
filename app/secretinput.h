#pragma once
// Reading a password from standard input, so that it never stands among the
// process's arguments, which every local account can read (/proc/PID/cmdline,
// ps) and the operator's shell keeps in its history. On a terminal it asks
// on the prompt's descriptor and turns echo off while the line is typed, as
// the well-known password readers do: a signal that ends the process finds
// the terminal as it was before the process ends by it; a stop (Ctrl-Z, or
// a start in the background) puts the terminal back before the process
// stops, and once continued it turns echo off again, asks again and reads
// from the start. Runs on the main thread while no other thread runs: for
// the read it blocks those signals and handles them itself.
#include <string>
#include <string_view>

// The longest password line taken from a pipe or a file; a longer one is
// refused, not cut.
inline constexpr std::size_t kSecretLineMax = 4096;
// The longest taken from a terminal: the terminal keeps at most 4095 bytes
// of a line and drops what is typed beyond them unseen, so a line of 4095
// may be what is left of a longer one.
inline constexpr std::size_t kTerminalSecretLineMax = 4094;

struct TSecretLine {
  enum TStatus {
    Read,         // Line holds the first line, without its LF or CR LF
    NoLine,       // end of input (or an empty line) before a password
    TooLong,      // the first line is longer than Max
    Interrupted,  // Signal came while it waited; nothing was taken
    Failed,       // reading failed with Error
  };
  TStatus Status = NoLine;
  std::string Line;
  int Signal = 0;
  int Error = 0;
  std::size_t Max = kSecretLineMax;  // the longest line this input may give
};

// Reads the first line from fd (what follows it is left unread where fd is
// a terminal, and not used elsewhere). When fd is a terminal, prompt goes to
// promptFd first and nothing typed is echoed; a line feed follows on
// promptFd once the read ends.
TSecretLine ReadSecretLine(int fd, int promptFd, std::string_view prompt);

// Ends the process as the signal's default action does (after the caller
// has said and flushed what it must), so that the starting shell sees the
// interruption; returns only where that action does not end it.
void EndBySignal(int signo);

// Overwrites the bytes of argument in place (the process's own copy, which
// /proc/PID/cmdline shows), keeping its length's worth of NULs.
void WipeArgument(char* argument) noexcept;
