// The console output service: one write(2) of one character on descriptor 1, retried when
// a signal interrupts it. Its errors are ignored: there is nowhere left to report them.
#include "library_internal.h"

#include <cerrno>
#include <unistd.h>

namespace kestrune {

void ConsoleWrite(char c) {
  while (write(1, &c, 1) < 0 && errno == EINTR) {
  }
}

void ConsoleWrite(const char *text) {
  while (*text != '\0')
    ConsoleWrite(*text++);
}

} // namespace kestrune
