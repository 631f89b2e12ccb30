/* A compiled hook for the tests of how hooks start. It writes, one a line,
 * its argv[0], its process name ("-" where there is no /proc), and "fds:"
 * with each descriptor above the standard streams it was given, to
 * "$ZOL_PROBE_DIR/compiled.out" (renamed into place, so it appears whole).
 * Plain C without the sanitizers: it runs where the client's view has no
 * /proc. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char fds[4096] = "fds:";
  /* Before this program opens anything of its own. */
  for (int fd = 3; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) continue;
    size_t used = strlen(fds);
    snprintf(fds + used, sizeof fds - used, " %d", fd);
  }
  const char* dir = getenv("ZOL_PROBE_DIR");
  if (argc < 1 || dir == NULL) return 2;
  char comm[64] = "-";
  FILE* f = fopen("/proc/self/comm", "r");
  if (f != NULL) {
    if (fgets(comm, sizeof comm, f) == NULL) strcpy(comm, "?");
    comm[strcspn(comm, "\n")] = '\0';
    fclose(f);
  }
  char tmp[4096], out[4096];
  snprintf(tmp, sizeof tmp, "%s/compiled.tmp", dir);
  snprintf(out, sizeof out, "%s/compiled.out", dir);
  FILE* o = fopen(tmp, "w");
  if (o == NULL) return 3;
  fprintf(o, "%s\n%s\n%s\n", argv[0], comm, fds);
  if (fclose(o) != 0 || rename(tmp, out) != 0) return 4;
  return 0;
}
