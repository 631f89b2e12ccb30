#pragma once
// Reading, setting, clearing and deleting one key of the configuration file
// without a running client (the getparameter, setparameter, clearparameter
// and deleteparameter commands). A change never edits the live file in place:
// the new content is staged in a private directory beside the file and
// renamed over it in one step, so a crash or a full disk never leaves a
// half-written configuration file. The change works in the folder where the
// name leads, as the system follows it (through a symbolic link at its end,
// in the folder of the file it leads to; the link stays), held open: the
// lock file, the staging directory and the new file are made there, one
// entry at a time and never through a link, and the name is not looked up
// again. The file keeps exactly its owner, group, mode and access ACL,
// whatever its folder gives new files. A change holds the
// file's edit lock (TConfigEditLock) from before it reads the file until the
// new file is in place, so two edits at once both land. A caller that
// checked the name before (that no other account can change it) gives its
// check to the change, which works in the folder the check reached and runs
// the check again under the lock: the change then reads only the file that
// passed, from the descriptor the check opened, and replaces that very file
// only while it is still at its entry. Runs on the calling thread; blocks
// on file I/O and on the edit lock (bounded).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/regularfile.h"
#include "base/trustedpath.h"

// Result codes of the operations below.
inline constexpr int kParamOk = 0;
inline constexpr int kParamNotFound = 1;  // a deletion found no such key: nothing changed
inline constexpr int kParamFailed = 2;

// How long a change waits for another change of the same file by default.
inline constexpr uint32_t kConfigEditWaitMs = 10000;

// The wait for another change of the same file ran out.
class EConfigEditBusy : public Exception {
 public:
  using Exception::Exception;
};

// The file at the edit lock's name is not one only the editor or the
// configuration's owner can hold, and the editor may not put another there.
class EConfigEditLockRefused : public Exception {
 public:
  using Exception::Exception;
};

// TConfigEditLock: the exclusive edit lock of one configuration file, held
// by whoever reads, changes and replaces it. It is an flock on a separate,
// empty lock file beside the configuration ("." + name + ".lock", made when
// missing and never removed), which only its owner (the configuration's
// owner when root makes it) may open: another account that could open it
// could hold it against every edit. A file at that name that another account
// owns or may open, or that has other names, or anything else there (a
// folder), is never locked: a fresh one takes its place where the editor may
// remove it (its own folder, or root), else the edit is refused at once. What
// was there is removed, except a folder with something in it: that stays
// whole beside it, under the name ".NAME.lock.XXXXXX". The configuration itself cannot carry the
// lock: every change replaces it by a rename, so a lock on it would stay on
// the replaced file and the next editor would lock the new one without
// waiting. A lock on the directory would be stable too, but it fails on
// network file systems (an exclusive lock needs a file open for writing) and
// would make changes of unrelated files in that directory wait for each other.
// Owned by one thread; the constructor blocks up to the wait given.
class TConfigEditLock {
 public:
  // Takes the lock of the file at target (the file itself, not a link to it),
  // waiting up to waitMs while another holder has it: EConfigEditBusy when
  // the wait runs out, EConfigEditLockRefused when the file at the lock's
  // name is not fit and cannot be replaced, EFileException when the lock
  // file cannot be opened.
  TConfigEditLock(const std::string& target, uint32_t waitMs);
  // The same for the file at entry at.Name of the folder open at at.Folder,
  // whose status is config: the lock file is made and looked at only in that
  // folder. shownFolder names the folder in errors, ending in "/".
  TConfigEditLock(const TEntryAt& at, const std::string& shownFolder, const struct stat& config, uint32_t waitMs);
  ~TConfigEditLock();
  TConfigEditLock(const TConfigEditLock&) = delete;
  TConfigEditLock& operator=(const TConfigEditLock&) = delete;

 private:
  void Take(const TEntryAt& at, const std::string& shownFolder, const struct stat& config, uint32_t waitMs);

  int fd_ = -1;
};

// The caller's check of the name of the file a change edits, run to find
// the folder where the change works and again under the edit lock: empty
// when the change may go on, with opened the file that passed, open for
// reading, and at the folder the check reached it in and its entry there
// (the change closes both); else the refusal it fails with.
using TConfigRecheck =
    std::function<std::u16string(std::u16string_view fileName, TRegularOpen& opened, TEntryAt& at)>;

// 0 and the trimmed value (empty for a missing section, key or empty value),
// or 2 with the failure's message in text. With fd, the file is read from
// that descriptor (which the caller keeps), and fileName only names it.
int GetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string& text, int fd = -1);
// Writes the value (creating section and key when needed): 0 with an empty
// errorText, or 2 with the failure's message. A section, key or value that
// would not read back the same (control characters, blanks at the ends of a
// name, "]" in a section, "=" in a key or a key beginning with ";", "#" or
// "[", an unpaired UTF-16 surrogate anywhere) is refused with 2 and the file
// is not touched; so is a file with other hard links or a control character,
// a change that would make the file larger than a load accepts, a change
// that found the edit lock held for lockWaitMs, and one whose lock file is
// another account's and cannot be replaced. With recheck, so is a change
// whose recheck refuses the name (errorText is the refusal), or whose name
// then no longer leads to the file the recheck opened. A missing file, or a failure
// to lock, stage, write or put it in place (a full disk; a group or owner
// this account may not give the new file), throws EFileException, with the
// file as it was.
int SetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string_view value, std::u16string& errorText,
                       uint32_t lockWaitMs = kConfigEditWaitMs, const TConfigRecheck& recheck = {});
// Before an edit whose value is asked for first: throws what the edit would
// throw at its start (EFileException) where this account may not make files
// in the folder the edit works in, changing nothing. A name the recheck
// refuses is left to the edit.
void CheckConfigEditable(std::u16string_view fileName, const TConfigRecheck& recheck = {});
// Removes the key, leaving the section's header even when it was the last
// key: 0, or 1 with errorText saying so when there was no such key (the file
// is left as it was), or 2; throws like SetConfigParameter.
int DeleteConfigParameter(std::u16string_view fileName, std::u16string_view section,
                          std::u16string_view key, std::u16string& errorText,
                          uint32_t lockWaitMs = kConfigEditWaitMs, const TConfigRecheck& recheck = {});

// Empty when section, key and value would read back as given, else the
// reason for refusing them.
std::u16string CheckConfigParameterText(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view value);
