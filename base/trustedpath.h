#pragma once
// Whether another account could change a file that decides what the client
// runs (a hook program, the interpreter it names, the configuration that
// names the hooks), checked as well-known daemons check such a path: the
// file, every folder on the way to it and every symbolic link followed on
// that way belong to this process's user or root, and no other account may
// write any of them. Write access through a group counts only when the group
// has a member other than the file's owner and this process's user (one
// listed for the group, or an account whose primary group it is; root never
// counts): a private group, as Debian and Fedora give each user, shares
// nothing; a group the database cannot answer for (or whose accounts
// cannot all be walked) counts as shared. An
// access ACL is judged entry by entry after its mask: an entry that may
// write counts when it names a user other than the owner, this process's
// user and root, or a group judged as the owning group is. A folder others
// may write is allowed only with the sticky bit (there only an entry's
// owner may remove or rename it). A file that passes cannot be changed or
// replaced by anyone else between the check and its use. The check walks
// the name one entry at a time from an open folder, as the system does,
// reading and following each link itself, and judges each object it opened
// (its status and ACL), never what is at a name later. Plain functions for
// any thread (the password database is read under a lock of its own); they
// block only on the file system and the account databases.
#include <sys/types.h>

#include <string>

#include "base/regularfile.h"

// The name of account uid, or "" when the system knows none.
std::string AccountName(uid_t uid);
// The name of group gid, or "" when the system knows none.
std::string GroupName(gid_t gid);

// 0 when no other account can change the file at name (a relative name
// starts at the working folder). -1 when one could, with reason saying why,
// naming what and its owner and mode: "can be written by other users (owner
// root, UID 0, mode 0666)", "is in folder \"/srv\", which belongs to another
// user (owner nobody, UID 65534, mode 0755)", "can be written by members of
// group \"staff\" (such as \"alice\") (owner root, UID 0, mode 0664); mend
// with \"chmod g-w /srv/hook\"". Otherwise the system's error number of
// following the path (ENOENT for a missing file), with reason its text.
int CheckTrustedFile(const std::string& name, std::string& reason) noexcept;

// Where a file was found: the folder that holds it, open only to name what
// it holds (O_PATH, close-on-exec), and the file's entry in that folder.
// Whoever gets one closes Folder.
struct TEntryAt {
  int Folder = -1;
  std::string Name;
};

// CheckTrustedFile that hands over what it judged, so that nothing is looked
// up twice: on 0, file.Fd is open for reading (close-on-exec) on the very
// regular file that passed, with file.Stat its status, and, when at is
// given, *at the folder the walk reached it in (a name's last link
// followed) and its entry there; or file.Refused says what is there instead
// of a regular file (not opened), or file.Error why the file that passed
// could not be opened (then no folder is handed over). With openToAll, on
// 0 *openToAll tells whether every account can read the file opened: one
// that is neither its owner nor in any of its groups may search each folder
// from the root folder to the one that holds it (its mode's "x" for others,
// which is also an access ACL's "other" entry) and read the file itself;
// access given to a group or a named account is given on purpose. The
// caller closes file.Fd and at->Folder.
int OpenTrustedFile(const std::string& name, TRegularOpen& file, std::string& reason, TEntryAt* at = nullptr,
                    bool* openToAll = nullptr) noexcept;

// In every reason the backslashes of the outside text quoted (paths, names,
// words of a program's line) are written "\x005C", so that a backslash in
// a reason otherwise always begins an escape of a "#!" line's control
// character ("\r", "\x1b"); other control characters of names are left
// for whoever shows the reason to escape.

// CheckTrustedFile for a program about to be started, and for what the
// system would run in its stead: when it starts with "#!", the interpreter
// named there (relative to the working folder, as the system takes it, and
// its own "#!" in turn), and the words the line hands it. A wrapper (env,
// nice, timeout, setsid, nohup, ionice) has its words read as it reads
// them: an option's value and timeout's duration are no files; the program
// it runs ("env -S nice -n 10 NAME") must pass as found on this process's
// PATH, where nothing at NAME in a folder searched before it may be another
// account's or be put there by one, whatever its execute bits (a folder
// this user cannot search, behind one of the owner's side, and a file of
// the owner's side this user may not run, are passed over as exec passes
// them over); and that program's words are judged in turn. Each word of any
// other program but an option ("bash NAME", "python3 NAME") is judged where
// it may be looked up: a bare name as the working folder holds it and as
// PATH would find it, a path where it leads. env -S splits as env does.
// Results as CheckTrustedFile; a reason for the interpreter names it: "has
// interpreter \"/home/x/py\", which belongs to another user (...)". What
// cannot be told (a program this user cannot read or that is not a regular
// file, a wrapper option the check does not follow, an env setting, a -S
// line with escapes, a name relative to a working folder that is gone) is
// refused (-1) with a reason saying so.
int CheckTrustedProgram(const std::string& name, std::string& reason) noexcept;
