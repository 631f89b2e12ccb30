#pragma once
// What a process sees of the system, narrowed for a test the way some
// machines narrow it: calls an older kernel lacks (ENOSYS) or a container's
// profile blocks (EPERM), and no /proc. Each holds for the calling process
// and every process it starts, and cannot be undone: call them only in a
// child process of the test (SaidByChild), before it starts a thread.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#if defined(__x86_64__)
inline constexpr unsigned kThisAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kThisAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr unsigned kThisAuditArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
inline constexpr unsigned kThisAuditArch = AUDIT_ARCH_I386;
#else
inline constexpr unsigned kThisAuditArch = 0;  // RefuseCalls then refuses to filter
#endif

struct TRefusedCall {
  long Number;  // SYS_...
  int Error;    // what the call then fails with
};

// Makes each call fail with its error number, here and in all this process
// starts (a seccomp filter). 0, or the error number of the step that failed.
inline int RefuseCalls(const std::vector<TRefusedCall>& calls) {
  if (kThisAuditArch == 0) return ENOTSUP;
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const TRefusedCall& call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.Number), 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(call.Error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return errno;
  return 0;
}

// Takes /proc away from this process and all it starts: a mount namespace
// of its own with an empty tmpfs over /proc, as in a container or chroot
// without it. 0, or the error number of the step that failed (EPERM where
// this user may not make a namespace).
inline int HideProc() {
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  if (::mount("none", "/proc", "tmpfs", 0, "size=64k") != 0) return errno;
  return 0;
}
