// The library's exit procedure: the report, then the dispatch to TrapAddress. Also the
// library's start-up, which runs after the runtime's and before the program's own.
#include "library_internal.h"
#include "runtime_internal.h"

extern "C" {
FarProcedure TrapAddress = nullptr;
FarProcedure PreviousExitProcedure = nullptr;
const unsigned char TrapSignature[6] = {'$', 'T', 'R', 'A', 'P', '$'};
}

namespace kestrune {
namespace {

// The signature test, three 16-bit words from 3 bytes past the address.
bool IsTrapRecord(const volatile unsigned char *entry) {
  const volatile unsigned char *s = entry + KESTRUNE_SIGNATURE_OFFSET;
  for (int i = 0; i < 6; i += 2)
    if (s[i] != TrapSignature[i] || s[i + 1] != TrapSignature[i + 1]) return false;
  return true;
}

__attribute__((constructor(102))) void StartLibrary() {
  PrepareTrapRecords();
  InstallHandler();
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
  if (ErrorAddress != 0) {
    WriteReport();
    ErrorAddress = 0;
    RemoveHandler();
  }
  // A normal halt does not pass the exit chain on: the slot stays as the runtime left it.
  while (TrapAddress != nullptr) {
    auto *entry = reinterpret_cast<volatile unsigned char *>(TrapAddress);
    if (IsTrapRecord(entry)) {
      // After exit() or a return from main, the frame a recovery point would resume may be
      // gone: the termination ends here rather than jump into it.
      if (TerminatedByExit) return;
      auto *record = reinterpret_cast<volatile TrapRecord *>(TrapAddress);
      record->Fired = 1;
      BeforeResume(record->Context.Rsp);
    }
    TrapAddress();
  }
}
