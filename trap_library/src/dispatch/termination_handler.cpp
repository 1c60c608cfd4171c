// SPDX-License-Identifier: MIT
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

// Why the open activation `activation` cannot be resumed now; null when it can. It is on the
// thread's chain and its frame lies above the place of the error. Where its stretch has no
// cleanup (older Clang), a stretch left early may still be on the chain: its frame must still
// return to where it did at the arming.
const char *WhyNotResumable(const KestruneActivation &activation) {
  if ((KestruneKindOf(&activation) & KESTRUNE_KIND_CALLER) != 0) {
    uint64_t caller;
    memcpy(&caller, reinterpret_cast<const void *>(activation.Rbp + 8), sizeof caller);
    if (caller != activation.Caller) return "the frame that armed it has returned";
  }
  if (InsideExit(activation.Rsp)) return "the program is inside exit()";
  return nullptr;
}

// The trap TrapAddress names cannot be resumed: it goes, and the termination goes on. An
// activation that held it goes off the chain, with every one inside it, as if its stretch were
// left: TrapAddress is then what its arming found.
__attribute__((noinline, cold)) void GiveUp(const void *record, const char *why,
                                            const KestruneActivation *activation = nullptr) {
  TellTrapGone(static_cast<const TrapRecord *>(record), why);
  TrapAddress = nullptr;
  if (activation == nullptr) return;
  KestruneThreadTraps.Chain = KestruneOuterActivation(activation);
  TrapAddress = activation->Found;
}

// The report of an error comes first, before anything of the program's runs (a trap
// procedure) and before any resume, unless the error ends resumed by a quiet protected call's
// own trap: while the innermost call is a quiet one, the report waits until the dispatch
// knows. ErrorAddress is nil from the report on.
struct Report {
  bool pending = false;

  // An error with the handler first in the exit chain, `call` the innermost protected call
  // open: the handler leaves the chain, and the next error is reported only once the program
  // puts it back.
  void Begin(const KestruneActivation *call) {
    pending = call != nullptr && KestruneIsQuietCall(call);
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

// The thread's innermost open activation; none once exit() has begun, after which the frame a
// resume would go to may be gone.
KestruneActivation *OpenActivation() {
  return TerminatedByExit ? nullptr : KestruneOpenActivation(ErrorStackPointer);
}

// Step 1: what TrapAddress names, or else the innermost protected call open, which then names
// its own record.
Target FindTarget(KestruneActivation *open) {
  if (TrapAddress == nullptr) {
    KestruneActivation *call = KestruneInnermostCall(open);
    if (call == nullptr) return Target::None;
    TrapAddress = reinterpret_cast<FarProcedure>(const_cast<void *>(call->Record));
  }
  auto *entry = reinterpret_cast<const unsigned char *>(TrapAddress);
  if (!CodeIsLoaded(entry)) {
    GiveUp(nullptr, "its code is not loaded");
    return Target::Gone;
  }
  if (IsTrapHead(entry)) return Target::Record;
  // A record that an arming pointed TrapAddress at is gone from its place (its module was
  // unloaded and other code loaded there): never called as a procedure.
  if (KestruneFindActivation(open, entry) != nullptr) {
    GiveUp(nullptr, "its code is not loaded");
    return Target::Gone;
  }
  return Target::Procedure;
}

// Step 3: a protected call learns how it ended, the activations inside this one go off the
// chain, and the record's code resumes at its recovery point. A trapped error took the handler
// out of the exit chain, a trapped halt took it out of the slot: a protected call that took
// either has the handler put back, as the call's caller would otherwise have to.
[[noreturn]] void Resume(KestruneActivation &activation, uint32_t error_address, Report &report) {
  const bool ends_call = KestruneIsCall(&activation);
  if (ends_call) {
    TrapResult &result = KestruneCallOf(&activation)->Result;
    result.Ending = error_address != 0 ? TrapRunError : TrapHalted;
    result.Code = ExitCode;
    result.Address = error_address;
    if (KestruneIsQuietCall(&activation)) report.Drop();
  }
  report.Settle();
  if (ends_call) PutHandlerBack();
  KestruneThreadTraps.Chain = &activation;
  BeforeResume(activation.Rsp, ExitProcedure == TerminationHandler);
  // A call of the C++ form unwinds the frames it leaves, when they can be unwound.
  if (ends_call && KestruneCallOf(&activation)->Unwind != nullptr)
    KestruneCallOf(&activation)->Unwind(KestruneCallOf(&activation));
  auto *code = static_cast<const unsigned char *>(activation.Record) + KESTRUNE_CODE_OFFSET;
  reinterpret_cast<void (*)()>(const_cast<unsigned char *>(code))();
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
  const uint32_t error_address = ErrorAddress;
  Report report;
  KestruneActivation *open = OpenActivation();
  if (error_address != 0) report.Begin(KestruneInnermostCall(open));
  // A normal halt does not pass the exit chain on: the slot stays as the runtime left it.
  for (;; open = OpenActivation()) {
    switch (FindTarget(open)) {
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
    // Step 2: whether it can be resumed: its stretch is open, on this thread's chain.
    const void *record = reinterpret_cast<const void *>(TrapAddress);
    KestruneActivation *activation = KestruneFindActivation(open, record);
    if (activation == nullptr) {
      GiveUp(record, "its stretch was left");
      continue;
    }
    if (const char *why = WhyNotResumable(*activation)) {
      GiveUp(record, why, activation);
      continue;
    }
    Resume(*activation, error_address, report);
  }
}
