#pragma once
// Paths of configured files (absolute, relative to a base directory, or bare
// names that go into a default directory), the program's own location and
// the temporary directory. Program paths are UTF-16; the expansion works on
// their system-charset form. Reads only the current directory, HOME and the
// temporary-directory variables; never follows symbolic links while
// expanding. Plain functions, safe in any thread that does not change the
// environment or the current directory at the same time.
#include <string>
#include <string_view>

constexpr int kPathRelative = 0;
constexpr int kPathAbsolute = 2;

// 2 when the path begins with "/", else 0 (also for an empty path).
int PathKind(std::u16string_view path) noexcept;

// System-level expansion: backslashes become "/", a leading "~" or "~/" takes
// HOME, a relative path goes behind the current directory, "/./" goes and
// "/../" removes the segment before it (never above the root; a trailing
// "/." or "/.." likewise, leaving a trailing "/").
std::string ExpandFileNameA(std::string_view path);
std::u16string ExpandFileName(std::u16string_view path);

// Absolute: unchanged. Relative: IncludeSlash(base) + path, expanded (an
// empty path gives the expanded base with its trailing "/").
std::u16string ResolvePath(std::u16string_view path, std::u16string_view base);
// The trimmed setting, or the untrimmed default when nothing is left, resolved.
std::u16string ResolveConfiguredPath(std::u16string_view setting, std::u16string_view defaultPath,
                                     std::u16string_view base);
// The trimmed setting or the default name: without a directory part into
// defaultDir, absolute unchanged, otherwise against base.
std::u16string ResolveConfiguredFile(std::u16string_view setting, std::u16string_view defaultName,
                                     std::u16string_view defaultDir, std::u16string_view base);

// The running program's file ("/proc/self/exe"), expanded.
std::string ProgramFileNameA();
std::u16string ProgramFileName();
// Its directory with one trailing "/", and without ("" for a program in "/").
std::u16string ProgramDirSlash();
std::u16string ProgramDir();

// TEMP, TMP, TMPDIR or TEMPDIR (the first non-empty one), expanded, when it is
// an existing directory; else the program's directory. Ends with "/".
std::string GetTempDir();
