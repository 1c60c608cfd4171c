// SPDX-License-Identifier: MIT
// Kestrune for C++ (C++14 and later): everything in kestrune.h, and protected calls of any
// callable that takes no arguments: a lambda, a function object, a function named by its
// name, a function pointer or a reference to a function.
//
//   TrapResult result = TrapCall([&] { ... });
//   TrapResult quiet = QuietTrapCall(PlainFunction);
//
// The callable is called where it is, never copied or moved; what it returns is discarded.
// A call that a runtime error or a halt cuts short is unwound, after the report, as the C++
// runtime unwinds for an exception: every frame between the error and the call runs its
// destructors (a forced unwind, as thread cancellation's: a `catch (...)` on the way sees it
// and must rethrow it with `throw;`), and the call returns the TrapResult. The faulting frame
// of a hardware fault runs its own only when compiled with -fnon-call-exceptions
// (Kestrune::fault_unwinding). Where a frame cannot be unwound (no unwind data; a table with
// no entry for where it stands; a stack overflow, which leaves no stack to run cleanups on),
// the frames are cut as with longjmp, as the C form always does; see the README. A C++
// exception thrown inside passes through unchanged. TrapCall(procedure, argument) is the C
// form.
#ifndef KESTRUNE_HPP
#define KESTRUNE_HPP

#include "kestrune.h"
#ifndef KESTRUNE_LANGUAGE_UNSUPPORTED
#if __cplusplus < 201402L
#error "kestrune.hpp needs C++14 or later: compile with -std=c++14"
#else

#include <memory>
#include <type_traits>

namespace kestrune_detail {
// What the C call's argument points at: the callable object itself; for a function, which no
// data pointer may point at, a pointer to it, held by the caller.
template <typename Callable, std::enable_if_t<!std::is_function<Callable>::value, int> = 0>
Callable &Target(Callable &callable) {
  return callable;
}
template <typename Function, std::enable_if_t<std::is_function<Function>::value, int> = 0>
Function *Target(Function &function) {
  return &function;
}
// The C call's procedure for a target: a function that calls it.
template <typename Held> void Invoke(void *target) {
  (*static_cast<Held *>(target))();
}
template <typename Held> void *AddressOf(Held &target) {
  return const_cast<void *>(static_cast<const volatile void *>(std::addressof(target)));
}

// The protected calls whose resume unwinds the frames it leaves.
extern "C" KESTRUNE_NAME(TrapResult)
    UnwindingTrapCall(void (*procedure)(void *),
                      void *argument) __asm__("KestruneUnwindingTrapCall");
extern "C" KESTRUNE_NAME(TrapResult)
    QuietUnwindingTrapCall(void (*procedure)(void *),
                           void *argument) __asm__("KestruneQuietUnwindingTrapCall");
} // namespace kestrune_detail

// TrapCall and QuietTrapCall, or KestruneTrapCall and KestruneQuietTrapCall under
// KESTRUNE_NO_SHORT_NAMES (kestrune_runtime.h).
template <typename Procedure>
inline KESTRUNE_NAME(TrapResult) KESTRUNE_NAME(TrapCall)(Procedure &&procedure) {
  auto &&target = kestrune_detail::Target(procedure);
  using Held = std::remove_reference_t<decltype(target)>;
  return kestrune_detail::UnwindingTrapCall(&kestrune_detail::Invoke<Held>,
                                            kestrune_detail::AddressOf(target));
}

template <typename Procedure>
inline KESTRUNE_NAME(TrapResult) KESTRUNE_NAME(QuietTrapCall)(Procedure &&procedure) {
  auto &&target = kestrune_detail::Target(procedure);
  using Held = std::remove_reference_t<decltype(target)>;
  return kestrune_detail::QuietUnwindingTrapCall(&kestrune_detail::Invoke<Held>,
                                                 kestrune_detail::AddressOf(target));
}

#endif /* C++14 */
#endif /* the language standard */

#endif
