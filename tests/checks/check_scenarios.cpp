// SPDX-License-Identifier: MIT
// Scenarios for the tests of the checked-arithmetic library: each one makes a check that the
// compiler compiled in fail, chosen by argv[1]. The program is built with Kestrune::checks, so
// every failed check is a runtime error; the test runs it as a child process.
//
// "kind" scenarios fail their check outside any trap, so the report line is all they write.
// "trapped" scenarios fail a check inside a trap stretch and tell with direct writes to
// descriptor 1, the report's own, what happens after the recovery point.
//
// The checked line of each scenario carries a "// at:NAME" marker, which the test finds by the
// error address. The operands are volatile, so the compiler keeps each check where it is.
#include "kestrune.h"
#include "scenarios.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

volatile int zero = 0;
volatile int one = 1;
volatile int minus_one = -1;
volatile int big = INT_MAX;
volatile int small = INT_MIN;
volatile int forty = 40;
volatile int minus_three = -3;
volatile int index_five = 5;
volatile unsigned zero_bits = 0;
volatile double huge = 1e30;
volatile unsigned char five_byte = 5;
volatile int sink;

int *volatile null_int = nullptr;
alignas(8) char bytes[16];
char *volatile odd_pointer = bytes + 1;
// A pointer 4 bytes short of the end of the address space: 8 bytes on, it wraps.
char *volatile top_pointer = reinterpret_cast<char *>(UINTPTR_MAX - 3);
volatile uintptr_t eight = 8;
int numbers[4];
int plain;

// No fixed underlying type: its values are 0 to 3, whatever the byte holds.
enum Colour { Red, Green, Blue };

struct Shape {
  Shape();
  virtual ~Shape() = default;
  virtual int Corners() = 0;
};
// A pure virtual call from the base's constructor, where the object is still only a Shape.
__attribute__((noinline)) int CallCorners(Shape *shape) {
  // Not a tail call, so that the return address leads back here.
  return shape->Corners() + 1; // at:pure-virtual
}
Shape::Shape() {
  if (one == 0) sink = CallCorners(this);
}
struct Box : Shape {
  Box() : Shape() {}
  int Corners() override { return 8; }
};
struct Probe : Shape {
  Probe() : Shape() {}
  int Corners() override { return 0; }
};

__attribute__((nonnull)) __attribute__((noinline)) int Deref(int *pointer) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(pointer) & 1);
}
__attribute__((returns_nonnull)) __attribute__((noinline)) int *Unchecked(int *pointer) {
  return pointer; // at:nonnull-return
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wreturn-type"
// On one line: the compilers place the check at the opening or at the closing of the body.
// clang-format off
__attribute__((noinline)) int NoResult(int x) { if (x > 0) return x; } // at:missing-return
// clang-format on
#pragma GCC diagnostic pop
__attribute__((noinline)) int Unreachable(int x) {
  if (x > 0) return x;
  __builtin_unreachable(); // at:unreachable
}

int Kind(const char *name) {
  int v = 0;
  if (std::strcmp(name, "divide-by-zero") == 0) {
    v = one / zero; // at:divide-by-zero
  } else if (std::strcmp(name, "remainder-by-zero") == 0) {
    v = big % zero; // at:remainder-by-zero
  } else if (std::strcmp(name, "divide-overflow") == 0) {
    v = small / minus_one; // at:divide-overflow
  } else if (std::strcmp(name, "add-overflow") == 0) {
    v = big + one; // at:add-overflow
  } else if (std::strcmp(name, "subtract-overflow") == 0) {
    v = small - one; // at:subtract-overflow
  } else if (std::strcmp(name, "multiply-overflow") == 0) {
    v = big * forty; // at:multiply-overflow
  } else if (std::strcmp(name, "negate-overflow") == 0) {
    v = -small; // at:negate-overflow
  } else if (std::strcmp(name, "shift-too-far") == 0) {
    v = one << forty; // at:shift-too-far
  } else if (std::strcmp(name, "shift-negative") == 0) {
    v = one >> minus_three; // at:shift-negative
  } else if (std::strcmp(name, "index-out-of-bounds") == 0) {
    v = numbers[index_five]; // at:index-out-of-bounds
  } else if (std::strcmp(name, "invalid-bool") == 0) {
    bool flag;
    unsigned char byte = five_byte;
    std::memcpy(&flag, &byte, 1);
    v = flag ? 1 : 2; // at:invalid-bool
  } else if (std::strcmp(name, "invalid-enum") == 0) {
    Colour colour;
    unsigned char byte = five_byte;
    std::memcpy(&colour, &byte, 1);
    v = colour == Blue ? 1 : 2; // at:invalid-enum
  } else if (std::strcmp(name, "vla-bound") == 0) {
    int count = minus_three;
    int table[count]; // at:vla-bound
    table[0] = 1;
    v = table[0];
  } else if (std::strcmp(name, "builtin-zero") == 0) {
    v = __builtin_ctz(zero_bits); // at:builtin-zero
  } else if (std::strcmp(name, "null-pointer") == 0) {
    v = *null_int; // at:null-pointer
  } else if (std::strcmp(name, "misaligned-pointer") == 0) {
    v = *reinterpret_cast<int *>(odd_pointer); // at:misaligned-pointer
  } else if (std::strcmp(name, "pointer-overflow") == 0) {
    v = *(top_pointer + eight); // at:pointer-overflow
  } else if (std::strcmp(name, "float-to-int") == 0) {
    v = static_cast<int>(huge); // at:float-to-int
  } else if (std::strcmp(name, "nonnull-argument") == 0) {
    v = Deref(null_int); // at:nonnull-argument
  } else if (std::strcmp(name, "nonnull-return") == 0) {
    v = *Unchecked(&plain) + Unchecked(null_int)[0];
  } else if (std::strcmp(name, "missing-return") == 0) {
    v = NoResult(-one);
  } else if (std::strcmp(name, "unreachable") == 0) {
    v = Unreachable(-one);
  } else if (std::strcmp(name, "pure-virtual") == 0) {
    one = 0;
    Probe probe;
    v = probe.Corners();
  } else {
    return -1;
  }
  sink = v;
  return 0;
}

void Say(const char *text) {
  if (write(1, text, std::strlen(text)) != static_cast<ssize_t>(std::strlen(text))) Halt(3);
}

int RunKind(const char *name) {
  if (Kind(name) != 0) {
    Say("no such kind\n");
    return 2;
  }
  Say("the check let it through\n");
  return 1;
}

// The division shapes that give no fault without the checks: 1 / z, which GCC computes with a
// compare, and a divisor that the compiler sees is 0, whose division Clang drops.
__attribute__((noinline)) int OneOver(int divisor) {
  return 1 / divisor; // at:one-over
}
__attribute__((noinline)) int VisiblyZero(int dividend) {
  int divisor = 0;
  return dividend / divisor; // at:visibly-zero
}

int Trapped(const char *shape) {
  volatile int stage = 0;
  ArmTrap();
  stage = 1;
  if (std::strcmp(shape, "one-over") == 0)
    sink = OneOver(zero);
  else if (std::strcmp(shape, "visibly-zero") == 0)
    sink = VisiblyZero(one); // at:visibly-zero-call
  else if (std::strcmp(shape, "add-overflow") == 0)
    sink = big + one; // at:trapped-add
  stage = 2;
  RecoveryPoint();
  if (stage == 1) {
    InstallHandler(); // the report took the handler out of the exit chain
    Say("resumed at stage 1\n");
    return 4;
  }
  Say("not trapped\n");
  return 1;
}

// Two trapped checks in a row in one function: each report, each resume, then a normal end.
int TrappedTwice(const char *) {
  volatile int rounds = 0;
  for (int i = 0; i < 2; ++i) {
    ArmTrap();
    sink = OneOver(zero);
    rounds = rounds + 100;
    RecoveryPoint();
    InstallHandler();
    rounds = rounds + 1;
  }
  Say(rounds == 2 ? "resumed twice\n" : "wrong resume count\n");
  return 0;
}

// A failed check of the kind named, in a protected call: the address of its result, as the
// report writes one.
int Protected(const char *name) {
  TrapResult result = TrapCall(
      [](void *argument) {
        if (Kind(static_cast<const char *>(argument)) != 0) Say("no such kind\n");
      },
      const_cast<char *>(name));
  kestrune_test::Say("result: code %d, address %04X:%04X\n", result.Code, result.Address >> 16,
                     result.Address & 0xFFFF);
  return 5;
}

const kestrune_test::Scenario kScenarios[] = {
    {"kind", RunKind},
    {"trapped", Trapped},
    {"trapped-twice", TrappedTwice},
    {"protected", Protected},
};

} // namespace

int main(int argc, char **argv) {
  Box box; // an abstract class in use, whose pure virtual function is never called
  sink = box.Corners();
  Halt(static_cast<int16_t>(kestrune_test::RunNamedScenario(
      argc, argv, kScenarios,
      "usage: check_scenarios kind|trapped|trapped-twice|protected NAME\n")));
}
