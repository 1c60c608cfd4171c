// The console output service: one write(2) of one character on descriptor 1, retried when
// a signal interrupts it, and waiting for room (poll) when descriptor 1 is non-blocking and
// full. Other errors are ignored: there is nowhere left to report them.
#include "library_internal.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kestrune {

void ConsoleWrite(char c) {
  for (;;) {
    ssize_t n = write(1, &c, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out = {1, POLLOUT, 0};
      poll(&out, 1, -1);
      continue;
    }
    return;
  }
}

void ConsoleWrite(const char *text) {
  while (*text != '\0')
    ConsoleWrite(*text++);
}

} // namespace kestrune
