// The runtime's state and its start-up, which runs before the trap library's and before
// any of the program's own initialisation.
#include "runtime_internal.h"

#include <cstdlib>
#include <dlfcn.h>

extern "C" {
FarProcedure ExitProcedure = nullptr;
int16_t ExitCode = 0;
uint32_t ErrorAddress = 0;
int16_t IoResult = 0;
unsigned char TerminatedByExit = 0;

// Which copy of Kestrune serves the process: the one whose definition of this symbol the
// loader binds the public names to. A copy's own definition has a hidden alias to tell it by.
__attribute__((visibility("default"))) char KestruneServingCopy = 0;
extern char ThisKestruneCopy __attribute__((alias("KestruneServingCopy"), visibility("hidden")));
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

// Registered before OnExit, so it runs after it. An exit() called while a termination runs
// (from an exit or trap procedure) goes on with the handlers registered before the one that
// is running, so it never comes back to finish that termination: this flushes the text it
// left in the buffer, and what destructors write from then on goes out at once.
void AfterExit(int, void *) {
  CloseTextFiles();
  WriteThroughFromNow();
}

bool serving = false;

__attribute__((constructor(101))) void StartRuntime() {
  serving = ServesTheProcess("KestruneServingCopy", &ThisKestruneCopy);
  if (!serving) return;
  RememberMainModule();
  OpenTextFiles();
  InstallSignalHandlers();
  on_exit(AfterExit, nullptr);
  on_exit(OnExit, nullptr);
}

// A shared object that carried the serving copy and is being unloaded: nothing of the
// process may be left pointing into it.
__attribute__((destructor(101))) void StopRuntime() {
  if (serving) RestoreSignalHandlers();
}

} // namespace

bool ServesTheProcess(const char *marker, const void *own) {
  // The program exports the public names (a static link has no loader to ask); a copy in a
  // shared object whose names are bound to another module's defers to that one.
  void *bound = dlsym(RTLD_DEFAULT, marker);
  return bound == nullptr || bound == own;
}

} // namespace kestrune
