// SPDX-License-Identifier: MIT
// The handler's place in the exit chain, and the library's start-up, which puts it there after
// the runtime's start-up and before the program's own.
#include "arming/activation_chain.h"
#include "library_internal.h"
#include "runtime_internal.h"

extern "C" {
// Which copy of the trap library serves the process (as for the runtime's copy: see
// ServesTheProcess). A program may hold this library and use the runtime of a shared object.
__attribute__((visibility("default"))) char KestruneServingLibrary = 0;
extern char ThisLibraryCopy __attribute__((alias("KestruneServingLibrary"), visibility("hidden")));
}

namespace kestrune {

FarProcedure PreviousExitProcedure = nullptr;

namespace {

bool serving = false;

__attribute__((constructor(102))) void StartLibrary() {
  serving = ServesTheProcess("KestruneServingLibrary", &ThisLibraryCopy);
  if (!serving) return;
  RememberOwnModule();
  KestruneFindLongjmps();
  KestruneThreadTraps.Entered = 1; // the runtime has set up the main thread's stacks
  InstallHandler();
  ListUnboundArmings();
}

// A shared object that carried the serving copy and is being unloaded takes its handler out
// of the exit chain.
__attribute__((destructor(102))) void StopLibrary() {
  if (serving && ExitProcedure == TerminationHandler) RemoveHandler();
}

} // namespace

} // namespace kestrune

using namespace kestrune;

extern "C" void InstallHandler(void) {
  PreviousExitProcedure = ExitProcedure;
  ExitProcedure = TerminationHandler;
  HandlerBack();
}

extern "C" void RemoveHandler(void) {
  ExitProcedure = PreviousExitProcedure;
}

void kestrune::PutHandlerBack() {
  if (ExitProcedure != TerminationHandler) InstallHandler();
}
