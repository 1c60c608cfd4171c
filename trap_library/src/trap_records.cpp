// Start-up work for the trap records: the arming scan, run once for every arming sequence,
// and the pages of the recovery records made writable. Nothing else in the code becomes
// writable, and the program image itself has no segment that is writable and executable.
#include "library_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

static_assert(offsetof(TrapRecord, Signature) == KESTRUNE_SIGNATURE_OFFSET);
static_assert(offsetof(TrapRecord, Fired) == KESTRUNE_FIRED_OFFSET);
static_assert(offsetof(TrapRecord, Context) == KESTRUNE_CONTEXT_OFFSET);
static_assert(sizeof(TrapRecord) == KESTRUNE_RECOVERY_CODE_OFFSET);

// The linker bounds each section with these; weak, because a program may hold no sequence.
extern "C" {
extern ArmEntry __start_kestrune_arms[] __attribute__((weak, visibility("hidden")));
extern ArmEntry __stop_kestrune_arms[] __attribute__((weak, visibility("hidden")));
extern RecoveryEntry __start_kestrune_recoveries[] __attribute__((weak, visibility("hidden")));
extern RecoveryEntry __stop_kestrune_recoveries[] __attribute__((weak, visibility("hidden")));
}

namespace kestrune {
namespace {

// Positions tested by the scan, counted from its starting point at signature + 10.
constexpr size_t kFirstPosition = 11;
constexpr size_t kLastPosition = 16393;

struct CodeRange {
  const unsigned char *low, *high;
};
constexpr int kMaxRanges = 64;
CodeRange code_ranges[kMaxRanges];
int code_range_count = 0;

int RecordCodeRanges(dl_phdr_info *info, size_t, void *) {
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && code_range_count < kMaxRanges; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    auto *low = reinterpret_cast<const unsigned char *>(info->dlpi_addr + segment.p_vaddr);
    code_ranges[code_range_count++] = {low, low + segment.p_memsz};
  }
  return 0;
}

const unsigned char *CodeEnd(const unsigned char *address) {
  for (int i = 0; i < code_range_count; ++i)
    if (address >= code_ranges[i].low && address < code_ranges[i].high) return code_ranges[i].high;
  return nullptr;
}

[[noreturn]] void Refuse(const char *what, int error) {
  const char *reason = strerror(error);
  const char lead[] = "kestrune: cannot make the trap records writable: ";
  ssize_t ignored = write(2, lead, sizeof lead - 1);
  ignored = write(2, what, strlen(what));
  ignored = write(2, ": ", 2);
  ignored = write(2, reason, strlen(reason));
  ignored = write(2, "\n", 1);
  (void)ignored;
  _exit(1);
}

} // namespace

TrapRecord *ScanForRecord(const unsigned char *signature, const unsigned char *code_end) {
  for (size_t at = kFirstPosition; at <= kLastPosition; ++at) {
    const unsigned char *p = signature + at;
    if (code_end - p < 6) return nullptr; // the end of the code segment ends the scan
    if (memcmp(p, TrapSignature, 6) == 0)
      return reinterpret_cast<TrapRecord *>(const_cast<unsigned char *>(p) -
                                            KESTRUNE_SIGNATURE_OFFSET);
  }
  return nullptr;
}

void PrepareTrapRecords() {
  dl_iterate_phdr(RecordCodeRanges, nullptr);

  for (ArmEntry *arm = __start_kestrune_arms; arm != __stop_kestrune_arms; ++arm) {
    const unsigned char *end = CodeEnd(arm->Entry);
    arm->Binding =
        end == nullptr ? nullptr : ScanForRecord(arm->Entry + KESTRUNE_SIGNATURE_OFFSET, end);
  }

  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t done_low = 0, done_high = 0; // records come in code order: skip pages already done
  for (RecoveryEntry *rec = __start_kestrune_recoveries; rec != __stop_kestrune_recoveries; ++rec) {
    uintptr_t low = reinterpret_cast<uintptr_t>(rec->Entry) & ~(page - 1);
    uintptr_t high =
        (reinterpret_cast<uintptr_t>(rec->Entry) + sizeof(TrapRecord) + page - 1) & ~(page - 1);
    if (low >= done_low && high <= done_high) continue;
    if (mprotect(reinterpret_cast<void *>(low), high - low, PROT_READ | PROT_WRITE | PROT_EXEC) !=
        0)
      Refuse("mprotect", errno);
    done_low = low;
    done_high = high;
  }
}

} // namespace kestrune
