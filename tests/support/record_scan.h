// The trap records of the executable, found the way a reader of the program would: the
// executable's code segment, scanned for records, each told by the kind of its state.
// Header-only, for the scenario programs and the benchmarks alike.
#ifndef KESTRUNE_TEST_RECORD_SCAN_H
#define KESTRUNE_TEST_RECORD_SCAN_H

#include "kestrune.h"

#include <cstring>
#include <link.h>

namespace kestrune_test {

struct ExecutableCode {
  const unsigned char *low = nullptr, *high = nullptr;
  uintptr_t bias = 0;
};

inline ExecutableCode FindExecutableCode() {
  ExecutableCode code;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *found = static_cast<ExecutableCode *>(data);
        found->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
          found->low = reinterpret_cast<const unsigned char *>(info->dlpi_addr + segment.p_vaddr);
          found->high = found->low + segment.p_memsz;
        }
        return 1; // the first module reported is the executable
      },
      &code);
  return code;
}

// The kind of the trap record at `at` (KESTRUNE_RECOVERY_KIND or KESTRUNE_ALONE_KIND), or 0.
inline uint32_t RecordKind(const unsigned char *at) {
  if (!IsTrapHead(at)) return 0;
  return TrapRecordDescriptor(reinterpret_cast<const TrapRecord *>(at))->Kind;
}

} // namespace kestrune_test

#endif
