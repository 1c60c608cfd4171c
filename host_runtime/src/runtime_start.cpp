// The runtime's state and its start-up, which runs before the trap library's and before
// any of the program's own initialisation.
#include "runtime_internal.h"

#include <cstdlib>

extern "C" {
FarProcedure ExitProcedure = nullptr;
int16_t ExitCode = 0;
uint32_t ErrorAddress = 0;
int16_t IoResult = 0;
unsigned char TerminatedByExit = 0;
}

namespace kestrune {
namespace {

// exit(), and so a return from main, ends the program as a halt with its status. The hook
// is registered before any of the program's own exit handlers, so it runs after them and
// after the destructors of the program's static objects; the C library then finishes its
// exit, with the destructors of the executable and the shared objects.
void OnExit(int status, void *) {
  TerminateForExit(status);
}

__attribute__((constructor(101))) void StartRuntime() {
  RememberMainModule();
  OpenTextFiles();
  InstallSignalHandlers();
  on_exit(OnExit, nullptr);
}

} // namespace
} // namespace kestrune
