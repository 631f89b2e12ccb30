#pragma once
// What another account that may write a file's folder could do between any
// two steps of the code that opens the file, made to happen at one chosen
// step every time: what is at the file's name is exchanged with another
// object in that folder (the account's own file, or its link to a file only
// root may read), by one atomic rename. The open, openat, fopen, fopen64,
// mkdir and mkdirat calls of the test program (defined in it, so that they
// come before the C library's) watch for that step while a TNameSwap is
// armed and only pass the call on otherwise. One TNameSwap at a time, armed
// by the test's main thread; a child forked while it is armed carries it on
// in its own memory.
//
// The same calls, and the program's other calls that change a folder's
// entries by a path, also tell a TNamedChangeWatch what they change.
#include <sys/types.h>

#include <cerrno>

#include <functional>
#include <string>
#include <vector>

// The step at which the spare object is put at the name. The steps are told
// by the name and flags of the opens: the trust check's walk opens each
// entry from its folder to judge it (openat(folder, entry, O_PATH)) and at
// last opens the judged file for reading (the reopen): through that very
// descriptor (open("/proc/self/fd/N")), or by name from the same folder.
enum class TSwapAt {
  // Right after the walk opened the entry, for good.
  WalkOpened,
  // Right after the walk opened the entry, and back right before the reopen:
  // only while the file is judged.
  WhileJudged,
  // Right after the reopen, for good.
  Reopened,
  // Around each open of the name for reading that is not a reopen (a read by
  // name): in right before it, back right after it.
  LaterReads,
  // Right after a file of the name's entry is made in another folder (an
  // edit's new content, staged), for good.
  Staged,
  // The name is a head here ("/t/d/.ZOL$"): right after a folder whose name
  // begins with the head's entry is made in the head's folder (mkdir or
  // mkdirat), it is exchanged with the spare, once, for good. The spare then
  // stands at the made folder's name, and the made folder at the spare's.
  FolderMade,
  // The name is a head, as above: right before such a folder is made, the
  // spare is renamed to the very name about to be made, once, so that the
  // making finds the name taken.
  BeforeFolderMade,
  // The name is a head, as above: right after the first folder is made in
  // such a made folder (the edit has opened it and fills it), the made
  // folder is exchanged with the spare, once, for good.
  FolderFilled,
};

class TNameSwap {
 public:
  // Arms the exchange of what is at name (an entry in an existing folder)
  // with what is at spare (beside it, or anywhere on the same file system)
  // at step at.
  TNameSwap(const std::string& name, const std::string& spare, TSwapAt at);
  // Disarms, and puts the spare back at its own name if it is at name now.
  // The folder steps are left as they came out, for the test to look at:
  // Taken() tells where the spare went.
  ~TNameSwap();
  TNameSwap(const TNameSwap&) = delete;
  TNameSwap& operator=(const TNameSwap&) = delete;

  // Whether the spare object stands at the name now (for the folder steps,
  // at Taken()).
  bool SwappedIn() const;
  // The full name a folder step put the spare at (the made folder's name),
  // or empty while that step has not come.
  std::string Taken() const;

 private:
  std::string name_, spare_;
  TSwapAt at_;
  dev_t spareDev_ = 0;
  ino_t spareIno_ = 0;
};

// What another process could do between the trust check's look at a file
// and its open of it, made to happen every time: action runs right before
// each reopen of name (see TSwapAt), in the thread that reopens, with none
// of this file's locks held; the action's own opens are not watched. With
// hideProc, each reopen through /proc fails with procError (ENOENT, as where
// /proc is not mounted; ENOTDIR or EACCES, as where something else is
// mounted there), so that the check opens the name again. Armed and disarmed
// like a TNameSwap, and never beside one; a child forked while it lives
// carries it on.
class TBeforeReopen {
 public:
  TBeforeReopen(const std::string& name, std::function<void()> action, bool hideProc = false,
                int procError = ENOENT);
  ~TBeforeReopen();
  TBeforeReopen(const TBeforeReopen&) = delete;
  TBeforeReopen& operator=(const TBeforeReopen&) = delete;
};

// What the test program changes by name in one folder while this lives:
// each call that makes, changes, moves or removes something by a path (from
// the working folder, an absolute one, or one with a "/" in it) whose parent
// folder, by its real path, is the watched folder or lies below it. Those
// are the steps that another account able to rename entries on the way
// could turn aside; a call relative to an open folder with a single entry
// name works on that very folder and is not noted. Noted: open and openat
// that may make, truncate or write, fopen and fopen64 for writing, mkdir,
// mkdirat, chown, lchown, fchownat, chmod, fchmodat, rename, renameat,
// renameat2, link, linkat, symlink, symlinkat, unlink, unlinkat, rmdir and
// libacl's acl_set_file. A TNameSwap's own moves are not the program's and
// are not noted. One at a time, made and read by the test's main thread;
// every thread's calls are noted.
class TNamedChangeWatch {
 public:
  // Watches folder (any name of it: compared by its real path); throws
  // std::runtime_error when folder cannot be resolved.
  explicit TNamedChangeWatch(const std::string& folder);
  ~TNamedChangeWatch();
  TNamedChangeWatch(const TNamedChangeWatch&) = delete;
  TNamedChangeWatch& operator=(const TNamedChangeWatch&) = delete;

  // The calls noted so far, in order, each with the real paths it named, as
  // "chown(/t/d/.ZOL$X/M/x.cfg)" or "rename(/t/d/a, /t/d/b)".
  std::vector<std::string> Calls() const;
};

// A crash at one chosen step of what the program changes on disk: the
// process ends by SIGKILL right before, or right after, its n-th call
// (counted from 1 when this is made) of those TNamedChangeWatch notes,
// whatever folder or form of name the call uses. Made in a child that is to
// die there; the child that outlives it made fewer changes. One at a time.
class TKillAtChange {
 public:
  TKillAtChange(long n, bool after);
  ~TKillAtChange();
  TKillAtChange(const TKillAtChange&) = delete;
  TKillAtChange& operator=(const TKillAtChange&) = delete;
};

// The steps of code that takes a file by name and gives it up again (opens
// it, locks it, deletes it), as a client does with its PID file.
enum class TFileStep {
  Opened,        // right after an open (open, openat) of the name succeeded
  Locked,        // right after a lock was set (fcntl's F_SETLK, F_SETLKW and
                 // their OFD forms) on the descriptor that open returned
  BeforeUnlink,  // right before the name is deleted (unlink, unlinkat)
  Unlinked,      // right after the name was deleted
};

// What another process could do between two steps of the code that takes
// or gives up a file by name, made to happen every time: action runs once,
// at the first such step of the process that made this (a child forked while
// it lives does not run it), in the thread that took the step, with its own
// calls unwatched; errno is kept. Made and dropped by the test's main thread;
// one at a time.
class TAtFileStep {
 public:
  TAtFileStep(const std::string& name, TFileStep step, std::function<void()> action);
  ~TAtFileStep();
  TAtFileStep(const TAtFileStep&) = delete;
  TAtFileStep& operator=(const TAtFileStep&) = delete;

  // Whether the step came and the action ran.
  bool Fired() const;
};
