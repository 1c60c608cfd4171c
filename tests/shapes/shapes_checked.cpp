// SPDX-License-Identifier: MIT
// Shapes with the compilers' checks (Kestrune::checks): a failed check in a stretch raises its
// runtime error, and after the resume the program sees the values that failed the check as
// they were, and the stores made before the check.
//
// Each scenario is named by argv[1]; each calls its function once with a value that fails the
// check and once with one that passes, and ends with its own halt code.
#include "shapes.h"

#include <cstdint>

using kestrune_test::Line;
using kestrune_test::Value;
using namespace shapes;

namespace {

volatile int32_t zero = 0;
volatile int32_t five = 5;
volatile int32_t four = 4;
volatile int32_t two = 2;

// A trapped division by zero: after the resume the divisor is still 0.
__attribute__((noinline)) void Quotient(int32_t divisor) {
  ArmTrap();
  sink = 100 / divisor;
  RecoveryPoint();
  Reinstall();
  if (divisor == 0)
    Line("divisor zero");
  else
    Value("quotient ", sink);
}

int Divisor(const char *) {
  Quotient(zero);
  Quotient(five);
  TrapAddress = nullptr;
  Halt(71);
}

// A trapped bounds check: after the resume the index is still out of bounds.
int32_t Table[4] = {10, 20, 30, 40};

__attribute__((noinline)) void Element(int32_t index) {
  volatile int32_t element = -1;
  ArmTrap();
  element = Table[index];
  RecoveryPoint();
  Reinstall();
  if (index >= 4)
    Line("index out of bounds");
  else
    Value("element ", element);
}

int Index(const char *) {
  Element(four);
  Element(two);
  TrapAddress = nullptr;
  Halt(72);
}

// Stores to a variable of this unit alone before and after a check that fails: the value after
// the resume is the one stored before the check (the compiler must not take the first store
// for dead because the second overwrites it and the check's handler cannot read it).
int32_t stage = 0;

__attribute__((noinline)) void StoreThenDivide(int32_t divisor) {
  stage = 0;
  ArmTrap();
  stage = 1;
  sink = 100 / divisor;
  stage = 2;
  RecoveryPoint();
  Reinstall();
  Value("stage ", stage);
}

int StoreBeforeCheck(const char *) {
  StoreThenDivide(zero);
  StoreThenDivide(five);
  TrapAddress = nullptr;
  Halt(73);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"divisor", Divisor},
    {"index", Index},
    {"store-before-check", StoreBeforeCheck},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios,
                                         "usage: shapes_checked SCENARIO\n");
}
