// The library's exit procedure: the report, then the dispatch to TrapAddress, in three steps
// a round: find the target, judge whether it can be resumed, resume it. A target that cannot
// be resumed goes, and the next round finds the next one.
#include "code_modules.h"
#include "library_internal.h"
#include "protected_calls/protected_call_internal.h"
#include "runtime_internal.h"

#include <cstring>

extern "C" {
const unsigned char TrapSignature[6] = {'$', 'T', 'R', 'A', 'P', '$'};
}

namespace kestrune {

namespace {

// The module that holds this library, which is never unloaded while its code runs: the
// dispatch to a trap in it needs no lookup.
uintptr_t own_code_low = 0, own_code_high = 0;

__attribute__((noinline)) bool InLoadedModule(const void *address) {
  uintptr_t low, high;
  return FindModuleRange(address, &low, &high);
}

bool CodeIsLoaded(const void *address) {
  auto at = reinterpret_cast<uintptr_t>(address);
  return (at >= own_code_low && at < own_code_high) || InLoadedModule(address);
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
__attribute__((noinline, cold)) void GiveUp(const TrapRecord *record, const char *why) {
  TellTrapGone(record, why);
  TrapAddress = nullptr;
  KestruneThreadTraps.Scope = nullptr;
}

// The report of an error comes first, before anything of the program's runs (a trap
// procedure) and before any resume, unless the error ends resumed by a quiet protected call's
// own trap: while the innermost call is a quiet one, the report waits until the dispatch
// knows. ErrorAddress is nil from the report on.
struct Report {
  bool pending = false;

  // An error with the handler first in the exit chain, `call` the innermost protected call
  // running: the handler leaves the chain, and the next error is reported only once the
  // program puts it back.
  void Begin(const KestruneCall *call) {
    pending = call != nullptr && KestruneCallIsQuiet(call);
    if (!pending) Write();
    RemoveHandler();
  }
  void Settle() {
    if (pending) Write();
  }
  // A quiet call's own trap takes the error: no report.
  void Drop() {
    ErrorAddress = 0;
    pending = false;
  }
  void Write() {
    WriteReport();
    ErrorAddress = 0;
    pending = false;
  }
};

enum class Target { None, Procedure, Record, Gone };

// The innermost protected call a resume could go back to; none once exit() has begun.
KestruneCall *InnermostRunningCall() {
  return TerminatedByExit ? nullptr : KestruneInnermostCall(ErrorStackPointer);
}

// Step 1: what TrapAddress names, or else `call`, the innermost protected call running, which
// then names its own record.
Target FindTarget(const KestruneTrapContext &traps, KestruneCall *call) {
  if (TrapAddress == nullptr) {
    if (call == nullptr) return Target::None;
    KestruneAdoptCall(call);
  }
  auto *entry = reinterpret_cast<const unsigned char *>(TrapAddress);
  if (!CodeIsLoaded(entry)) {
    GiveUp(nullptr, "its code is not loaded");
    return Target::Gone;
  }
  if (IsTrapHead(entry)) return Target::Record;
  // A record that an arming pointed TrapAddress at is gone from its place (its module was
  // unloaded and other code loaded there): never called as a procedure.
  if (entry == reinterpret_cast<const unsigned char *>(traps.Record)) {
    GiveUp(nullptr, "its code is not loaded");
    return Target::Gone;
  }
  return Target::Procedure;
}

// Step 3: the protected call whose context this is learns how it ended, the calls further in
// are left, and the record's code resumes at its recovery point. A trapped error took the
// handler out of the exit chain, a trapped halt took it out of the slot: a protected call that
// took either has the handler put back, as the call's caller would otherwise have to.
[[noreturn]] void Resume(KestruneTrapContext &traps, KestruneCall *call, uint32_t error_address,
                         Report &report) {
  const bool ends_call =
      call != nullptr &&
      KestruneCallEnded(call, &traps, error_address != 0 ? TrapRunError : TrapHalted, ExitCode,
                        error_address);
  if (ends_call && KestruneCallIsQuiet(call)) report.Drop();
  report.Settle();
  if (ends_call) PutHandlerBack();
  KestruneLeaveCallsBelow(traps.Rsp);
  traps.Fired = 1;
  BeforeResume(traps.Rsp, ExitProcedure == TerminationHandler);
  TrapAddress();
  __builtin_unreachable();
}

} // namespace

void RememberOwnModule() {
  CodeModule module;
  if (!FindCodeModule(reinterpret_cast<const void *>(&TerminationHandler), &module)) return;
  own_code_low = reinterpret_cast<uintptr_t>(module.code_low);
  own_code_high = reinterpret_cast<uintptr_t>(module.code_high);
}

} // namespace kestrune

using namespace kestrune;

extern "C" void TerminationHandler(void) {
  KestruneTrapContext &traps = KestruneThreadTraps;
  const uint32_t error_address = ErrorAddress;
  Report report;
  KestruneCall *call = InnermostRunningCall();
  if (error_address != 0) report.Begin(call);
  // A normal halt does not pass the exit chain on: the slot stays as the runtime left it.
  for (;; call = InnermostRunningCall()) {
    switch (FindTarget(traps, call)) {
    case Target::None:
      report.Settle();
      return;
    case Target::Gone:
      continue;
    case Target::Procedure:
      report.Settle();
      TrapAddress(); // a trap procedure, which gives TrapAddress another value
      continue;
    case Target::Record:
      break;
    }
    // After exit() or a return from main, the frame a recovery point would resume may be gone:
    // the termination ends here rather than jump into it.
    if (TerminatedByExit) {
      report.Settle();
      return;
    }
    // Step 2: whether it can be resumed. A protected call's record that the procedure's own
    // code put back into TrapAddress resumes that call.
    auto *record = reinterpret_cast<const TrapRecord *>(TrapAddress);
    if (call != nullptr && KestruneCallOwns(call, record) && traps.Record != record)
      KestruneAdoptCall(call);
    if (const char *why = WhyNotResumable(traps, record)) {
      GiveUp(record, why);
      // The call whose own trap that was is not gone back to: the next round finds the next.
      if (call != nullptr && KestruneCallOwns(call, record)) KestruneDropCall(call);
      continue;
    }
    Resume(traps, call, error_address, report);
  }
}
