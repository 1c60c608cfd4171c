// SPDX-License-Identifier: MIT
// The C++ form's protected calls (kestrune.hpp): a resume unwinds the frames between the
// termination and the call, as the C++ runtime unwinds for an exception, so their destructors
// run; then the call resumes at its recovery point as the C form does.
//
// The unwinding is a forced unwind (_Unwind_ForcedUnwind, as thread cancellation unwinds), of
// an exception object of Kestrune's own class, with a stop function that ends it at the call's
// frame. So every cleanup on the way runs, no catch clause of a type matches it, a
// `catch (...)` sees it and rethrows it with `throw;`, and nothing is allocated: the object is
// the thread's.
//
// Two phases. First a walk from here to the call's frame (_Unwind_Backtrace) judges every frame
// on the way: it must have unwind data, and where it has a table of call sites (LSDA), the
// place it stands at must be in it, where no filter that admits nothing (throw()) would end the program.
// Any frame that fails, and a termination on the emergency stack (a stack overflow, with no
// stack left to run cleanups on), leaves the call to the plain resume, which cuts the frames.
// Then the unwinding. Should the C++ runtime still call std::terminate on the way (Clang's
// handler of a noexcept function looks like a `catch (...)` to the walk), or a `catch (...)`
// end without rethrowing, the call resumes from there, cutting the frames that are left.
#include "protected_calls/protected_call_internal.h"
#include "runtime_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <unwind.h>

namespace {

// ---- The table of call sites (the LSDA of the Itanium C++ ABI, as GCC and Clang lay it).

constexpr uint8_t kOmit = 0xFF;

// A LEB128 number; its bits, and how many there are.
uint64_t ReadLeb(const uint8_t *&at, unsigned *bits) {
  uint64_t value = 0;
  unsigned shift = 0;
  uint8_t byte;
  do {
    byte = *at++;
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  *bits = shift;
  return value;
}

uint64_t ReadUleb(const uint8_t *&at) {
  unsigned bits;
  return ReadLeb(at, &bits);
}

int64_t ReadSleb(const uint8_t *&at) {
  unsigned bits;
  uint64_t value = ReadLeb(at, &bits);
  if (bits < 64 && (value >> (bits - 1) & 1) != 0) value |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(value);
}

template <typename Word> uint64_t ReadWord(const uint8_t *&at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  at += sizeof word;
  return static_cast<uint64_t>(static_cast<int64_t>(word));
}

// A value in the format of a DW_EH_PE encoding's low four bits, as it stands (the caller
// applies no base); false for a format there is not.
bool ReadFormat(const uint8_t *&at, uint8_t encoding, uint64_t *value) {
  switch (encoding & 0x0F) {
  case 0x00: // absptr
  case 0x04: // udata8
  case 0x0C: // sdata8
    *value = ReadWord<int64_t>(at);
    return true;
  case 0x01:
    *value = ReadUleb(at);
    return true;
  case 0x09:
    *value = static_cast<uint64_t>(ReadSleb(at));
    return true;
  case 0x02:
    *value = static_cast<uint16_t>(ReadWord<int16_t>(at));
    return true;
  case 0x0A:
    *value = ReadWord<int16_t>(at);
    return true;
  case 0x03:
    *value = static_cast<uint32_t>(ReadWord<int32_t>(at));
    return true;
  case 0x0B:
    *value = ReadWord<int32_t>(at);
    return true;
  default:
    return false;
  }
}

// Whether a forced unwind passes a frame standing at `ip`, whose table is `table` and whose
// code begins at `start`, without the C++ runtime ending the program: the place is in the
// table, and no filter that admits nothing (an empty throw()) stands on its actions.
// A `catch (...)` is entered, and passes once it rethrows; a catch clause of a type is not.
bool Passable(const uint8_t *table, uintptr_t start, uintptr_t ip) {
  const uint8_t *at = table;
  uint64_t ignored;
  const uint8_t pads_encoding = *at++;
  if (pads_encoding != kOmit && !ReadFormat(at, pads_encoding, &ignored)) return false;
  const uint8_t types_encoding = *at++;
  const uint8_t *types = nullptr;
  if (types_encoding != kOmit) {
    const uint64_t offset = ReadUleb(at);
    types = at + offset;
  }
  const uint8_t sites_encoding = *at++;
  const uint64_t sites_length = ReadUleb(at);
  const uint8_t *const actions = at + sites_length;
  if ((sites_encoding & 0x70) != 0) return false; // offsets, always, in the tables compilers make
  while (at < actions) {
    uint64_t site, length, pad;
    if (!ReadFormat(at, sites_encoding, &site) || !ReadFormat(at, sites_encoding, &length) ||
        !ReadFormat(at, sites_encoding, &pad))
      return false;
    const uint64_t action = ReadUleb(at);
    if (ip < start + site) return false; // sorted: the place has no entry
    if (ip - start - site >= length) continue;
    if (pad == 0 || action == 0) return true;
    const uint8_t *record = actions + action - 1;
    for (unsigned steps = 0; steps < 1024; ++steps) {
      const int64_t filter = ReadSleb(record);
      if (filter < 0) {
        if (types == nullptr) return false;
        const uint8_t *admitted = types + (-filter - 1);
        if (ReadUleb(admitted) == 0) return false;
      }
      const uint8_t *link = record;
      const int64_t next = ReadSleb(record);
      if (next == 0) return true;
      record = link + next;
    }
    return false;
  }
  return false;
}

// ---- Phase one: the walk.

struct Walk {
  uint64_t call_sp;     // the protected call's stack pointer at its call of the procedure
  bool reached = false; // the walk came to the call's frame
};

// A frame whose canonical frame address lies above the call's stack pointer is the call's own:
// every frame it called has its canonical frame address at or below it.
bool IsCallFrame(_Unwind_Context *context, uint64_t call_sp) {
  return _Unwind_GetCFA(context) > call_sp;
}

_Unwind_Reason_Code Judge(_Unwind_Context *context, void *argument) {
  Walk &walk = *static_cast<Walk *>(argument);
  if (IsCallFrame(context, walk.call_sp)) {
    walk.reached = true;
    return _URC_END_OF_STACK;
  }
  int before = 0;
  uintptr_t ip = _Unwind_GetIPInfo(context, &before);
  if (ip == 0) return _URC_END_OF_STACK;
  // A return address stands after its call; a signal frame's caller, at the faulting
  // instruction itself.
  if (before == 0) --ip;
  const auto *table = static_cast<const uint8_t *>(_Unwind_GetLanguageSpecificData(context));
  if (table != nullptr && !Passable(table, _Unwind_GetRegionStart(context), ip))
    return _URC_END_OF_STACK;
  return _URC_NO_REASON;
}

// ---- Phase two: the unwinding.

// Kestrune's exception class, "KSTRUNE\0" as the ABI orders its bytes: vendor, then language.
constexpr _Unwind_Exception_Class kClass = 0x4B535452554E4500;

struct Unwinding {
  _Unwind_Exception exception;
  KestruneCall *call; // the call being unwound to; null when none is
};

__thread Unwinding unwinding __attribute__((tls_model("initial-exec")));

// The end of an unwinding: the call resumes at its recovery point, with the stack pointer it
// had, as the plain resume does.
[[noreturn]] void Finish(KestruneCall *call) {
  unwinding.call = nullptr;
  KestruneThreadTraps.Chain = &call->Stretch;
  kestrune::TellSanitizerOfResume(call->Stretch.Rsp);
  auto *code = static_cast<const unsigned char *>(call->Stretch.Record) + KESTRUNE_CODE_OFFSET;
  reinterpret_cast<void (*)()>(const_cast<unsigned char *>(code))();
  __builtin_unreachable();
}

_Unwind_Reason_Code Stop(int, _Unwind_Action actions, _Unwind_Exception_Class, _Unwind_Exception *,
                         _Unwind_Context *context, void *argument) {
  auto *call = static_cast<KestruneCall *>(argument);
  if ((actions & _UA_END_OF_STACK) != 0 || IsCallFrame(context, call->Stretch.Rsp)) Finish(call);
  return _URC_NO_REASON;
}

// A `catch (...)` ended without rethrowing (the C++ runtime deletes the exception at its end):
// the call resumes from there.
void Swallowed(_Unwind_Reason_Code, _Unwind_Exception *) {
  if (unwinding.call != nullptr) Finish(unwinding.call);
}

// std::terminate while an unwinding runs: a handler the walk could not tell from a
// `catch (...)` (Clang's, of a noexcept function) has taken it. The call resumes from there,
// with the exception it caught finished: the first word of the thread's exception state in the
// C++ ABI is the exceptions caught and not yet finished. Otherwise the handler set before.
std::atomic<std::terminate_handler> earlier_terminate{nullptr};

[[noreturn]] void OnTerminate() {
  if (KestruneCall *call = unwinding.call) {
    auto *caught = reinterpret_cast<void **>(abi::__cxa_get_globals());
    if (caught != nullptr) *caught = nullptr;
    Finish(call);
  }
  if (std::terminate_handler earlier = earlier_terminate.load(std::memory_order_acquire)) earlier();
  std::abort();
}

void TakeTerminate() {
  if (std::get_terminate() == OnTerminate) return;
  std::terminate_handler earlier = std::set_terminate(OnTerminate);
  if (earlier != OnTerminate) earlier_terminate.store(earlier, std::memory_order_release);
}

void UnwindCall(KestruneCall *call) {
  if (kestrune::RunsOnEmergencyStack() || kestrune::UnderThreadSanitizer()) return;
  Walk walk{call->Stretch.Rsp};
  _Unwind_Backtrace(Judge, &walk);
  if (!walk.reached) return;
  TakeTerminate();
  std::memset(&unwinding.exception, 0, sizeof unwinding.exception);
  unwinding.exception.exception_class = kClass;
  unwinding.exception.exception_cleanup = Swallowed;
  unwinding.call = call;
  _Unwind_ForcedUnwind(&unwinding.exception, Stop, call);
  // Back only when the unwinder failed before it left any frame.
  unwinding.call = nullptr;
}

} // namespace

extern "C" {

TrapResult KestruneUnwindingTrapCall(void (*procedure)(void *), void *argument) {
  return KestruneUnwindingCall(procedure, argument, KESTRUNE_KIND_CALL, UnwindCall);
}

TrapResult KestruneQuietUnwindingTrapCall(void (*procedure)(void *), void *argument) {
  return KestruneUnwindingCall(procedure, argument, KESTRUNE_KIND_QUIET_CALL, UnwindCall);
}

} // extern "C"
