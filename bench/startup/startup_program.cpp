// SPDX-License-Identifier: MIT
// A program with KESTRUNE_PAIRS trap pairs, in functions of 100 pairs each, for the start-up
// benchmark. Without arguments it halts at once, so its run time is its start-up; with "arm"
// it first passes every arming once, which binds each.
#include "kestrune.h"

#include <cstring>
#include <utility>

namespace {

volatile int sink = 0;

#define PAIR                                                                                       \
  ArmTrap();                                                                                       \
  sink = sink + 1;                                                                                 \
  RecoveryPoint();
#define PAIRS10  PAIR PAIR PAIR PAIR PAIR PAIR PAIR PAIR PAIR PAIR
#define PAIRS100 PAIRS10 PAIRS10 PAIRS10 PAIRS10 PAIRS10 PAIRS10 PAIRS10 PAIRS10 PAIRS10 PAIRS10

template <int kIndex> __attribute__((noinline)) void HundredPairs() {
  PAIRS100
  TrapAddress = nullptr;
}

template <int... kIndices> void PassAll(std::integer_sequence<int, kIndices...>) {
  static void (*const functions[])() = {HundredPairs<kIndices>..., nullptr};
  for (void (*const *f)() = functions; *f != nullptr; ++f)
    (*f)();
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "arm") == 0)
    PassAll(std::make_integer_sequence<int, KESTRUNE_PAIRS / 100>());
  Halt(0);
}
