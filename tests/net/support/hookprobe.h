#pragma once
// The body of a shell hook that reports how it was started, as hook writers
// rely on it: to "$ZOL_PROBE_DIR/<its file name>.out" when that variable is
// set, else beside itself, one a line: $0, its process name ("-" where there
// is no /proc), "fds:" with each descriptor from 3 to 9 it holds open, and
// what lib.sh beside it sets (found through $0). The file is renamed into
// place, so it appears whole. Follows a "#!" line of the test's choice.
#include <string>

inline std::string HookProbeBody() {
  return "fds=\n"
         "for n in 3 4 5 6 7 8 9; do if { true <&$n; } 2>/dev/null; then fds=\"$fds $n\"; fi; done\n"
         ". \"$(dirname \"$0\")/lib.sh\"\n"
         "comm=$(cat /proc/$$/comm 2>/dev/null || echo -)\n"
         "out=\"${ZOL_PROBE_DIR:-$(dirname \"$0\")}/$(basename \"$0\")\"\n"
         "printf '%s\\n' \"$0\" \"$comm\" \"fds:$fds\" \"$lib\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out.out\"\n";
}

// What lib.sh holds for HookProbeBody.
inline constexpr const char* kHookProbeLib = "lib=sourced\n";
