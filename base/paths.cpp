/*
 * Turns configured names into full paths and finds the program's own directory and a temporary
 * one. ExpandFileNameA does the real work on system-charset bytes; the UTF-16 functions convert,
 * choose a base directory and call it. Expansion is text work alone, so the result need not exist.
 * Failures of the system calls show up as empty strings, not as exceptions.
 */
#include "base/paths.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/text.h"

int PathKind(std::u16string_view path) noexcept { return !path.empty() && path[0] == u'/' ? kPathAbsolute : kPathRelative; }

namespace {

std::string CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer was too small, and it is doubled until it has passed 1 MiB. Other
    // errors, such as a current directory that was removed, end the search at once.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

bool IsExistingDir(const std::string& path) {
  struct stat st;
  // stat follows links, so a symbolic link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ExpandFileNameA(std::string_view input) {
  std::string path(input);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // "~name" is not a home reference and stays an ordinary relative name.
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
    const char* home = ::getenv("HOME");
    std::string h = home != nullptr ? home : "";
    // With HOME as "/", "~/x" would otherwise become "//x", and the walk below keeps doubled
    // slashes.
    if (h == "/") h.clear();
    path = h + path.substr(1);
  }
  if (path.empty() || path[0] != '/') path = CurrentDir() + "/" + path;

  // Segment walk over what follows the leading "/".
  std::vector<std::string_view> out;
  std::string_view rest = std::string_view(path).substr(1);
  bool trailingSlash = false;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // The flag remembers that the path ended in "." or "..", whose segment leaves no trace in out:
    // "/a/b/.." leaves "a" and must still give "/a/".
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      // Empty segments are stored as well. That is how the final slash of "/a/" survives: "a" and
      // "" join to "/a/" again.
      out.push_back(seg);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result.append(out[i]);
  }
  if (trailingSlash && result.back() != '/') result += '/';
  return result;
}

std::u16string ExpandFileName(std::u16string_view path) { return SysToWide(ExpandFileNameA(WideToSys(path))); }

std::u16string ResolvePath(std::u16string_view path, std::u16string_view base) {
  // An absolute path skips the expansion, so its backslashes and ".." segments stay as written. In
  // a relative one a "~" now stands behind the base and is taken literally.
  if (PathKind(path) == kPathAbsolute) return std::u16string(path);
  return ExpandFileName(IncludeSlash(std::u16string(base)) + std::u16string(path));
}

std::u16string ResolveConfiguredPath(std::u16string_view setting, std::u16string_view defaultPath,
                                     std::u16string_view base) {
  std::u16string s = TrimW(setting);
  if (s.empty()) s = defaultPath;
  return ResolvePath(s, base);
}

std::u16string ResolveConfiguredFile(std::u16string_view setting, std::u16string_view defaultName,
                                     std::u16string_view defaultDir, std::u16string_view base) {
  std::u16string s = TrimW(setting);
  if (s.empty()) s = defaultName;
  // A backslash counts as a directory part because the expansion turns it into "/": "a.log" goes
  // to defaultDir, "sub\a.log" to base. A default name passes through the same choice.
  if (s.find(u'/') == std::u16string::npos && s.find(u'\\') == std::u16string::npos) {
    return ResolvePath(s, defaultDir);
  }
  if (PathKind(s) == kPathAbsolute) return s;
  return ResolvePath(s, base);
}

std::string ProgramFileNameA() {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long target without an error and adds no terminator. A completely filled
    // buffer may therefore hold a cut name, and the call is repeated with twice the room.
    if (static_cast<size_t>(n) < buf.size()) return ExpandFileNameA(std::string_view(buf.data(), static_cast<size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

std::u16string ProgramFileName() { return SysToWide(ProgramFileNameA()); }

std::u16string ProgramDirSlash() {
  std::u16string file = ProgramFileName();
  size_t slash = file.rfind(u'/');
  return slash == std::u16string::npos ? std::u16string(u"/") : file.substr(0, slash + 1);
}

std::u16string ProgramDir() {
  std::u16string dir = ProgramDirSlash();
  // Needs a non-empty string; ProgramDirSlash ends in "/" even when the program's name could not
  // be read.
  dir.pop_back();
  return dir;
}

std::string GetTempDir() {
  std::string dir;
  for (const char* name : {"TEMP", "TMP", "TMPDIR", "TEMPDIR"}) {
    const char* v = ::getenv(name);
    if (v != nullptr && *v != 0) {
      dir = v;
      // The first non-empty variable settles it: when it names no directory, the later ones are
      // not tried and the program's directory is used.
      break;
    }
  }
  if (!dir.empty()) {
    std::string trimmed = ExcludeSlashesA(dir);
    // "/" alone stays the root rather than turning into the current directory.
    dir = trimmed.empty() ? std::string("/") : ExpandFileNameA(trimmed);
    if (!IsExistingDir(dir)) dir.clear();
  }
  if (dir.empty()) {
    std::string program = ProgramFileNameA();
    // With no slash found, npos + 1 wraps to 0 and the directory is empty.
    dir = program.substr(0, program.rfind('/') + 1);
  }
  return IncludeSlashA(dir);
}
