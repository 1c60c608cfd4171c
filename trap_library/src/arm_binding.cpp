// Binding an arming to its recovery point, at the arming's first pass.
//
// The compiler may lay a function's blocks out in any order, copy them (unrolling, inlining)
// and move them apart, so neither the code order nor the source order alone says which
// recovery point an arming belongs to. The machine code does: the recovery point of an
// arming is the one that the code after it reaches, on every path, before any other trap
// sequence. So binding walks the code from the arming, following jumps and branches, each
// path ending at a trap sequence, a return, an indirect jump, a call that never returns, the
// edge of the function (from the unwind tables, where there are any) or the edge of the
// arming's reach. Of the recovery points so reached that come later in the same source file,
// the one next in the source is bound, when exactly one copy of it was reached; anything else
// binds nothing.
#include "code_modules.h"
#include "instruction_decoder.h"
#include "library_internal.h"
#include "trap_records.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

extern "C" {
// Functions that never return, whose calls end a path: the code after such a call may be
// anything. Weak, for those a program may not have.
[[noreturn]] void __stack_chk_fail(void);
[[noreturn]] void __assert_fail(const char *, const char *, unsigned, const char *);
[[noreturn]] void __longjmp_chk(void *, int) __attribute__((weak));
[[noreturn]] void __cxa_throw(void *, void *, void (*)(void *)) __attribute__((weak));
[[noreturn]] void __cxa_rethrow(void) __attribute__((weak));
[[noreturn]] void _Unwind_Resume(void *) __attribute__((weak));
[[noreturn]] void _ZSt9terminatev(void) __attribute__((weak));
[[noreturn]] void __ubsan_handle_builtin_unreachable(void *) __attribute__((weak));

// The section of the checked-arithmetic handlers, none of which returns.
extern const unsigned char __start_kestrune_noreturn[] __attribute__((weak, visibility("hidden")));
extern const unsigned char __stop_kestrune_noreturn[] __attribute__((weak, visibility("hidden")));
}

namespace kestrune {
namespace {

constexpr ptrdiff_t kReach = 16393; // from an arming's signature to its recovery point's

using Address = const unsigned char *;

// The known functions that never return, by index. A switch and not an array: an array of
// casted addresses may be filled by a dynamic initialiser, and binding can run in another
// unit's constructor before that.
Address NoReturnFunction(int i) {
  switch (i) {
  case 0:
    return reinterpret_cast<Address>(&RunError);
  case 1:
    return reinterpret_cast<Address>(&Halt);
  case 2:
    return reinterpret_cast<Address>(&abort);
  case 3:
    return reinterpret_cast<Address>(&exit);
  case 4:
    return reinterpret_cast<Address>(&_exit);
  case 5:
    return reinterpret_cast<Address>(&__stack_chk_fail);
  case 6:
    return reinterpret_cast<Address>(&__assert_fail);
  case 7:
    return reinterpret_cast<Address>(&longjmp);
  case 8:
    return reinterpret_cast<Address>(&siglongjmp);
  case 9:
    return reinterpret_cast<Address>(&pthread_exit);
  case 10:
    return reinterpret_cast<Address>(&__longjmp_chk);
  case 11:
    return reinterpret_cast<Address>(&__cxa_throw);
  case 12:
    return reinterpret_cast<Address>(&__cxa_rethrow);
  case 13:
    return reinterpret_cast<Address>(&_Unwind_Resume);
  case 14:
    return reinterpret_cast<Address>(&_ZSt9terminatev);
  case 15:
    return reinterpret_cast<Address>(&__ubsan_handle_builtin_unreachable);
  default:
    return nullptr;
  }
}
constexpr int kNoReturnFunctions = 16;

bool IsNoReturn(Address function) {
  if (function == nullptr) return false;
  if (function >= __start_kestrune_noreturn && function < __stop_kestrune_noreturn) return true;
  for (int i = 0; i < kNoReturnFunctions; ++i)
    if (NoReturnFunction(i) == function) return true;
  return false;
}

// A call's target, seen through a PLT entry: endbr64, then a jump through the GOT slot
// (FF 25 rel32, or F2 FF 25 rel32 under IBT).
Address CallTarget(Address target, const CodeModule &module) {
  Address p = target;
  if (p < module.code_low || module.code_high - p < 11) return target;
  if (p[0] == 0xF3 && p[1] == 0x0F && p[2] == 0x1E && p[3] == 0xFA) p += 4;
  if (p[0] == 0xF2) ++p;
  if (p[0] != 0xFF || p[1] != 0x25) return target;
  int32_t displacement;
  memcpy(&displacement, p + 2, 4);
  const void *slot = p + 6 + displacement;
  if (!InModuleData(module, slot, sizeof(void *))) return target;
  Address resolved;
  memcpy(&resolved, slot, sizeof resolved);
  return resolved;
}

bool SameFile(const TrapStateHeader &a, const TrapStateHeader &b) {
  auto name = [](const TrapStateHeader &h) {
    return reinterpret_cast<const char *>(&h.File) + h.File;
  };
  return strcmp(name(a), name(b)) == 0;
}

struct Walk {
  Walk(const CodeModule &m, Address a, const ArmState *s, Address l, Address h)
      : module(m), arm(a), arm_state(s), low(l), high(h) {}
  const CodeModule &module;
  Address arm; // the arming's record
  const ArmState *arm_state;
  Address low, high; // where the walk may go
  static constexpr size_t kWindow = 2 * kReach + 64;
  static constexpr int kPending = 1024;
  uint64_t visited[kWindow / 64 + 1] = {};
  uint32_t pending[kPending] = {};
  int pending_count = 0;
  bool overflow = false;
  TrapRecord *candidate = nullptr;
  uint64_t candidate_order = 0;
  bool several = false;

  bool Visit(Address at) {
    if (at < low || at >= high) return false;
    size_t i = static_cast<size_t>(at - low);
    if (visited[i / 64] & (uint64_t{1} << (i % 64))) return false;
    visited[i / 64] |= uint64_t{1} << (i % 64);
    return true;
  }

  void Push(Address at) {
    if (at < low || at >= high) return;
    if (pending_count == kPending) {
      overflow = true;
      return;
    }
    pending[pending_count++] = static_cast<uint32_t>(at - low);
  }

  // The state of a record at `at`, of the kind asked for (0: either); null when there is none.
  const TrapStateHeader *RecordAt(Address at, uint32_t kind) const {
    return TrapStateAt(at, high, module, kind);
  }

  void Consider(Address record, const TrapStateHeader &header) {
    ptrdiff_t distance = record - arm;
    if (distance > kReach || distance < -kReach) return;
    if (!SameFile(header, arm_state->Header) || header.Order <= arm_state->Header.Order) return;
    // The next sequence in the source wins: a path that runs on past a call that does not
    // return (one this walk does not know) may reach recovery points further on.
    auto *found = reinterpret_cast<TrapRecord *>(const_cast<unsigned char *>(record));
    if (candidate == nullptr || header.Order < candidate_order) {
      candidate = found;
      candidate_order = header.Order;
      several = false;
    } else if (header.Order == candidate_order && candidate != found) {
      several = true; // two copies of it: which one is this arming's cannot be told
    }
  }

  void Run(Address start) {
    Push(start);
    while (pending_count > 0 && !overflow) {
      Address at = low + pending[--pending_count];
      while (Visit(at)) {
        if (at != start && RecordAt(at, 0) != nullptr)
          break; // another sequence's record: the path ends
        Instruction instruction = DecodeInstruction(at, module.code_high);
        Address next = at + instruction.length;
        if (instruction.flow == Flow::Invalid || instruction.flow == Flow::Stop) break;
        if (instruction.flow == Flow::Jump) {
          // A recovery point begins with a jump over its record.
          if (const TrapStateHeader *header = RecordAt(next, KESTRUNE_RECOVERY_KIND)) {
            Consider(next, *header);
            break;
          }
          at = instruction.target;
          continue;
        }
        if (instruction.flow == Flow::Branch) Push(instruction.target);
        if (instruction.flow == Flow::Call && IsNoReturn(CallTarget(instruction.target, module)))
          break;
        at = next;
      }
    }
  }
};

// Finds the recovery record that the arming at `arm` binds to, or null.
TrapRecord *FindRecovery(Address arm, const ArmState &state, const CodeModule &module) {
  Address signature = arm + KESTRUNE_SIGNATURE_OFFSET;
  Address low = signature - kReach - 32, high = signature + kReach + 32;
  if (low < module.code_low || low > signature) low = module.code_low;
  if (high > module.code_high || high < signature) high = module.code_high;
  Address function_start, function_end;
  if (FindFunction(arm, &function_start, &function_end)) {
    if (function_start > low) low = function_start;
    if (function_end < high) high = function_end;
  }
  Walk w(module, arm, &state, low, high);
  w.Run(arm + KESTRUNE_CODE_OFFSET);
  if (w.overflow || w.several) return nullptr;
  return w.candidate;
}

} // namespace

BindingResult BindArming(const unsigned char *arm) {
  CodeModule module;
  if (!FindCodeModule(arm, &module)) return {nullptr, "not in a loaded module's code"};
  if (TrapStateAt(arm, module.code_high, module, KESTRUNE_ARM_KIND) == nullptr)
    return {nullptr, "not an arming sequence"};
  auto *state = static_cast<ArmState *>(TrapRecordState(reinterpret_cast<const TrapRecord *>(arm)));
  TrapRecord *record = FindRecovery(arm, *state, module);
  if (record == nullptr) {
    state->Recovery = nullptr;
    state->Bound = KESTRUNE_UNBOUND;
    return {nullptr, "no single recovery point follows it in reach"};
  }
  state->Recovery = record;
  state->Bound = static_cast<RecoveryState *>(TrapRecordState(record));
  return {record, nullptr};
}

} // namespace kestrune

extern "C" __attribute__((visibility("default"))) void
KestruneBindArmingV2(const unsigned char *arm) {
  kestrune::BindArming(arm);
}
