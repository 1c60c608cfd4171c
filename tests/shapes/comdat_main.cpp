// SPDX-License-Identifier: MIT
// Scenarios of the inline function and the template used from two translation units.
#include "comdat.h"

using kestrune_test::Value;
using namespace shapes;

namespace {

// The always-inlined pair at several sites, one of them in a loop that the optimiser may
// rotate or unroll; every copy resumes within itself.
int InlineSites(const char *) {
  const int32_t a = InlinedQuotient(10, one32 * 2); // 5
  const int32_t b = InlinedQuotient(1, zero32);     // -1
  volatile int32_t loop_sum = 0;
  volatile int32_t rounds = 0;
  for (int32_t i = 0; i < 6; ++i) {
    loop_sum = loop_sum + InlinedQuotient(12, (i % 3) * one32); // -1, 12, 6, -1, 12, 6
    rounds = rounds + 1;
  }
  const int32_t c = InlinedQuotient(9, one32 * 3); // 3
  const int32_t d = OtherUnitInlinedLoop(4);       // -1 + 5 - 1 + 5
  TrapAddress = nullptr;
  Value("a ", a);
  Value("b ", b);
  Value("loop ", loop_sum);
  Value("rounds ", rounds);
  Value("c ", c);
  Value("d ", d);
  Halt(41);
}

// The inline function and the template from this unit and from the other.
int TwoUnits(const char *) {
  const int32_t here = GuardedQuotient(8, zero32) * 1000 +
                       GuardedRatio<int32_t>(9, one32 * 3) * 100 +
                       GuardedQuotient(8, one32 * 4) * 10 + GuardedRatio<int32_t>(4, zero32);
  const int32_t there = OtherUnitSum();
  TrapAddress = nullptr;
  Value("here ", here);
  Value("there ", there);
  Halt(42);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"inline-sites", InlineSites},
    {"two-units", TwoUnits},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: shapes_comdat SCENARIO\n");
}
