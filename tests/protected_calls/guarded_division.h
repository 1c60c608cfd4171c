/* SPDX-License-Identifier: MIT */
// A template and an inline function that make protected calls, used from two translation
// units: each instantiation is one function in the program, whichever unit's copy the linker
// keeps.
#ifndef KESTRUNE_TEST_GUARDED_DIVISION_H
#define KESTRUNE_TEST_GUARDED_DIVISION_H

#include "kestrune.hpp"

template <int kDividend> TrapResult GuardedDivision(volatile int32_t &divisor, int32_t &quotient) {
  return TrapCall([&] { quotient = Divide32(kDividend, divisor); });
}

inline TrapResult InlineGuardedDivision(volatile int32_t &divisor, int32_t &quotient) {
  return TrapCall([&] { quotient = Divide32(100, divisor); });
}

// From the other translation unit.
TrapResult DivideElsewhere(volatile int32_t &divisor, int32_t &quotient);

// From the shared library, which makes its own protected call.
extern "C" TrapResult PluginDivide(int32_t divisor);

#endif
