#pragma once
// Starting external programs (hook scripts). A program is executed directly
// with an argument vector, never through a shell: outside text in the
// arguments cannot change what runs. Nor can another account: a program
// that one other than this user or root could change or replace (the file,
// a folder or a link on its path), or whose "#!" line has the system run
// such an interpreter (or env such a program), is refused, not started
// (CheckTrustedProgram). A program that passed is started by its path, as
// the system runs a program: the kernel reads a script's "#!" line, the
// script gets its path as $0 and its process the file's name, and the
// kernel's own refusal at the exec is the execute check. The child shares
// the client's memory until its exec (posix_spawn), so a start costs the
// same however large the client is. It gets default signal dispositions, an
// empty signal mask, the client's environment, working directory and
// standard streams, and no other descriptor; it needs no /proc.
//
// Free functions, callable from any thread; they block only where they say.
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr int kRunNoWaitMaxArgs = 13;
inline constexpr int kRunAndWaitMaxArgs = 10;

// Starts the program with the first args (at most 13) and forgets it: the
// client ignores SIGCHLD, so the system reaps it. 0 when it started; else
// the error text is set and the result is the system error number (or -1);
// EPERM with "can be written by other users (owner root, UID 0, mode 0777):
// refused" and the like for a program another account could change.
// An empty argument is passed as one blank, so the later ones keep their
// positions.
int32_t RunProgramNoWait(std::u16string& errorText, std::u16string_view program,
                         std::span<const std::u16string> args);
// The same with at most 10 arguments, blocking until the program has ended;
// 0 when it ran, whatever its exit status.
int32_t RunProgramAndWait(std::u16string& errorText, std::u16string_view program,
                          std::span<const std::u16string> args);

// Lower steps for callers that wait on their own terms. StartProgram takes
// at most maxArgs arguments; with ownGroup the child leads a new process
// group (kill(-pid) reaches what it starts too). Same results as above.
int32_t StartProgram(std::u16string& errorText, std::u16string_view program,
                     std::span<const std::u16string> args, int maxArgs, bool ownGroup, pid_t& pid);
// Blocks until the child has ended and reaps it. ECHILD (SIGCHLD ignored,
// so the system reaped it) counts as ended.
void WaitProgramEnd(pid_t pid) noexcept;
// True, and the child reaped, when it has ended; never blocks.
bool ProgramEnded(pid_t pid) noexcept;

// "Error of execiting \"<program>\": <message>", one line: the program's
// control characters and backslashes escaped, the message as ShownReason
// shows it.
std::u16string ExecErrorText(std::u16string_view program, std::u16string_view message);
// A trust check's reason (or a start's error text) as a line shows it. The
// check writes the backslashes of the names it quotes as "\x005C" and a
// "#!" line's control characters as escapes ("\r") already, so the reason's
// backslashes stay as they are; the control characters of the names it
// quotes (a path, a folder of PATH) come as they are and are escaped here.
std::u16string ShownReason(std::u16string_view reason);
// One part of a program line in a log: control characters (and the
// backslash) escaped so outside text cannot forge log lines, then an empty
// text as "" and a text with a blank between double quotes.
std::u16string QuoteForLog(std::u16string_view text);
