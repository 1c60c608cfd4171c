// The library's exit procedure: the report, then the dispatch to TrapAddress. Also the
// library's start-up, which runs after the runtime's and before the program's own.
#include "code_modules.h"
#include "library_internal.h"
#include "protected_call_internal.h"
#include "runtime_internal.h"

#include <cstring>

extern "C" {
const unsigned char TrapSignature[6] = {'$', 'T', 'R', 'A', 'P', '$'};

// Which copy of the trap library serves the process (as for the runtime's copy: see
// ServesTheProcess). A program may hold this library and use the runtime of a shared object.
__attribute__((visibility("default"))) char KestruneServingLibrary = 0;
extern char ThisLibraryCopy __attribute__((alias("KestruneServingLibrary"), visibility("hidden")));
}

namespace kestrune {

FarProcedure PreviousExitProcedure = nullptr;

namespace {

bool serving = false;

// The module that holds this library, which is never unloaded while its code runs: the
// dispatch to a trap in it needs no lookup.
uintptr_t own_code_low = 0, own_code_high = 0;

bool CodeIsLoaded(const void *address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  if (at >= own_code_low && at < own_code_high) return true;
  uintptr_t low, high;
  return FindModuleRange(address, &low, &high);
}

void RememberOwnModule() {
  CodeModule module;
  if (!FindCodeModule(reinterpret_cast<const void *>(&TerminationHandler), &module)) return;
  own_code_low = reinterpret_cast<uintptr_t>(module.code_low);
  own_code_high = reinterpret_cast<uintptr_t>(module.code_high);
}

__attribute__((constructor(102))) void StartLibrary() {
  serving = ServesTheProcess("KestruneServingLibrary", &ThisLibraryCopy);
  if (!serving) return;
  RememberOwnModule();
  KestruneThreadTraps.Entered = 1; // the runtime has set up the main thread's stacks
  InstallHandler();
  ListUnboundArmings();
}

// A shared object that carried the serving copy and is being unloaded takes its handler out
// of the exit chain.
__attribute__((destructor(102))) void StopLibrary() {
  if (serving && ExitProcedure == TerminationHandler) RemoveHandler();
}

// Why the thread's trap context cannot be resumed now; null when it can. The context is the
// one the last arming on this thread saved (the state is per thread, so it is this thread's),
// for the record `record`.
const char *WhyNotResumable(const KestruneTrapContext &traps, const TrapRecord *record) {
  if (traps.Record != record) return "the thread has armed another trap since";
  auto scope = reinterpret_cast<uintptr_t>(traps.Scope);
  if (scope == 0) return "its stretch was left";
  // The frame that armed it lies above the place of the error, holds the stretch's scope
  // between its stack and frame pointers (not so in a coroutine's frame) and still returns to
  // where it did.
  if (traps.Rsp < ErrorStackPointer) return "the frame that armed it has returned";
  if (scope < traps.Rsp || scope >= traps.Rbp) return "its scope is not on the arming frame";
  uint64_t caller;
  memcpy(&caller, reinterpret_cast<const void *>(traps.Rbp + 8), sizeof caller);
  if (caller != traps.Caller) return "the frame that armed it has returned";
  if (InsideExit(traps.Rsp)) return "the program is inside exit()";
  return nullptr;
}

// The trap TrapAddress names cannot be resumed: it goes, and the termination goes on.
void GiveUp(const TrapRecord *record, const char *why) {
  TellTrapGone(record, why);
  TrapAddress = nullptr;
  KestruneThreadTraps.Scope = nullptr;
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

extern "C" void TerminationHandler(void) {
  KestruneTrapContext &traps = KestruneThreadTraps;
  const uint32_t error_address = ErrorAddress;
  if (ErrorAddress != 0) {
    // A quiet protected call that this error comes back to has no line written for it: the
    // error comes back to it when TrapAddress names its record, nothing, or a trap that cannot
    // be resumed.
    KestruneCall *call = KestruneInnermostCall(ErrorStackPointer);
    auto *named = reinterpret_cast<const TrapRecord *>(TrapAddress);
    bool quiet = call != nullptr && call->Quiet &&
                 (named == nullptr || named == call->Own.Record ||
                  (named == traps.Record && WhyNotResumable(traps, named) != nullptr));
    if (!quiet) WriteReport();
    ErrorAddress = 0;
    RemoveHandler();
  }
  // A normal halt does not pass the exit chain on: the slot stays as the runtime left it.
  for (;;) {
    // 1. The target: TrapAddress, or else the innermost protected call running.
    KestruneCall *call = TerminatedByExit ? nullptr : KestruneInnermostCall(ErrorStackPointer);
    if (TrapAddress == nullptr) {
      if (call == nullptr) return;
      KestruneAdoptCall(call);
    }
    auto *entry = reinterpret_cast<const unsigned char *>(TrapAddress);
    if (!CodeIsLoaded(entry)) {
      GiveUp(nullptr, "its code is not loaded");
      continue;
    }
    if (!IsTrapHead(entry)) {
      // A record that an arming pointed TrapAddress at is gone from its place (its module was
      // unloaded and other code loaded there): never called as a procedure.
      if (entry == reinterpret_cast<const unsigned char *>(traps.Record)) {
        GiveUp(nullptr, "its code is not loaded");
        continue;
      }
      TrapAddress(); // a trap procedure, which gives TrapAddress another value
      continue;
    }
    // After exit() or a return from main, the frame a recovery point would resume may be gone:
    // the termination ends here rather than jump into it.
    if (TerminatedByExit) return;
    // 2. Whether it can be resumed. A protected call's record that the procedure's own code
    // put back into TrapAddress resumes that call.
    auto *record = reinterpret_cast<const TrapRecord *>(entry);
    if (call != nullptr && call->Own.Record == record && traps.Record != record)
      KestruneAdoptCall(call);
    if (const char *why = WhyNotResumable(traps, record)) {
      GiveUp(record, why);
      continue;
    }
    // 3. Resume: the protected call whose context this is learns how it ended; calls further
    // in are left.
    if (call != nullptr && call->Own.Rsp == traps.Rsp && call->Own.Record == record) {
      call->Result.Ending = error_address != 0 ? TrapRunError : TrapHalted;
      call->Result.Code = ExitCode;
      call->Result.Address = error_address;
    }
    KestruneLeaveCallsBelow(traps.Rsp);
    traps.Fired = 1;
    BeforeResume(traps.Rsp, ExitProcedure == TerminationHandler);
    TrapAddress();
  }
}
