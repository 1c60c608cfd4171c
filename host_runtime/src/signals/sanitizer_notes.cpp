// What AddressSanitizer is told of the stacks a termination runs on and leaves: it keeps its
// own view of them, in which a termination on the emergency stack, and a resume that leaves
// the termination's frames, must appear.
#include "signals_internal.h"

#ifdef KESTRUNE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#else
// The sanitizer's entries, found when the program around this build has its runtime.
extern "C" {
__attribute__((weak)) void __asan_handle_no_return();
__attribute__((weak)) void __asan_unpoison_memory_region(const volatile void *address, size_t size);
}
#endif

namespace kestrune {

// Called first by the fault entry, on the stack the entry runs on.
void EnterEmergencyStack() {
#ifdef KESTRUNE_ASAN
  ThreadState &state = thread_state;
  if (state.sanitizer_on_emergency_stack ||
      !OnEmergencyStack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))))
    return;
  __sanitizer_start_switch_fiber(nullptr, reinterpret_cast<void *>(state.stacks + kEmergencyLow),
                                 kEmergencySize);
  __sanitizer_finish_switch_fiber(nullptr, &state.thread_stack_bottom, &state.thread_stack_size);
  state.sanitizer_on_emergency_stack = true;
  // The frames that ran out of stack are left, whether a resume goes back to a frame above
  // them or the program ends.
  __asan_unpoison_memory_region(state.thread_stack_bottom, state.thread_stack_size);
#endif
}

void TellSanitizerOfResume(uintptr_t resume_sp) {
#ifdef KESTRUNE_ASAN
  ThreadState &state = thread_state;
  if (state.sanitizer_on_emergency_stack && !OnEmergencyStack(resume_sp)) {
    // Back to the thread's stack, whose frames below the resume were cleared on the way out.
    __sanitizer_start_switch_fiber(nullptr, state.thread_stack_bottom, state.thread_stack_size);
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
    state.sanitizer_on_emergency_stack = false;
    return;
  }
  __asan_handle_no_return(); // the frames of the termination, on the stack the resume stays on
#else
  // A program built with AddressSanitizer around this ordinary build: the sanitizer's runtime
  // is there, and the frames the resume leaves are still poisoned.
  if (&__asan_handle_no_return == nullptr) return;
  if (!OnEmergencyStack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))) {
    __asan_handle_no_return(); // clears from here up to the top of the thread's stack
    return;
  }
  // The sanitizer refuses a stack it does not know. The frames left are those between the
  // overflowing stack pointer (and its red zone) and the resume's.
  uintptr_t low = ErrorStackPointer - 128;
  if (&__asan_unpoison_memory_region != nullptr && !OnEmergencyStack(resume_sp) && low < resume_sp)
    __asan_unpoison_memory_region(reinterpret_cast<const void *>(low), resume_sp - low);
#endif
}

} // namespace kestrune
