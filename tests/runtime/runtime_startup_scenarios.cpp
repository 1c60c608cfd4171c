// SPDX-License-Identifier: MIT
// A program linked with the trap library like a user's program: by the time its own static
// initializers run, the runtime and then the library have started.
#include "kestrune.h"

namespace {

struct StartupProbe {
  StartupProbe() {
    WriteString("static initializer: ExitProcedure is ");
    WriteString(ExitProcedure == TerminationHandler ? "TerminationHandler"
                : ExitProcedure == nullptr          ? "nil"
                                                    : "something else");
    WriteLineEnd();
    IoCheck();
  }
} startup_probe;

} // namespace

int main() {
  WriteLine("main");
  IoCheck();
  Halt(0);
}
