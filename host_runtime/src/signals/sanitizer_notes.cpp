// SPDX-License-Identifier: MIT
// What the sanitizers are told of the stacks a termination runs on and leaves: AddressSanitizer
// keeps its own view of them, in which a termination on the emergency stack, and a resume that
// leaves the termination's frames, must appear; ThreadSanitizer keeps its own record of each
// thread's calls, from which a resume takes the calls it cuts short.
#include "signals_internal.h"

#include <atomic>
#include <unwind.h>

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

// ThreadSanitizer's entries, found when the program has its runtime (whether this build is
// instrumented or not), and the unwinder's, which its runtime brings.
extern "C" {
__attribute__((weak)) void __tsan_func_entry(void *return_address);
__attribute__((weak)) void __tsan_func_exit();
__attribute__((weak)) void *__tsan_get_current_fiber();
__attribute__((weak)) uintptr_t __tsan_testonly_shadow_stack_current_size();
__attribute__((weak)) _Unwind_Reason_Code _Unwind_Backtrace(_Unwind_Trace_Fn trace, void *argument);
__attribute__((weak)) _Unwind_Ptr _Unwind_GetIP(struct _Unwind_Context *context);
__attribute__((weak)) _Unwind_Word _Unwind_GetCFA(struct _Unwind_Context *context);
}

namespace kestrune {

namespace {

// ThreadSanitizer keeps a shadow stack for each thread: every instrumented function pushes its
// return address at its entry and pops it at its exit (its interceptors do the same). A resume
// leaves the frames below the arming frame without their exits, so without being told the
// shadow stack grows by those frames at every resume until it overflows, and the process dies
// by SIGSEGV inside the sanitizer. The resume pops their entries, found by walking the frames
// it leaves with the unwinder: the entries on top of the shadow stack are the return addresses
// of those frames that pushed one, in the same order.
//
// The sanitizer tells the depth of the shadow stack but not its contents; its state of a
// thread (what __tsan_get_current_fiber gives) holds a pointer to the top, found once by
// pushing a marker: the one word that moves on by one entry and had the marker written where it
// pointed, and that lies the depth above another word (the bottom).
constexpr int kUnknown = -1, kNotFound = -2;
std::atomic<int> shadow_top_word{kUnknown};
constexpr int kStateWords = 96;
constexpr uintptr_t kMarker = 0x4B6573747275E5E1;

// What a resume needs of the sanitizer and the unwinder.
bool CanTellThreadSanitizer() {
  return &__tsan_func_entry != nullptr && &__tsan_func_exit != nullptr &&
         &__tsan_get_current_fiber != nullptr &&
         &__tsan_testonly_shadow_stack_current_size != nullptr && &_Unwind_Backtrace != nullptr &&
         &_Unwind_GetIP != nullptr && &_Unwind_GetCFA != nullptr;
}

// Reads the sanitizer's own memory, which it does not watch.
__attribute__((no_sanitize("thread"), noinline)) int FindShadowTop() {
  auto *state = static_cast<volatile uintptr_t *>(__tsan_get_current_fiber());
  uintptr_t before[kStateWords];
  for (int i = 0; i < kStateWords; ++i)
    before[i] = state[i];
  const uintptr_t depth = __tsan_testonly_shadow_stack_current_size();
  __tsan_func_entry(reinterpret_cast<void *>(kMarker));
  int found = kNotFound;
  if (__tsan_testonly_shadow_stack_current_size() == depth + 1) {
    for (int i = 0; i < kStateWords && found == kNotFound; ++i) {
      if (state[i] != before[i] + sizeof(uintptr_t)) continue;
      for (int j = 0; j < kStateWords; ++j)
        if (j != i && before[j] == before[i] - depth * sizeof(uintptr_t) &&
            *reinterpret_cast<const uintptr_t *>(before[i]) == kMarker)
          found = i;
    }
  }
  __tsan_func_exit();
  return found;
}

// Which word of the thread's state holds the top of its shadow stack; negative when none does.
int ShadowTopWord() {
  int word = shadow_top_word.load(std::memory_order_relaxed);
  if (word == kUnknown) {
    word = FindShadowTop();
    shadow_top_word.store(word, std::memory_order_relaxed);
  }
  return word;
}

// The frames from TellThreadSanitizerOfResume out, matched against the shadow stack's entries
// below `top`. A frame's entry is its return address, which the unwinder gives as the next
// frame's instruction address, together with the frame's canonical frame address (the stack
// pointer of the next frame at its call). The first three frames (TellThreadSanitizerOfResume,
// TellSanitizerOfResume and BeforeResume, none of them inlined) return as ever; the frames after
// them, up to the arming frame (the first above the resume's stack pointer, on the stack it lies
// on), are the ones the resume leaves.
constexpr int kReturningFrames = 3;

struct ResumeWalk {
  uintptr_t resume_sp;
  const uintptr_t *top;
  uintptr_t depth;   // entries below `top`
  int frame;         // the frame whose return address the next callback's frame holds
  uintptr_t matched; // entries on top that belong to frames below the arming frame
  uintptr_t kept[kReturningFrames];
  int kept_count;
};

// Whether a frame whose canonical frame address is `cfa` is one the resume leaves.
bool Left(uintptr_t cfa, uintptr_t resume_sp) {
  if (OnEmergencyStack(resume_sp)) return OnEmergencyStack(cfa) && cfa <= resume_sp;
  return OnEmergencyStack(cfa) || cfa <= resume_sp;
}

__attribute__((no_sanitize("thread"))) _Unwind_Reason_Code MatchFrame(_Unwind_Context *context,
                                                                      void *argument) {
  auto *walk = static_cast<ResumeWalk *>(argument);
  const int inner = walk->frame++;
  if (inner < 0) return _URC_NO_REASON; // this frame's own: frame 0's
  // The return address and canonical frame address of frame `inner`.
  const uintptr_t return_address = _Unwind_GetIP(context);
  if (!Left(_Unwind_GetCFA(context), walk->resume_sp)) return _URC_NORMAL_STOP; // the arming frame
  if (walk->matched < walk->depth &&
      walk->top[-1 - static_cast<intptr_t>(walk->matched)] == return_address) {
    ++walk->matched;
    if (inner < kReturningFrames) walk->kept[walk->kept_count++] = return_address;
  }
  return _URC_NO_REASON;
}

// Reads the sanitizer's own memory, which it does not watch: the top as it is with this
// function's own entry on it, which the walk counts as frame 0's.
__attribute__((noinline, no_sanitize("thread"))) void
TellThreadSanitizerOfResume(uintptr_t resume_sp) {
  const int word = ShadowTopWord();
  if (word < 0) return;
  const auto *top = reinterpret_cast<const uintptr_t *>(
      static_cast<volatile uintptr_t *>(__tsan_get_current_fiber())[word]);
  // The first callback is this function's frame, frame 0, whose return address the second gives.
  ResumeWalk walk = {resume_sp, top, __tsan_testonly_shadow_stack_current_size(), -1, 0, {}, 0};
  _Unwind_Backtrace(MatchFrame, &walk);
  for (uintptr_t i = 0; i < walk.matched; ++i)
    __tsan_func_exit();
  for (int i = walk.kept_count - 1; i >= 0; --i)
    __tsan_func_entry(reinterpret_cast<void *>(walk.kept[i]));
}

} // namespace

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

bool UnderThreadSanitizer() {
  return &__tsan_func_entry != nullptr;
}

void TellSanitizerOfResume(uintptr_t resume_sp) {
  if (CanTellThreadSanitizer()) TellThreadSanitizerOfResume(resume_sp);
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
