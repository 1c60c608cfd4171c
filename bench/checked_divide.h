/* SPDX-License-Identifier: MIT */
// The checked division of checked_divide.cpp.
#ifndef KESTRUNE_BENCH_CHECKED_DIVIDE_H
#define KESTRUNE_BENCH_CHECKED_DIVIDE_H

#include <cstdint>

namespace kestrune_bench {

// 100 / 0 under Kestrune::checks: runtime error 200, raised without a fault.
int32_t CheckedDivideByZero();

} // namespace kestrune_bench

#endif
