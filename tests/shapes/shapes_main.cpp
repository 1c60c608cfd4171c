// SPDX-License-Identifier: MIT
// The shape scenarios, one chosen by argv[1]. Each writes what it computed and ends with its
// own halt code, or ends by the runtime error it raises.
//
// Lines that a test finds by an address carry a "// at:NAME" marker at their end.
#include "shapes.h"

#include <csetjmp>
#include <cstring>
#include <unistd.h>

using kestrune_test::Line;
using kestrune_test::Value;
using namespace shapes;

namespace {

// A stretch in a straight line: volatile locals set before and inside it are intact after
// the resume.
int Straight(const char *) {
  volatile int32_t kept = 41;
  volatile int32_t changed = 0;
  ArmTrap();
  changed = 1;
  sink = Divide32(one32, zero32);
  changed = 2;
  RecoveryPoint();
  InstallHandler();
  Value("kept ", kept);
  Value("changed ", changed);
  Halt(21);
}

// The division demonstration's shape: two pairs in a row, on 16-bit globals.
int16_t dividend;
int16_t divisor;

int TwoPairs(const char *) {
  volatile int32_t first = 0, second = 0;
  ArmTrap();
  divisor = 0;
  dividend = Divide16(dividend, divisor);
  RecoveryPoint();
  InstallHandler();
  first = first + 1;
  divisor = 5;
  dividend = Divide16(dividend, divisor);
  ArmTrap();
  divisor = static_cast<int16_t>(divisor - 5);
  dividend = Divide16(dividend, divisor);
  RecoveryPoint();
  InstallHandler();
  second = second + 1;
  divisor = 7;
  dividend = Divide16(dividend, divisor);
  Value("first ", first);
  Value("second ", second);
  Value("dividend ", dividend);
  Halt(22);
}

// A pair in a counted loop, faulting in some rounds: the rounds that complete are summed.
int Loop(const char *) {
  volatile int32_t kept = 41;
  volatile int32_t sum = 0;
  volatile int32_t rounds = 0;
  for (int32_t i = 0; i < 10; ++i) {
    ArmTrap();
    if (i % 3 == 1) sink = Divide32(one32, zero32);
    sum = sum + i;
    RecoveryPoint();
    Reinstall();
    rounds = rounds + 1;
  }
  TrapAddress = nullptr; // the last round passed its recovery point: the trap is still set
  Value("sum ", sum);
  Value("rounds ", rounds);
  Value("kept ", kept);
  Halt(23);
}

// A loop whose test comes first, which optimisers rotate (the test moves to the bottom and
// the body's blocks are laid out around it), followed in the code by a function with a pair
// of its own.
__attribute__((noinline)) void RotatedLoop(int32_t limit, volatile int32_t *sum,
                                           volatile int32_t *done) {
  int32_t i = 0;
  while (i < limit) {
    ArmTrap();
    if ((i & 1) == 0) sink = Divide32(one32, zero32);
    *sum = *sum + i;
    RecoveryPoint();
    Reinstall();
    *done = *done + 1;
    ++i;
  }
}

__attribute__((noinline)) int32_t GuardedNeighbour(int32_t by) {
  volatile int32_t result = -1;
  ArmTrap();
  result = Divide32(60, by);
  RecoveryPoint();
  Reinstall();
  return result;
}

volatile int32_t rotated_limit = 6;

int Rotated(const char *) {
  volatile int32_t sum = 0, done = 0;
  RotatedLoop(rotated_limit, &sum, &done);
  TrapAddress = nullptr;
  Value("sum ", sum);
  Value("done ", done);
  Value("neighbour ", GuardedNeighbour(one32 * 3));
  TrapAddress = nullptr;
  Halt(24);
}

// Loops unrolled eight times, whose unrolled bodies optimisers also rotate: every copy of the
// pair binds within its own copy. Clang 14 does not unroll a loop that holds an asm goto.
#ifdef __clang__
#define UNROLL_EIGHT
#else
#define UNROLL_EIGHT _Pragma("GCC unroll 8")
#endif

volatile int32_t unrolled_limit = 16;

int Unrolled(const char *) {
  // Declared ahead of both pairs: Clang 14 refuses a jump from any arming of a function past
  // an initialisation to any recovery point of it.
  volatile int32_t sum = 0;
  volatile int32_t rounds = 0;
  volatile int32_t quotients = 0;
  volatile int32_t quotient = -1;
  const int32_t limit = unrolled_limit;
  int32_t i = 0;
  UNROLL_EIGHT
  while (i < limit) {
    ArmTrap();
    if (i % 5 == 2) sink = Divide32(one32, zero32);
    sum = sum + i;
    RecoveryPoint();
    Reinstall();
    rounds = rounds + 1;
    ++i;
  }
  int32_t j;
  UNROLL_EIGHT
  for (j = 0; j < 16; ++j) {
    quotient = -1;
    ArmTrap();
    quotient = Divide32(10, j % 5 == 2 ? zero32 : one32);
    RecoveryPoint();
    Reinstall();
    quotients = quotients + quotient;
  }
  TrapAddress = nullptr;
  Value("sum ", sum);
  Value("rounds ", rounds);
  Value("quotients ", quotients);
  Halt(25);
}

// Calls that pass arguments on the stack inside the stretch, then a fault. After the resume
// the stack pointer must be the arming point's: a call that writes below it would otherwise
// overwrite the frame's locals.
int StackArguments(const char *) {
  volatile int64_t low = 1111, high = 2222;
  volatile int32_t marks[4] = {7, 8, 9, 10};
  volatile int64_t first = 0, second = 0;
  ArmTrap();
  first = SumOfTwelve(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
  second = SumOfTwelve(low, high, 1, 2, 3, 4, 5, 6, 7, 8, 9, first);
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  InstallHandler();
  sink = UseStack(3);
  const int64_t third = SumOfTwelve(low, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, high);
  sink = UseStack(4);
  Value("first ", static_cast<long>(first));
  Value("second ", static_cast<long>(second));
  Value("third ", static_cast<long>(third));
  Value("low ", static_cast<long>(low));
  Value("high ", static_cast<long>(high));
  Value("marks ", marks[0] * 1000 + marks[1] * 100 + marks[2] * 10 + marks[3]);
  Halt(26);
}

// The fault 50 frames below the arming function.
int Deep(const char *) {
  volatile int32_t kept = 17;
  volatile int32_t changed = 0;
  ArmTrap();
  changed = 1;
  sink = Descend(49);
  changed = 2;
  RecoveryPoint();
  InstallHandler();
  Value("kept ", kept);
  Value("changed ", changed);
  Value("calls ", descend_calls);
  Halt(27);
}

// A pair inside a lambda.
int Lambda(const char *) {
  volatile int32_t total = 100;
  auto guarded = [&total](int32_t by) {
    volatile int32_t result = -1;
    ArmTrap();
    result = Divide32(total, by);
    RecoveryPoint();
    Reinstall();
    return static_cast<int32_t>(result);
  };
  const int32_t a = guarded(one32 * 5);
  const int32_t b = guarded(zero32);
  const int32_t c = guarded(one32 * 4);
  TrapAddress = nullptr;
  Value("a ", a);
  Value("b ", b);
  Value("c ", c);
  Halt(28);
}

// Pairs in member functions, one of them called through a virtual call.
struct Splitter {
  virtual ~Splitter() = default;
  virtual int32_t Split(int32_t parts) const = 0;
};

struct Ledger : Splitter {
  int32_t total;
  explicit Ledger(int32_t t) : total(t) {}
  __attribute__((noinline)) int32_t Share(int32_t parts) const {
    volatile int32_t result = -1;
    ArmTrap();
    result = Divide32(total, parts);
    RecoveryPoint();
    Reinstall();
    return result;
  }
  int32_t Split(int32_t parts) const override {
    volatile int32_t result = -2;
    ArmTrap();
    result = Divide32(total + 1, parts);
    RecoveryPoint();
    Reinstall();
    return result;
  }
};

int Member(const char *) {
  const Ledger ledger(120);
  const Splitter &splitter = ledger;
  const int32_t a = ledger.Share(one32 * 4);
  const int32_t b = ledger.Share(zero32);
  const int32_t c = splitter.Split(zero32);
  const int32_t d = splitter.Split(one32 * 11);
  TrapAddress = nullptr;
  Value("a ", a);
  Value("b ", b);
  Value("c ", c);
  Value("d ", d);
  Halt(29);
}

// A fault on a branch the compiler is told is cold, and a whole pair on such a branch: the
// optimiser moves cold blocks out of line, often into a separate part of the function.
int Cold(const char *) {
  volatile int32_t by = zero32;
  volatile int32_t stage = 0;
  volatile int32_t inner = 0; // ahead of both pairs, for Clang 14
  ArmTrap();
  stage = 1;
  if (__builtin_expect(by == 0, 0)) sink = Divide32(one32, by);
  stage = 2;
  RecoveryPoint();
  InstallHandler();
  Value("stage ", stage);
  if (by == 0) [[unlikely]] {
    ArmTrap();
    inner = 1;
    if (opaque_true) RunError(106);
    inner = 2;
    RecoveryPoint();
    InstallHandler();
    Value("inner ", inner);
  }
  Halt(30);
}

// A stretch of about 12 KiB of code, within the arming's reach.
int Long(const char *) {
  volatile int32_t kept = 5;
  volatile int32_t changed = 0;
  ArmTrap();
  changed = 1;
  __asm__ __volatile__(".skip 6144, 0x90");
  sink = Divide32(one32, zero32);
  __asm__ __volatile__(".skip 6144, 0x90");
  changed = 2;
  RecoveryPoint();
  InstallHandler();
  Value("kept ", kept);
  Value("changed ", changed);
  Halt(31);
}

// An arming with no recovery point after it, in a function followed in the code by functions
// with pairs: it binds nothing, and the error ends the program with its report.
__attribute__((noinline)) int Lone(const char *) {
  Line("armed");
  ArmTrapAlone(); // at:lone-arming
  if (opaque_true) RunError(204);
  Halt(1);
}

// Every level of a recursion arms.
int Recursion(const char *) {
  const int result = RecurseArming(0, 5);
  TrapAddress = nullptr;
  Value("result ", result);
  Value("returns ", recursion_returns);
  Value("intact ", recursion_intact);
  Halt(32);
}

// A function armed, completed its stretch and returned; then an error or a halt here. The
// trap names a recovery point in a frame that is gone: no resume there.
int DeadFrame(const char *argument) {
  ArmAndComplete();
  Value("passes ", completed_passes);
  if (std::strcmp(argument, "halt") == 0) Halt(5);
  sink = Divide32(one32, zero32);
  Value("resumed here ", 1);
  Halt(33);
}

int DeadFrameHalt(const char *) {
  return DeadFrame("halt");
}

// A runtime error on another thread while this one has a trap armed.
int Thread(const char *) {
  Line("armed");
  ArmTrap();
  StartFaultingThread();
  RecoveryPoint();
  Reinstall();
  Line("resumed on the main thread");
  Halt(34);
}

// A division fault and a runtime error in the same stretch, round after round, each followed
// by InstallHandler as the demonstrations do.
int DivideAndError(const char *) {
  volatile int32_t total = 0;
  for (int32_t round = 1; round <= 2; ++round) {
    volatile int32_t changed = 0;
    ArmTrap();
    changed = round;
    if (round == 1) sink = Divide32(one32, zero32);
    if (round == 2 && opaque_true) RunError(106);
    changed = 100;
    RecoveryPoint();
    InstallHandler();
    total = total + changed;
  }
  Value("total ", total);
  Halt(35);
}

// A trap fired and resumed, then a blocking read: the test looks at the process's mappings
// while it waits.
int ResumedRead(const char *) {
  ArmTrap();
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  InstallHandler();
  const char waiting[] = "waiting\n";
  if (write(1, waiting, sizeof waiting - 1) != sizeof waiting - 1) Halt(91);
  const int32_t number = ReadInteger();
  IoCheck();
  Value("read ", number);
  Halt(36);
}

// A stretch left by a longjmp to the function that called it, inside a stretch of its caller's:
// the jump takes the inner one off the chain and puts back the outer trap, which a fault then
// resumes. In a static program the jump is the library's own.
std::jmp_buf jump_out;

__attribute__((noinline)) void ArmAndJump() {
  ArmTrap();
  if (opaque_true) std::longjmp(jump_out, 1);
  RecoveryPoint();
  Line("resumed in the stretch the jump left");
}

__attribute__((noinline)) void LeaveByJump() {
  if (setjmp(jump_out) == 0) ArmAndJump();
}

int JumpOut(const char *) {
  volatile int32_t stage = 0;
  FarProcedure outer = nullptr;
  ArmTrap();
  outer = TrapAddress;
  LeaveByJump();
  Value("outer trap back ", TrapAddress == outer);
  stage = 1;
  sink = Divide32(one32, zero32);
  stage = 2;
  RecoveryPoint();
  Reinstall();
  Value("stage ", stage);
  Halt(37);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"straight", Straight},
    {"two-pairs", TwoPairs},
    {"loop", Loop},
    {"rotated", Rotated},
    {"unrolled", Unrolled},
    {"stack-arguments", StackArguments},
    {"deep", Deep},
    {"lambda", Lambda},
    {"member", Member},
    {"cold", Cold},
    {"long", Long},
    {"lone", Lone},
    {"recursion", Recursion},
    {"dead-frame", DeadFrame},
    {"dead-frame-halt", DeadFrameHalt},
    {"thread", Thread},
    {"divide-and-error", DivideAndError},
    {"resumed-read", ResumedRead},
    {"jump-out", JumpOut},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: shapes SCENARIO\n");
}
