// Start-up work for the trap records: every arming sequence bound once to its recovery
// point, and the pages of the recovery records made writable. Nothing else in the code
// becomes writable, and the program image itself has no segment that is writable and
// executable.
//
// An arming belongs to the trap sequence that follows it in the source, within the same
// function. In unoptimised code that is also the first signature its forward scan meets; an
// optimiser may lay blocks out in another order, though (a loop rotated so that the code
// after the recovery point comes first), and a scan in code order would then take a record
// further on, in some other function, and resume a frame that is not there. So the binding
// follows the source order the sequences record, with the code-order scan's limits: the
// same function, at most 16,393 bytes away, and the next sequence must be a recovery point,
// never another arming. Without unwind information to tell the functions apart, the forward
// scan in code order decides alone.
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

// The unwinder's lookup of the frame description that covers a code address; `func` is then
// the start of the function holding it. Provided by libgcc and by LLVM's libunwind.
struct dwarf_eh_bases {
  void *tbase, *dbase, *func;
};
const void *_Unwind_Find_FDE(const void *pc, dwarf_eh_bases *bases);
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

namespace {

const void *FunctionOf(const void *code) {
  dwarf_eh_bases bases = {};
  return _Unwind_Find_FDE(code, &bases) != nullptr ? bases.func : nullptr;
}

bool IsRecoveryRecord(const TrapRecord *record) {
  for (const RecoveryEntry *r = __start_kestrune_recoveries; r != __stop_kestrune_recoveries; ++r)
    if (r->Entry == record) return true;
  return false;
}

// The code-order scan, which only a listed recovery record satisfies: a match in an arming's
// record (a caller that armed twice) binds nothing rather than have arming write into code.
TrapRecord *ScanBinding(const ArmEntry &arm) {
  const unsigned char *end = CodeEnd(arm.Entry);
  if (end == nullptr) return nullptr;
  TrapRecord *found = ScanForRecord(arm.Entry + KESTRUNE_SIGNATURE_OFFSET, end);
  return found != nullptr && IsRecoveryRecord(found) ? found : nullptr;
}

bool InReach(const unsigned char *from, const void *to) {
  auto distance = reinterpret_cast<const unsigned char *>(to) - from;
  return (distance < 0 ? -distance : distance) <= static_cast<ptrdiff_t>(kLastPosition);
}

TrapRecord *Bind(const ArmEntry &arm) {
  const void *function = FunctionOf(arm.Entry);
  if (function == nullptr) return ScanBinding(arm);
  const unsigned char *signature = arm.Entry + KESTRUNE_SIGNATURE_OFFSET;

  // The next sequence in source order among those of the same function within reach.
  uint64_t next = UINT64_MAX;
  bool next_is_arming = false;
  for (const ArmEntry *a = __start_kestrune_arms; a != __stop_kestrune_arms; ++a)
    if (a->Order > arm.Order && a->Order <= next && InReach(arm.Entry, a->Entry) &&
        FunctionOf(a->Entry) == function) {
      next = a->Order;
      next_is_arming = true;
    }
  for (const RecoveryEntry *r = __start_kestrune_recoveries; r != __stop_kestrune_recoveries; ++r)
    if (r->Order > arm.Order && r->Order < next && InReach(arm.Entry, r->Entry) &&
        FunctionOf(r->Entry) == function) {
      next = r->Order;
      next_is_arming = false;
    }
  if (next == UINT64_MAX || next_is_arming) return nullptr;

  // The compiler may have copied that recovery point (unrolling, inlining): take the first copy
  // the forward scan would reach, else the nearest one before the arming.
  TrapRecord *ahead = nullptr, *behind = nullptr;
  for (const RecoveryEntry *r = __start_kestrune_recoveries; r != __stop_kestrune_recoveries; ++r) {
    if (r->Order != next || !InReach(arm.Entry, r->Entry) || FunctionOf(r->Entry) != function)
      continue;
    auto *at = reinterpret_cast<const unsigned char *>(r->Entry) + KESTRUNE_SIGNATURE_OFFSET;
    if (at >= signature + kFirstPosition) {
      if (at <= signature + kLastPosition && (ahead == nullptr || r->Entry < ahead))
        ahead = r->Entry;
    } else if (at < signature && (behind == nullptr || r->Entry > behind)) {
      behind = r->Entry;
    }
  }
  return ahead != nullptr ? ahead : behind;
}

} // namespace

void PrepareTrapRecords() {
  dl_iterate_phdr(RecordCodeRanges, nullptr);

  for (ArmEntry *arm = __start_kestrune_arms; arm != __stop_kestrune_arms; ++arm)
    arm->Binding = Bind(*arm);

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
