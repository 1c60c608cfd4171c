/* SPDX-License-Identifier: MIT */
// A scenario's part run with a full non-blocking pipe as its standard output, which this
// process drains after a second: what the part writes must wait for room, not be lost.
#ifndef KESTRUNE_TEST_DRAINING_PIPE_H
#define KESTRUNE_TEST_DRAINING_PIPE_H

#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrune_test {

// Fills a non-blocking pipe, then runs `child_part` in a child process whose standard output
// that pipe is; after a second this process drains the pipe, passes on what the child wrote
// after the filler, and exits as the child did (128 + the signal's number if one killed it).
// `child_part` must not return: it ends the child.
[[noreturn]] inline void RunWithDrainingPipe(void (*child_part)()) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  static char filler[4096];
  size_t filled = 0;
  for (ssize_t n; (n = write(pipe_ends[1], filler, sizeof filler)) > 0;)
    filled += static_cast<size_t>(n);
  while (write(pipe_ends[1], filler, 1) == 1)
    ++filled;
  pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    if (dup2(pipe_ends[1], 1) != 1) std::abort();
    child_part();
    std::abort();
  }
  close(pipe_ends[1]);
  sleep(1);
  fcntl(pipe_ends[0], F_SETFL, 0);
  char chunk[4096];
  for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) {
    size_t skip = filled < static_cast<size_t>(n) ? filled : static_cast<size_t>(n);
    filled -= skip;
    if (write(1, chunk + skip, static_cast<size_t>(n) - skip) < 0) std::abort();
  }
  int status = 0;
  waitpid(child, &status, 0);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

} // namespace kestrune_test

#endif
