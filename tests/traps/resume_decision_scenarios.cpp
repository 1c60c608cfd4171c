// SPDX-License-Identifier: MIT
// Scenarios for the tests of where a trapped error resumes, and whether it does: a trap whose
// function has returned, and an arming from which two recovery points can be reached. One is
// chosen by argv[1], with its argument in argv[2]. The program is built twice, with frame
// pointers and without (-fomit-frame-pointer), since the functions around an arming then keep
// other values in RBP. Each scenario tells what it sees with direct writes to descriptor 1,
// which the report line also uses, so the output is in program order through a pipe too.
//
// Lines that a test finds by an error address carry a "// at:NAME" marker at their end.
#include "kestrune.h"
#include "opaque_operands.h"
#include "scenarios.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

extern "C" int TwoRecoveryPointsGoto(void);
extern "C" int TwoRecoveryPointsBreak(void);

namespace {

using kestrune_test::Say;

// --- A trap whose function has returned -----------------------------------------------------

// What one call of Step does.
enum Mode {
  kReturn,      // arms, then leaves the stretch by a return from inside it
  kBreak,       // ... by a break out of a loop around the pair
  kGoto,        // ... by a goto to a label past the pair
  kThrow,       // ... by an exception, caught in Step
  kLongjmp,     // ... by a longjmp to a setjmp in Step
  kComplete,    // arms, runs the stretch to its recovery point, then returns
  kFault,       // faults in its own body, without arming
  kFaultDeeper, // calls further down, where the fault comes, without arming
};

volatile int passes = 0;

// A real call at every level: the empty asm keeps the compiler from making a loop of it.
__attribute__((noinline)) int32_t Descend(int depth) {
  if (depth == 0) return Divide32(one32, zero32); // at:descend-divide
  int32_t below = Descend(depth - 1);
  __asm__ __volatile__("" : "+r"(below));
  return below + 1;
}

struct LeftByThrow {};
std::jmp_buf step_jump;

__attribute__((noinline)) void Step(int mode) {
  if (mode == kFault) {
    sink = Divide32(one32, zero32); // at:step-divide
    return;
  }
  if (mode == kFaultDeeper) {
    sink = Descend(20);
    return;
  }
  if (mode == kLongjmp) {
    if (setjmp(step_jump) != 0) return;
  }
  try {
    for (;;) {
      ArmTrap();
      Say("armed\n");
      if (mode == kReturn && opaque_true) return;
      if (mode == kBreak && opaque_true) break;
      if (mode == kGoto && opaque_true) goto left;
      if (mode == kThrow && opaque_true) throw LeftByThrow{};
      if (mode == kLongjmp && opaque_true) std::longjmp(step_jump, 1);
      Say("stretch completed\n");
      RecoveryPoint();
      passes = passes + 1;
      Say("after the recovery point, pass %d\n", passes);
      break;
    }
  } catch (const LeftByThrow &) {
  }
left:
  __asm__ __volatile__("" ::: "memory");
}

// Another function called where Step was, whose frame covers Step's returned one without
// writing over it (but for its return address and saved registers), and which faults 20 calls
// further down.
__attribute__((noinline)) void CoverAndDescend() {
  char room[4096];
  __asm__ __volatile__("" : : "r"(room) : "memory"); // all of it on the frame, none written
  sink = Descend(20);
}

// Step called from one call site, at one depth, every time. Not a tail call, so that Step's
// return address is always this one.
__attribute__((noinline)) void StepHere(int mode) {
  Step(mode);
  __asm__ __volatile__("" ::: "memory");
}

// Step called 64 calls of 1 KiB further down than the caller: the stack the returned frame
// used then lies far below where the caller's code, and the termination of an error there,
// ever reaches.
__attribute__((noinline)) void StepFarBelow(int depth, int mode) {
  volatile char room[1024];
  room[0] = static_cast<char>(depth);
  if (depth == 0)
    Step(mode);
  else
    StepFarBelow(depth - 1, mode);
  sink = room[0];
}

// "HOW/WHERE": how the arming function's stretch ends before it returns, "return", "break",
// "goto", "throw", "longjmp" (each out of the stretch) or "completed" (run to its recovery
// point); then the error, WHERE:
//  - "same-site": Step again, from the same call site, faulting in its own body;
//  - "same-site-deeper": the same, faulting 20 calls below Step;
//  - "deeper": a call of another function from the caller, faulting 20 calls down, below the
//    returned frame's stack pointer, where that call has written over its return address;
//  - "wrapped-deeper": the same with Step called through StepHere, so that its return address
//    may be left as it was;
//  - "covered-deeper": the same from CoverAndDescend, called where Step was: the returned
//    frame's activation is left as it was, and only its return address has changed;
//  - "above": in the caller, above the returned frame's stack pointer (Step was called 64
//    frames of 1 KiB below it).
// No error may resume in the returned frame: the report, and the program ends with 200.
int ReturnedFrame(const char *argument) {
  const char *slash = std::strchr(argument, '/');
  if (slash == nullptr) std::abort();
  static constexpr struct {
    const char *name;
    Mode mode;
  } kHows[] = {{"return", kReturn}, {"break", kBreak},     {"goto", kGoto},
               {"throw", kThrow},   {"longjmp", kLongjmp}, {"completed", kComplete}};
  int how = -1;
  for (const auto &known : kHows)
    if (std::strncmp(argument, known.name, static_cast<size_t>(slash - argument)) == 0 &&
        known.name[slash - argument] == '\0')
      how = known.mode;
  if (how < 0) std::abort();
  const char *where = slash + 1;
  if (std::strcmp(where, "same-site") == 0 || std::strcmp(where, "same-site-deeper") == 0) {
    const int later = std::strcmp(where, "same-site") == 0 ? kFault : kFaultDeeper;
    const int modes[] = {how, later};
    for (int mode : modes)
      StepHere(mode);
  } else if (std::strcmp(where, "deeper") == 0) {
    // Both calls from here: Descend's return address takes the place of Step's.
    Step(how);
    sink = Descend(20);
  } else if (std::strcmp(where, "covered-deeper") == 0) {
    Step(how);
    CoverAndDescend();
  } else if (std::strcmp(where, "wrapped-deeper") == 0) {
    // Step one call further down: whether Descend's frames write over its return address
    // depends on their layout.
    StepHere(how);
    sink = Descend(20);
  } else if (std::strcmp(where, "above") == 0) {
    StepFarBelow(64, how);
    sink = Divide32(one32, zero32); // at:caller-divide
  } else {
    std::abort();
  }
  Say("not ended: passes %d\n", passes);
  Halt(3);
}

int TwoRecoveryPoints(const char *shape) {
  if (std::strcmp(shape, "goto") == 0) return TwoRecoveryPointsGoto();
  if (std::strcmp(shape, "break") == 0) return TwoRecoveryPointsBreak();
  std::abort();
}

// Which form of the trap pair the program was built with: "block pairs 1" where a passed
// recovery point disarms its trap and a trap resumes only in the activation that armed it.
int ArmingForm(const char *) {
#ifdef KESTRUNE_ARM_TRAP_ALONE
  Say("block pairs 1, left at scope end %d\n", KESTRUNE_LEAVES_AT_SCOPE_END);
#else
  Say("block pairs 0\n");
#endif
  Halt(0);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"arming-form", ArmingForm},
    {"returned-frame", ReturnedFrame},
    {"two-recovery-points", TwoRecoveryPoints},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios,
                                         "usage: resume_decision_scenarios SCENARIO ARGUMENT\n");
}
