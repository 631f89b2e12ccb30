#pragma once
// Reading a password from standard input, so that it never stands among the
// process's arguments, which every local account can read (/proc/PID/cmdline,
// ps) and the operator's shell keeps in its history. On a terminal it asks
// on the prompt's descriptor and turns echo off while the line is typed; the
// terminal's settings come back however the read ends, a SIGINT, SIGTERM,
// SIGQUIT or SIGHUP included. Runs on the main thread while no other thread
// runs: for the read it blocks those signals and handles them itself.
#include <string>
#include <string_view>

// The longest password line taken; a longer one is refused, not cut.
inline constexpr std::size_t kSecretLineMax = 4096;

struct TSecretLine {
  enum TStatus {
    Read,         // Line holds the first line, without its LF or CR LF
    NoLine,       // end of input (or an empty line) before a password
    TooLong,      // the first line is longer than kSecretLineMax
    Interrupted,  // Signal came while it waited; nothing was taken
    Failed,       // reading failed with Error
  };
  TStatus Status = NoLine;
  std::string Line;
  int Signal = 0;
  int Error = 0;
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
