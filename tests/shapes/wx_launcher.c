/* SPDX-License-Identifier: MIT */
/* wx_launcher RESTRICTION PROGRAM [ARGUMENT...]: applies a restriction against memory that is
 * writable and executable to itself, checks that it is in force, then executes PROGRAM, which
 * inherits it.
 *
 *   mdwe     prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN): no mapping may become executable
 *            after it was created, nor be created writable and executable.
 *   seccomp  a seccomp filter like systemd's MemoryDenyWriteExecute=yes: mmap asking for
 *            write and execute, and mprotect or pkey_mprotect asking for execute, fail with
 *            EPERM.
 *
 * Exit status 77 (with a line saying why) when the kernel lacks the restriction; 125 when the
 * restriction is not in force after all; 127 when PROGRAM cannot be executed. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

static int Fail(int status, const char *what) {
  printf("wx_launcher: %s\n", what);
  fflush(stdout);
  return status;
}

static int ApplySeccomp(void) {
  /* Accumulator A: the architecture, then the system call number, then its third argument
   * (prot, whose bits all lie in the low 32 bits that the filter loads). */
  struct sock_filter filter[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 3),
      /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      /* 6 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, PROT_WRITE | PROT_EXEC),
      /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROT_WRITE | PROT_EXEC, 5, 4),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 1, 0),
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pkey_mprotect, 0, 2),
      /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      /* 11 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 1, 0),
      /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(125, "PR_SET_NO_NEW_PRIVS failed");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    if (errno == EINVAL) return Fail(77, "the kernel has no seccomp filters");
    return Fail(125, "PR_SET_SECCOMP failed");
  }
  return 0;
}

/* Both ways of getting memory that is writable and executable must fail now. */
static int CheckInForce(void) {
  void *both =
      mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (both != MAP_FAILED) return Fail(125, "a writable and executable mapping was still granted");
  void *data = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return Fail(125, "mmap of data failed");
  int gained = mprotect(data, 4096, PROT_READ | PROT_EXEC) == 0;
  munmap(data, 4096);
  if (gained) return Fail(125, "data could still be made executable");
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) return Fail(2, "usage: wx_launcher mdwe|seccomp PROGRAM [ARGUMENT...]");
  int status = 0;
  if (strcmp(argv[1], "mdwe") == 0) {
    if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0)
      return Fail(77, errno == EINVAL ? "the kernel has no PR_SET_MDWE" : "PR_SET_MDWE failed");
  } else if (strcmp(argv[1], "seccomp") == 0) {
    status = ApplySeccomp();
  } else {
    return Fail(2, "unknown restriction");
  }
  if (status == 0) status = CheckInForce();
  if (status != 0) return status;
  execv(argv[2], argv + 2);
  return Fail(127, "cannot execute the program");
}
