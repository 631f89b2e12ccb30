#pragma once
// Whether another account could change a file that decides what the client
// runs (a hook program, the configuration that names the hooks), checked as
// well-known daemons check such a path: the file, every folder on the way to
// it and every symbolic link followed on that way belong to this process's
// user or root, and none is writable by group or others, except a folder
// with the sticky bit (there only an entry's owner may remove or rename it).
// A file that passes cannot be changed or replaced by anyone else between the
// check and its use. Plain functions for any thread; they block only on the
// file system.
#include <string>

// 0 when no other account can change the file at name (a relative name
// starts at the working folder). -1 when one could, with reason saying why,
// naming what and its owner and mode: "can be written by other users (owner
// root, UID 0, mode 0666)", "is in folder \"/srv\", which belongs to another
// user (owner nobody, UID 65534, mode 0755)". Otherwise the system's error
// number of following the path (ENOENT for a missing file), with reason its
// text.
int CheckTrustedFile(const std::string& name, std::string& reason) noexcept;
