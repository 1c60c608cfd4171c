// SPDX-License-Identifier: MIT
// A pair in a C++20 coroutine's body, which must not compile; the coroutine_test compiles this
// file with the build's compiler and flags. With KESTRUNE_TEST_SUSPENSION_IN_STRETCH the
// stretch holds a co_await; with KESTRUNE_TEST_STRETCH_IN_CALLEE the pair stands in a function
// the coroutine calls, as it should, and the file compiles.
#include "kestrune.h"

#include <coroutine>

namespace {

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

volatile int32_t zero = 0;
volatile int32_t sink;

#ifdef KESTRUNE_TEST_STRETCH_IN_CALLEE
void Stretch() {
  ArmTrap();
  sink = Divide32(1, zero);
  RecoveryPoint();
}
#endif

Task Body() {
  co_await std::suspend_never{};
#if defined(KESTRUNE_TEST_STRETCH_IN_CALLEE)
  Stretch();
#elif defined(KESTRUNE_TEST_SUSPENSION_IN_STRETCH)
  ArmTrap(); // at:pair-around-a-suspension
  co_await std::suspend_always{};
  sink = Divide32(1, zero);
  RecoveryPoint();
#else
  ArmTrap(); // at:pair-in-the-body
  sink = Divide32(1, zero);
  RecoveryPoint();
#endif
}

} // namespace

void StartCoroutine();
void StartCoroutine() {
  Body();
}
