// SPDX-License-Identifier: MIT
#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace kestrune_bench {

QuietStdout::QuietStdout() {
  std::fflush(stdout); // nothing of the benchmark's own output may end up in /dev/null
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // This duplicate keeps the original standard output open while descriptor 1 points elsewhere;
  // the destructor copies it back.
  saved_ = dup(1);
  if (null < 0 || saved_ < 0 || dup2(null, 1) < 0) {
    std::perror("kestrune_bench: /dev/null on descriptor 1");
    std::abort();
  }
  close(null);
}

QuietStdout::~QuietStdout() {
  dup2(saved_, 1);
  close(saved_);
}

OwnFpeHandler::OwnFpeHandler(void (*handler)(int, siginfo_t *, void *), int flags) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(SIGFPE, &action, &saved_);
}

OwnFpeHandler::~OwnFpeHandler() {
  sigaction(SIGFPE, &saved_, nullptr);
}

namespace {

// File-wide because DropReport() takes no argument through which it could reach an object; all
// DroppedReports objects therefore share this one slot.
FarProcedure handler_behind = nullptr;

} // namespace

// Runs as the exit procedure and unhooks itself by putting the saved one back, so it serves one
// error per Next().
void DroppedReports::DropReport() {
  ErrorAddress = 0;
  ExitProcedure = handler_behind;
}

DroppedReports::DroppedReports() {
  handler_behind = ExitProcedure;
}

DroppedReports::~DroppedReports() {
  ExitProcedure = handler_behind;
}

long ResidentKib() {
  // read(2) into a buffer on the stack: stdio would allocate and so move the figure.
  char text[4096];
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char *line = std::strstr(text, "\nVmRSS:");
  // The 7 skips the newline and "VmRSS:"; strtol then passes over the blanks and stops at the
  // unit.
  return line == nullptr ? -1 : std::strtol(line + 7, nullptr, 10);
}

long OpenDescriptors() {
  DIR *directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  long count = 0;
  while (const dirent *entry = readdir(directory))
    if (entry->d_name[0] != '.') ++count;
  closedir(directory);
  // The listing includes opendir's own descriptor: with only 0, 1 and 2 open, it counts 4 and
  // returns 3.
  return count - 1;
}

} // namespace kestrune_bench
