// Ending a test peer's child process: TERM, a short wait, then KILL.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockpeers.h"

void StopChildProcess(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
}
