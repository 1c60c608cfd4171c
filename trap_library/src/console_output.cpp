// The console output service: each character of the report straight to descriptor 1, outside
// the runtime's buffer, one write a character, every one of them in order.
#include "library_internal.h"
#include "runtime_internal.h"

namespace kestrune {

void ConsoleWrite(char c) {
  WriteDirect(&c, 1);
}

void ConsoleWrite(const char *text) {
  while (*text != '\0')
    ConsoleWrite(*text++);
}

} // namespace kestrune
