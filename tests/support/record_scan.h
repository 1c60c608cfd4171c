/* SPDX-License-Identifier: MIT */
// The trap records of the executable, found the way a reader of the program would: the
// executable's code segment, scanned for records, each told by the kind of its state.
// Header-only, for the scenario programs and the benchmarks alike.
#ifndef KESTRUNE_TEST_RECORD_SCAN_H
#define KESTRUNE_TEST_RECORD_SCAN_H

#include "kestrune.h"
// The runtime's module map, which the programs that use this header link with Kestrune; named
// by its place in the source tree, so that they need no include directory for it.
#include "../../host_runtime/src/code_modules.h"

namespace kestrune_test {

struct ExecutableCode {
  const unsigned char *low = nullptr, *high = nullptr;
  uintptr_t bias = 0;
};

// The executable's code segment (its last one, where it has several).
inline ExecutableCode FindExecutableCode() {
  ExecutableCode code;
  kestrune::LoadedModule executable;
  if (!kestrune::FindExecutable(&executable)) return code;
  code.bias = executable.base;
  kestrune::ForEachSegment(executable, PF_X, [&](uintptr_t low, uintptr_t high) {
    code.low = reinterpret_cast<const unsigned char *>(low);
    code.high = reinterpret_cast<const unsigned char *>(high);
  });
  return code;
}

// The kind of the trap record at `at` (KESTRUNE_RECOVERY_KIND or KESTRUNE_ALONE_KIND), or 0.
inline uint32_t RecordKind(const unsigned char *at) {
  if (!IsTrapHead(at)) return 0;
  return TrapRecordDescriptor(reinterpret_cast<const TrapRecord *>(at))->Kind;
}

} // namespace kestrune_test

#endif
