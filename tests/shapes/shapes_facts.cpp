// SPDX-License-Identifier: MIT
// Shapes in which the compiler could carry what it proves on the stretch's own paths past the
// recovery point, or lay out the stretch's code in ways that are hard to follow: conditions of
// a RunError, pointers written through, jump tables, computed gotos, counted loops, long
// stretches and instructions of other processors' extensions. A resume must find every fact
// of the stretch as the program left it, and every arming must reach its recovery point.
//
// Each scenario is named by argv[1]; each writes what it computed and ends with its own halt
// code. The functions with a pair are noinline and take their values from volatile reads, so
// the compiler knows nothing about the values but what the stretch tells it.
#include "shapes.h"

#include <cstdint>

using kestrune_test::Line;
using kestrune_test::Value;
using namespace shapes;

namespace {

volatile int32_t minus_one = -1;
volatile int32_t five = 5;
volatile bool opaque_false = false;

// A RunError's condition, on a plain parameter the stretch never changes: after the resume the
// condition still holds (the compiler must not conclude x >= 0 because RunError does not
// return).
__attribute__((noinline)) void Classify(int32_t x) {
  ArmTrap();
  if (x < 0) RunError(201);
  sink = x;
  RecoveryPoint();
  Reinstall();
  if (x < 0)
    Line("negative");
  else
    Value("not negative ", x);
}

int Condition(const char *) {
  Classify(minus_one);
  Classify(five);
  TrapAddress = nullptr;
  Halt(51);
}

// A pointer written through in the stretch and tested for null after it: the write to null
// faults, and after the resume the null path is taken (the compiler must not conclude from the
// write that the pointer is not null).
int32_t cell = 0;
int32_t *volatile null_pointer = nullptr;
int32_t *volatile cell_pointer = &cell;

// The store must fault as the processor makes it, in a sanitized build too.
__attribute__((noinline, no_sanitize("null"))) void StoreThrough(int32_t *pointer, int32_t value) {
  ArmTrap();
  *pointer = value;
  RecoveryPoint();
  Reinstall();
  if (pointer == nullptr)
    Line("null");
  else
    Value("stored ", *pointer);
}

int NonNull(const char *) {
  StoreThrough(null_pointer, 5);
  StoreThrough(cell_pointer, 6);
  TrapAddress = nullptr;
  Halt(52);
}

// Switches that compilers compile to jump tables: the cases call different functions, so no
// table of values or common call can stand for them. Case 2 raises a runtime error, case 5
// faults; the result stays -1 in both.
template <int kCase> __attribute__((noinline)) int32_t Step(int32_t value) {
  return value * 10 + kCase;
}

#define STEP_CASE(n)                                                                               \
  case n:                                                                                          \
    result = Step<n>(k);                                                                           \
    break;
#define ERROR_CASE(n)                                                                              \
  case n:                                                                                          \
    RunError(201);                                                                                 \
    break;
#define FAULT_CASE(n)                                                                              \
  case n:                                                                                          \
    sink = Divide32(one32, zero32);                                                                \
    result = n;                                                                                    \
    break;
#define CASES_0_TO_7                                                                               \
  STEP_CASE(0)                                                                                     \
  STEP_CASE(1) ERROR_CASE(2) STEP_CASE(3) STEP_CASE(4) FAULT_CASE(5) STEP_CASE(6) STEP_CASE(7)

// A dense switch with a range check and a default.
__attribute__((noinline)) int32_t DenseSwitch(int32_t k) {
  volatile int32_t result = -1;
  ArmTrap();
  switch (k) {
    CASES_0_TO_7
    STEP_CASE(8)
    STEP_CASE(9)
  default:
    result = -2;
    break;
  }
  RecoveryPoint();
  Reinstall();
  return result;
}

// Every value of k & 7 has its case: no range check before the table.
__attribute__((noinline)) int32_t MaskedSwitch(int32_t k) {
  volatile int32_t result = -1;
  ArmTrap();
  switch (k & 7) { CASES_0_TO_7 }
  RecoveryPoint();
  Reinstall();
  return result;
}

// A default that cannot be reached: no range check either.
__attribute__((noinline)) int32_t UnreachableDefault(int32_t k) {
  volatile int32_t result = -1;
  ArmTrap();
  switch (k) {
    CASES_0_TO_7
  default:
    __builtin_unreachable();
  }
  RecoveryPoint();
  Reinstall();
  return result;
}

volatile int32_t switch_keys[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// The keys 0 to count - 1, each through the switch; the sum of the results and how many
// stayed -1 (a runtime error or a fault in the stretch).
int SwitchRounds(int32_t (*const choose)(int32_t), int32_t count, int16_t code) {
  int32_t sum = 0, errors = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t result = choose(switch_keys[i]);
    sum += result;
    if (result == -1) ++errors;
  }
  TrapAddress = nullptr;
  Value("sum ", sum);
  Value("errors ", errors);
  Halt(code);
}

int JumpTable(const char *) {
  return SwitchRounds(DenseSwitch, 11, 53);
}

int MaskedTable(const char *) {
  return SwitchRounds(MaskedSwitch, 8, 54);
}

int UnreachableTable(const char *) {
  return SwitchRounds(UnreachableDefault, 8, 55);
}

// A loop around the stretch, a switch in it: one case raises a runtime error, another
// continues the loop from inside the stretch. The loop ends, with every round counted.
volatile int32_t loop_operations[] = {0, 1, 2, 0, 1, 2, 2, 0, 1, 0}; // 0 work, 1 error, 2 skip

int SwitchLoop(const char *) {
  volatile int32_t worked = 0, skipped = 0, passed = 0;
  for (int32_t i = 0; i < 10; ++i) {
    ArmTrap();
    switch (loop_operations[i]) {
    case 0:
      worked = worked + 1;
      break;
    case 1:
      RunError(201);
      break;
    case 2:
      skipped = skipped + 1;
      continue;
    default:
      break;
    }
    RecoveryPoint();
    Reinstall();
    passed = passed + 1;
  }
  TrapAddress = nullptr;
  Value("worked ", worked);
  Value("skipped ", skipped);
  Value("passed ", passed);
  Halt(56);
}

// A computed-goto interpreter whose bytecode faults and raises a runtime error inside the
// stretch; after each resume it arms again and goes on with the next instruction.
enum Operation : uint8_t { kAdd, kDouble, kFault, kError, kEnd };
volatile uint8_t bytecode[] = {kAdd, kDouble, kFault, kAdd, kError, kAdd, kDouble, kEnd};

int ComputedGoto(const char *) {
  static void *const operations[] = {&&add, &&twice, &&fault, &&error, &&end};
  volatile int32_t pc = 0, accumulator = 0, finished = 0, rounds = 0;
  while (finished == 0) {
    ArmTrap();
    goto *operations[bytecode[pc]];
  add:
    accumulator = accumulator + 1;
    pc = pc + 1;
    goto *operations[bytecode[pc]];
  twice:
    accumulator = accumulator * 2;
    pc = pc + 1;
    goto *operations[bytecode[pc]];
  fault:
    pc = pc + 1;
    sink = Divide32(one32, zero32);
    goto *operations[bytecode[pc]];
  error:
    pc = pc + 1;
    RunError(201);
  end:
    finished = 1;
    RecoveryPoint();
    Reinstall();
    rounds = rounds + 1;
  }
  TrapAddress = nullptr;
  Value("accumulator ", accumulator);
  Value("pc ", pc);
  Value("rounds ", rounds);
  Halt(57);
}

// A counted loop whose round 1 raises a runtime error in the stretch: the loop keeps its bound
// and runs exactly five rounds.
int CountedLoop(const char *) {
  volatile int32_t sum = 0, rounds = 0;
  for (int32_t i = 0; i < 5; ++i) {
    ArmTrap();
    if (i == 1) RunError(201);
    sum = sum + i;
    RecoveryPoint();
    Reinstall();
    rounds = rounds + 1;
  }
  TrapAddress = nullptr;
  Value("sum ", sum);
  Value("rounds ", rounds);
  Halt(58);
}

// A stretch that always ends in a runtime error: its recovery point is reached only by the
// resume, and must still be there.
int AlwaysRaises(const char *) {
  volatile int32_t stage = 0;
  ArmTrap();
  stage = 1;
  RunError(201);
  stage = 2;
  RecoveryPoint();
  InstallHandler();
  Value("stage ", stage);
  Halt(59);
}

// 2,000 conditional branches in one stretch, then a fault. Each compares a plain local that
// the compiler cannot see through with a small constant; the empty statement it guards keeps
// the branch without adding code. When optimising, an empty asm makes the value unknown again
// before each test, or the optimisers would thread the chain of tests into one another (GCC
// takes minutes over it) or fold it into a switch (Clang); and each test is marked likely, so
// that the guarded statement stays in line. About 5 bytes a branch; 10 with Clang at -O0,
// whose assembler then writes every jump in its long form.
#ifdef __OPTIMIZE__
#define FORGET_KEY __asm__ __volatile__("" : "+r"(key));
#define LIKELY(c)  __builtin_expect((c), 1)
#else
#define FORGET_KEY
#define LIKELY(c) (c)
#endif
#define BRANCH(n)                                                                                  \
  FORGET_KEY                                                                                       \
  if (LIKELY(key != (n) % 100 - 50)) __asm__ __volatile__("");
#define BRANCHES_10(n)                                                                             \
  BRANCH(n##0)                                                                                     \
  BRANCH(n##1)                                                                                     \
  BRANCH(n##2)                                                                                     \
  BRANCH(n##3) BRANCH(n##4) BRANCH(n##5) BRANCH(n##6) BRANCH(n##7) BRANCH(n##8) BRANCH(n##9)
#define BRANCHES_100(n)                                                                            \
  BRANCHES_10(n##0)                                                                                \
  BRANCHES_10(n##1)                                                                                \
  BRANCHES_10(n##2)                                                                                \
  BRANCHES_10(n##3)                                                                                \
  BRANCHES_10(n##4)                                                                                \
  BRANCHES_10(n##5) BRANCHES_10(n##6) BRANCHES_10(n##7) BRANCHES_10(n##8) BRANCHES_10(n##9)
#define BRANCHES_1000(n)                                                                           \
  BRANCHES_100(n##0)                                                                               \
  BRANCHES_100(n##1)                                                                               \
  BRANCHES_100(n##2)                                                                               \
  BRANCHES_100(n##3)                                                                               \
  BRANCHES_100(n##4)                                                                               \
  BRANCHES_100(n##5) BRANCHES_100(n##6) BRANCHES_100(n##7) BRANCHES_100(n##8) BRANCHES_100(n##9)

volatile int32_t branch_key = -7;

int ManyBranches(const char *) {
  volatile int32_t stage = 0;
  int32_t key = branch_key;
  ArmTrap();
  stage = 1;
  BRANCHES_1000(1) // 1000 to 1999
  BRANCHES_1000(2) // 2000 to 2999
  stage = 2;
  sink = Divide32(one32, zero32);
  stage = 3;
  RecoveryPoint();
  InstallHandler();
  Value("stage ", stage);
  Halt(60);
}

// Instructions of AMD's XOP, TBM and LWP extensions and of SSE4a, as bytes, on a path that
// never runs (this processor need not have them), then a fault; a second pair follows, so an
// arming that bound the wrong recovery point would resume there.
int ForeignInstructions(const char *) {
  volatile int32_t first = 0, second = 0;
  ArmTrap();
  first = 1;
  if (opaque_false)
    __asm__ __volatile__(".byte 0x8f, 0xe8, 0x70, 0xa2, 0xc2, 0x30\n\t" // vpcmov (XOP)
                         ".byte 0x8f, 0xe8, 0x78, 0xc0, 0xc1, 0x03\n\t" // vprotb $3 (XOP)
                         ".byte 0x8f, 0xe9, 0x70, 0x01, 0xc8\n\t"       // blcfill (TBM)
                         ".byte 0x8f, 0xe9, 0x70, 0x02, 0xf2\n\t"       // blci (TBM)
                         ".byte 0x8f, 0xea, 0x78, 0x10, 0xc8, 0x04, 0x04, 0x00, 0x00\n\t" // bextr $
                         ".byte 0x8f, 0xea, 0x70, 0x12, 0xc0, 0x78, 0x56, 0x34, 0x12\n\t" // lwpins
                         ".byte 0x66, 0x0f, 0x78, 0xc0, 0x02, 0x04\n\t" // extrq $4, $2 (SSE4a)
                         ".byte 0xf2, 0x0f, 0x78, 0xc1, 0x02, 0x04\n\t" // insertq $4, $2 (SSE4a)
                         ".byte 0x66, 0x0f, 0x79, 0xc1\n\t"             // extrq (SSE4a)
                         ".byte 0xf2, 0x0f, 0x79, 0xc1"                 // insertq (SSE4a)
                         :
                         :
                         : "rax", "rcx", "rdx", "xmm0", "xmm1", "xmm2", "xmm3", "cc");
  sink = Divide32(one32, zero32);
  first = 2;
  RecoveryPoint();
  InstallHandler();
  ArmTrap();
  second = 1;
  if (opaque_true) RunError(201);
  second = 2;
  RecoveryPoint();
  InstallHandler();
  Value("first ", first);
  Value("second ", second);
  Halt(61);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"condition", Condition},
    {"non-null", NonNull},
    {"jump-table", JumpTable},
    {"masked-table", MaskedTable},
    {"unreachable-default", UnreachableTable},
    {"switch-loop", SwitchLoop},
    {"computed-goto", ComputedGoto},
    {"counted-loop", CountedLoop},
    {"always-raises", AlwaysRaises},
    {"many-branches", ManyBranches},
    {"foreign-instructions", ForeignInstructions},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: shapes_facts SCENARIO\n");
}
