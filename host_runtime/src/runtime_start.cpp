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
// is registered before anything else is, so it runs after every other exit handler and
// static destructor; it ends the process itself.
void OnExit(int status, void *) {
  TerminatedByExit = 1;
  Halt(static_cast<int16_t>(status));
}

__attribute__((constructor(101))) void StartRuntime() {
  RememberMainModule();
  OpenTextFiles();
  InstallSignalHandlers();
  on_exit(OnExit, nullptr);
}

} // namespace
} // namespace kestrune
