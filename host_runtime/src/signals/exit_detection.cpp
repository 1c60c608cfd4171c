// SPDX-License-Identifier: MIT
// Whether a termination runs inside the C library's exit(), told by a return address into it
// on the stack.
#include "signals_internal.h"
#include "thread_pointer.h"

#include <cstdlib>
#include <dlfcn.h>
#include <link.h>

// The stack pointer at the program's entry, in the main thread's stack (glibc's loader).
extern "C" void *__libc_stack_end;

namespace kestrune {

namespace {

// The code of the C library's exit(), whose call of the exit handlers leaves a return address
// into it on the stack while they run: that call is its last instruction, so the address is
// the end of exit() itself.
uintptr_t exit_low = 0;
uintptr_t exit_high = 0;
// Where no symbol table tells its size (a static program): exit() is a few instructions and
// one call.
constexpr uintptr_t kExitSizeUnknown = 64;

} // namespace

void RememberExit() {
  // The definition after this module's in the search order: the C library's, past a PLT entry
  // that a program built without -fpie may give as the address of exit.
  void *code = dlsym(RTLD_NEXT, "exit");
  if (code == nullptr) code = reinterpret_cast<void *>(&exit);
  Dl_info info;
  void *entry = nullptr;
  uintptr_t size = kExitSizeUnknown;
  if (dladdr1(code, &info, &entry, RTLD_DL_SYMENT) != 0 && entry != nullptr &&
      info.dli_saddr == code && static_cast<const ElfW(Sym) *>(entry)->st_size != 0)
    size = static_cast<const ElfW(Sym) *>(entry)->st_size;
  exit_low = reinterpret_cast<uintptr_t>(code);
  exit_high = exit_low + size;
}

namespace {

// The top of the stack that `sp` lies on, when the runtime can tell it: the main thread's
// start-up stack end, or the thread pointer of a thread whose descriptor glibc laid at the top
// of its stack. 0 for another stack (a coroutine's, say).
constexpr uintptr_t kStackSpan = uintptr_t{1} << 32;
uintptr_t StackTop(uintptr_t sp) {
  const uintptr_t thread = ThisThread();
  if (sp <= thread && thread - sp < kStackSpan) return thread;
  // The main thread's descriptor lies below its stack, with the loader's data.
  auto main_top = reinterpret_cast<uintptr_t>(__libc_stack_end);
  if (sp <= main_top && main_top - sp < kStackSpan) return main_top;
  return 0;
}

// Reads words of frames that are not its own: where AddressSanitizer has poisoned them, too.
// Four words a step with one branch: a resume scans every frame between the error and the
// arming frame, and most of them hold nothing of exit().
__attribute__((no_sanitize("address"))) bool HoldsReturnIntoExit(uintptr_t low, uintptr_t high) {
  // A return address lies past the call in exit(), never at its first byte, which is what a
  // stale pointer to exit() left on the stack by its lookup holds: (exit_low, exit_high]. No
  // address of that range is ever held in a variable: unoptimised code keeps its variables on
  // the stack, where a later scan, in the dead frames, would take it for a return into exit().
  const uintptr_t base = exit_low, size = exit_high - exit_low;
  auto *word = reinterpret_cast<const uintptr_t *>((low + 7) & ~uintptr_t{7});
  const auto *end = reinterpret_cast<const uintptr_t *>(high & ~uintptr_t{7});
  for (; end - word >= 4; word += 4) {
    const bool hit = (word[0] - base - 1 < size) | (word[1] - base - 1 < size) |
                     (word[2] - base - 1 < size) | (word[3] - base - 1 < size);
    if (hit) return true;
  }
  for (; word < end; ++word)
    if (*word - base - 1 < size) return true;
  return false;
}

} // namespace

bool InsideExit(uintptr_t frame) {
  if (TerminatedByExit) return true; // started by the runtime's own exit hook
  if (exit_low == 0 || ErrorStackPointer == 0) return false;
  uintptr_t from = ErrorStackPointer;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const bool emergency = OnEmergencyStack(from) || OnEmergencyStack(here);
  // Most often the trap's frame is the one that raised the error: nothing lies in between.
  if (!emergency && frame <= from) return false;
  if (emergency) {
    // The termination of a stack overflow, or one nested in it: the part on the emergency
    // stack, then the thread's stack from where the overflow left it. The stack pointer of an
    // overflow may lie in memory that never got mapped: the scan begins above the reach in
    // which a fault counts as one (no exit() is called from the frames that ran out).
    const uintptr_t low = OnEmergencyStack(from) ? from : here;
    if (HoldsReturnIntoExit(low, thread_state.stacks + kEmergencyTop)) return true;
    from = ((thread_state.overflow_sp + kPage - 1) & ~(kPage - 1)) + kStackReach;
  }
  // Only the stack `from` lies on, which is mapped from there up to its top.
  uintptr_t top = StackTop(from);
  if (top == 0 || frame <= from) return false;
  return HoldsReturnIntoExit(from, frame < top ? frame : top);
}

bool InsideExit() {
  return InsideExit(UINTPTR_MAX);
}

} // namespace kestrune
