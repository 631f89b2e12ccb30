#pragma once
// Copying data between descriptors, copying and moving files, copying and
// removing directory trees, listing plain files, and names that do not exist
// yet. Error codes and the exceptions of the raising forms are those of
// base/fileops.h. No shared state; calls block only on the file system.
// Copies never widen permissions: a new file gets at most the source's
// read/write bits (under the umask), a moved file keeps the source's mode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr int kCopyFileBufferSize = 131072;  // CopyFile128K
constexpr int kMoveBufferSize = 262144;      // TryMoveFile, CopyPath
constexpr int64_t kCopyWholeFile = INT64_MAX;
constexpr int kUniqueNameLength = 10;

// Copies up to count bytes (until the source ends): 0, the errno of a failed
// read or write, or 5 when a write took fewer bytes. A buffer size below 1 or
// a missing buffer throws "invalid buffer size" / "invalid buffer address".
int CopyFdData(int source, int target, int64_t count, uint8_t* buffer, int bufferSize);
// The same, throwing the read error with sourceName, the write error with
// targetName (code 5 for a short write).
void CopyFdDataOrRaise(int source, int target, int64_t count, uint8_t* buffer, int bufferSize,
                       const std::string& sourceName, const std::string& targetName);

// Copies a file; the source is read under an exclusive advisory lock taken
// without waiting. A partly written target is deleted. Returns the code.
int TryCopyFile(const std::string& source, const std::string& target, uint8_t* buffer, int bufferSize);
// Raises the open error (source), create error (target), read or write error.
void CopyFileOrRaise(const std::string& source, const std::string& target, uint8_t* buffer, int bufferSize);
void CopyFile128K(const std::string& source, const std::string& target);
// CopyFile128K without the lock: for a file that other accounts may read,
// and so lock, while the caller keeps its own writers apart by other means.
void CopyFile128KUnlocked(const std::string& source, const std::string& target);

// Renames; when that fails, copies and deletes the source. A target is
// deleted after a failed copy only when this copy created or truncated it.
int TryMoveFile(const std::string& source, const std::string& target);
void MoveFileOrRaise(const std::string& source, const std::string& target);

// Copies the source directory with its tree into target as a sub-directory of
// the same name (the root's entries straight into target). buffer is
// allocated with bufferSize bytes when the first file is copied. Symbolic
// links to directories are copied as links, never followed; an unreadable
// directory is an error.
int TryCopyPath(const std::string& source, const std::string& target, std::vector<uint8_t>& buffer,
                int bufferSize);
int CopyPath(const std::string& source, const std::string& target);

// Deletes everything below dir and then dir: 0, errno, or 3 when dir is empty,
// "/" or not a directory. Symbolic links are deleted, never followed.
int TryRemoveDirTree(const std::string& dir);
// The same but keeps dir itself.
int DeleteDirEntries(const std::string& dir);

// Appends dir/name of every plain file of dir matching mask ("*", "?").
// Hidden names need kFileAttrHidden in attrSet, devices, pipes and sockets
// kFileAttrSystem; directories and dangling links never come.
void ForEachFile(const std::string& dir, const std::string& mask, uint32_t attrSet,
                 std::vector<std::string>& list);
// True when name matches mask, where "*" is any run and "?" one byte.
bool MatchesMask(std::string_view name, std::string_view mask) noexcept;

// Ten base-36 characters (0-9, A-Z) from the local time and the arguments.
std::string MakeUniqueName(int32_t a, int32_t b, std::string_view s1, std::string_view s2);
// The same at a given local time (days since 30 December 1899).
std::string MakeUniqueNameAt(double dayTime, int32_t a, int32_t b, std::string_view s1, std::string_view s2);

// A hidden name "." + infix + unique name that does not exist in dir (0), or
// -1 after 127 tries. The caller must still create it with O_EXCL|O_NOFOLLOW:
// the name can be taken between this check and the creation.
int FindFreeFileName(const std::string& dir, const std::string& infix, std::string& name);
