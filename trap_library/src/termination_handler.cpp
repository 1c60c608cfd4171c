// The library's exit procedure: the report, then the dispatch to TrapAddress. Also the
// library's start-up, which runs after the runtime's and before the program's own.
#include "code_modules.h"
#include "library_internal.h"
#include "protected_call_internal.h"
#include "runtime_internal.h"

#include <cstdlib>
#include <cstring>

extern "C" {
FarProcedure TrapAddress = nullptr;
const unsigned char TrapSignature[6] = {'$', 'T', 'R', 'A', 'P', '$'};

// Which copy of the trap library serves the process (as for the runtime's copy: see
// ServesTheProcess). A program may hold this library and use the runtime of a shared object.
__attribute__((visibility("default"))) char KestruneServingLibrary = 0;
extern char ThisLibraryCopy __attribute__((alias("KestruneServingLibrary"), visibility("hidden")));
}

namespace kestrune {

FarProcedure PreviousExitProcedure = nullptr;

namespace {

uint64_t ThisThread() {
  uint64_t self;
  __asm__("movq %%fs:0, %0" : "=r"(self));
  return self;
}

// The signature test, three 16-bit words from 3 bytes past the address.
bool IsTrapRecord(const unsigned char *entry) {
  const unsigned char *s = entry + KESTRUNE_SIGNATURE_OFFSET;
  for (int i = 0; i < 6; i += 2)
    if (s[i] != TrapSignature[i] || s[i + 1] != TrapSignature[i + 1]) return false;
  return true;
}

// Why the frame a saved context would resume is not there any more; null when it is. A frame
// below the place of the error has returned, and so has one whose return address slot holds
// something else now.
const char *WhyGone(uint64_t rsp, uint64_t rbp, uint64_t caller, uint64_t thread) {
  if (thread != ThisThread()) return "armed on another thread";
  if (rsp < ErrorStackPointer) return "the frame that armed it has returned";
  uint64_t slot;
  memcpy(&slot, reinterpret_cast<const void *>(rbp + 8), sizeof slot);
  if (slot != caller) return "the frame that armed it has returned";
  return nullptr;
}

// Whether [address, address + size) lies in the range of the module whose code holds `code`,
// or else (where that range is not the whole image, as in a static program) in its data.
bool InModule(const void *address, size_t size, const void *code, uintptr_t low, uintptr_t high) {
  auto at = reinterpret_cast<uintptr_t>(address);
  if (at >= low && at + size <= high) return true;
  CodeModule module;
  return FindCodeModule(code, &module) && InModuleData(module, address, size);
}

// The innermost protected call that is still running on this thread. One left by a longjmp
// is dropped from the chain.
KestruneActivation *LiveInnermostCall() {
  while (KestruneActivation *call = KestruneInnermostCall) {
    if (call->Thread != ThisThread()) return nullptr;
    if (WhyGone(call->Rsp, call->Rbp, call->Caller, call->Thread) == nullptr) return call;
    KestruneInnermostCall = call->Outer;
  }
  return nullptr;
}

bool serving = false;

// The module that holds this library, which is never unloaded while its code runs: the
// dispatch to a trap in it needs no lookup.
uintptr_t own_low = 0, own_high = 0, own_code_low = 0, own_code_high = 0;

bool InOwnModule(const void *address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  return at >= own_code_low && at < own_code_high;
}

void RememberOwnModule() {
  CodeModule module;
  if (!FindCodeModule(reinterpret_cast<const void *>(&TerminationHandler), &module)) return;
  own_code_low = reinterpret_cast<uintptr_t>(module.code_low);
  own_code_high = reinterpret_cast<uintptr_t>(module.code_high);
  ModuleSpan(module, &own_low, &own_high);
}

__attribute__((constructor(102))) void StartLibrary() {
  serving = ServesTheProcess("KestruneServingLibrary", &ThisLibraryCopy);
  if (!serving) return;
  RememberOwnModule();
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
}

extern "C" void RemoveHandler(void) {
  ExitProcedure = PreviousExitProcedure;
}

extern "C" void TerminationHandler(void) {
  const uint32_t error_address = ErrorAddress;
  if (ErrorAddress != 0) {
    // A quiet protected call that this error comes back to has no line written for it.
    KestruneActivation *call = LiveInnermostCall();
    bool quiet =
        call != nullptr && call->Quiet &&
        (TrapAddress == nullptr || TrapAddress == reinterpret_cast<FarProcedure>(call->Record));
    if (!quiet) WriteReport();
    ErrorAddress = 0;
    RemoveHandler();
  }
  // A normal halt does not pass the exit chain on: the slot stays as the runtime left it.
  for (;;) {
    KestruneActivation *taken = nullptr;
    if (TrapAddress == nullptr) {
      // Nothing set: the innermost protected call, if one runs, takes the error or halt.
      taken = TerminatedByExit ? nullptr : LiveInnermostCall();
      if (taken == nullptr) return;
      TrapAddress = reinterpret_cast<FarProcedure>(taken->Record);
    }
    // A trap that cannot be resumed is cleared, and so is the protected call it came from.
    auto give_up = [taken](const TrapRecord *record, const char *why) {
      TellTrapGone(record, why);
      TrapAddress = nullptr;
      if (taken != nullptr) KestruneInnermostCall = taken->Outer;
    };
    auto *entry = reinterpret_cast<const unsigned char *>(TrapAddress);
    uintptr_t module_low, module_high;
    if (InOwnModule(entry)) {
      module_low = own_low;
      module_high = own_high;
    } else if (!FindModuleRange(entry, &module_low, &module_high)) {
      // Not in the code of any module loaded now (one unloaded since, say).
      give_up(nullptr, "its code is not loaded");
      continue;
    }
    if (IsTrapRecord(entry)) {
      // After exit() or a return from main, the frame a recovery point would resume may be
      // gone: the termination ends here rather than jump into it.
      if (TerminatedByExit) return;
      auto *record = reinterpret_cast<const TrapRecord *>(entry);
      auto *state = static_cast<RecoveryState *>(TrapRecordState(record));
      if (!InModule(state, sizeof *state, entry, module_low, module_high) ||
          state->Header.Kind != KESTRUNE_RECOVERY_KIND) {
        give_up(record, "it is not a recovery point");
        continue;
      }
      KestruneActivation *call = LiveInnermostCall();
      if (call != nullptr && call->Record == record) {
        // The protected call's own context: the record holds the last one armed there.
        state->Rsp = call->Rsp;
        state->Rbp = call->Rbp;
        state->Caller = call->Caller;
        state->Thread = call->Thread;
        call->Result.Ending = error_address != 0 ? TrapRunError : TrapHalted;
        call->Result.Code = ExitCode;
        call->Result.Address = error_address;
      }
      if (const char *why = WhyGone(state->Rsp, state->Rbp, state->Caller, state->Thread)) {
        give_up(record, why);
        continue;
      }
      state->Fired = 1;
      BeforeResume(state->Rsp);
    }
    TrapAddress();
  }
}
