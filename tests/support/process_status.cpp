// SPDX-License-Identifier: MIT
#include "process_status.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune_test {

namespace {

// Takes the first place `field` occurs in the text, so callers include the colon; strtol then
// skips the padding and stops at " kB". One read must bring the field in: beyond the first 8191
// bytes it counts as absent and gives -1. The buffer is static, so calls must not overlap.
long FieldKiB(const char *path, const char *field) {
  static char status[8192];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0) return -1;
  status[n] = '\0';
  const char *at = std::strstr(status, field);
  return at == nullptr ? -1 : std::strtol(at + std::strlen(field), nullptr, 10);
}

} // namespace

long StatusKiB(const char *field) {
  return FieldKiB("/proc/self/status", field);
}

long MappedKiB(const char *field) {
  return FieldKiB("/proc/self/smaps_rollup", field);
}

int OpenDescriptors() {
  static char entries[8192];
  int fd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int count = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (n <= 0) {
      close(fd);
      // The listing includes `fd` itself, which is still open while it is read, hence the minus
      // one.
      return n < 0 ? -1 : count - 1;
    }
    for (long at = 0; at < n;) {
      // struct linux_dirent64: ino 8, off 8, reclen 2, type 1, name
      unsigned short length;
      // memcpy because the length sits in a plain char buffer.
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char *name = entries + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ++count;
      at += length;
    }
  }
}

} // namespace kestrune_test
