// SPDX-License-Identifier: MIT
// Output straight to descriptor 1, past the text file's buffer: the runtime's own line and the
// library's report. Every byte goes out, in order: a write that a signal interrupts is
// retried, and a non-blocking descriptor that is full is waited on (poll). Other errors are
// ignored: there is nowhere left to report them.
#include "runtime_internal.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kestrune {

void WriteDirect(const char *bytes, size_t length) {
  for (size_t done = 0; done < length;) {
    ssize_t n = write(1, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out = {1, POLLOUT, 0};
      poll(&out, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

} // namespace kestrune
