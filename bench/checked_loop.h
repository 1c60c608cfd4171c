/* SPDX-License-Identifier: MIT */
// The three builds of the checked-arithmetic benchmark's loop (checked_loop.cpp): the sum of
// dividends[i] / divisors[i] + dividends[i] over `count` steps.
#ifndef KESTRUNE_BENCH_CHECKED_LOOP_H
#define KESTRUNE_BENCH_CHECKED_LOOP_H

#include <cstdint>

int32_t UncheckedLoop(const int32_t *dividends, const int32_t *divisors, int count);
int32_t KestruneCheckedLoop(const int32_t *dividends, const int32_t *divisors, int count);
int32_t TrapOnlyLoop(const int32_t *dividends, const int32_t *divisors, int count);

#endif
