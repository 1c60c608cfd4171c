// SPDX-License-Identifier: MIT
// The console output service: the report straight to descriptor 1, outside the runtime's
// buffer, every character of it in order.
#include "library_internal.h"
#include "runtime_internal.h"

namespace kestrune {

void ConsoleWrite(const char *text, size_t length) {
  WriteDirect(text, length);
}

} // namespace kestrune
