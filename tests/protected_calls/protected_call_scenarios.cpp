// SPDX-License-Identifier: MIT
// Scenarios for the tests of protected calls, one chosen by argv[1]. Each scenario tells what
// it sees with direct writes to descriptor 1, which the report line also uses, so the output
// is in program order through a pipe too.
#include "guarded_division.h"
#include "opaque_operands.h"
#include "scenarios.h"
#include "trap_ending.h"

#include <stdexcept>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

using kestrune_test::EndingName;
using kestrune_test::Say;

// How a call ended, and what it left behind: no trap armed that was not there before, and the
// handler in the exit chain.
void Tell(const char *what, TrapResult result, FarProcedure trap_before = nullptr) {
  Say("%s: %s, code %d, address %s; trap kept %d, handler installed %d\n", what,
      EndingName(result.Ending), result.Code, result.Address != 0 ? "set" : "nil",
      TrapAddress == trap_before, ExitProcedure == TerminationHandler);
}

void Divide(void *) {
  sink = Divide32(one32, zero32);
}

void Nothing(void *) {
  Say("inside\n");
}

int Returns(const char *) {
  Tell("empty procedure", TrapCall(Nothing, nullptr));
  Halt(3);
}

// Each way an error or a halt can end the call; the second call shows that the first put the
// handler back.
int Ends(const char *how) {
  for (int round = 1; round <= 2; ++round) {
    TrapResult result = TrapCall(
        [](void *argument) {
          const char *kind = static_cast<const char *>(argument);
          if (std::strcmp(kind, "fault") == 0) sink = Divide32(one32, zero32);
          if (std::strcmp(kind, "null") == 0) *null_target = 1;
          if (std::strcmp(kind, "run-error") == 0) RunError(42);
          if (std::strcmp(kind, "io-check") == 0) {
            Say("waiting\n");
            sink = ReadInteger(); // a letter: 106
            IoCheck();
          }
          if (std::strcmp(kind, "halt") == 0) Halt(7);
          if (std::strcmp(kind, "break") == 0) {
            Say("waiting\n");
            sink = ReadInteger(); // Ctrl-C while it waits: a halt with 255
          }
        },
        const_cast<char *>(how));
    Tell(round == 1 ? "first" : "second", result);
  }
  Halt(4);
}

// Three levels, the innermost faulting; then the outermost, after the inner calls returned.
int Nested(const char *) {
  TrapResult outer = TrapCall(
      [](void *) {
        TrapResult middle = TrapCall(
            [](void *) {
              Tell("innermost", TrapCall(Divide, nullptr), TrapAddress);
              Say("middle goes on\n");
            },
            nullptr);
        Tell("middle", middle, TrapAddress);
        sink = Divide32(one32, zero32); // the outermost procedure faults
        Say("not reached\n");
      },
      nullptr);
  Tell("outermost", outer);
  Halt(5);
}

// Recursion through protected calls, 100 levels deep, faulting at the bottom: the bottom
// level's call takes the fault, and every level above returns normally.
int levels_returned = 0;

void Descend(void *argument) {
  intptr_t depth = reinterpret_cast<intptr_t>(argument);
  if (depth == 100) {
    sink = Divide32(one32, zero32);
    return;
  }
  TrapResult result = TrapCall(Descend, reinterpret_cast<void *>(depth + 1));
  if (depth == 99) Tell("bottom call", result, TrapAddress);
  if (result.Ending == TrapReturned) ++levels_returned;
}

int Recursion(const char *) {
  Tell("top call", TrapCall(Descend, reinterpret_cast<void *>(intptr_t{1})));
  Say("levels returned normally: %d\n", levels_returned);
  Halt(6);
}

int Template(const char *) {
  int32_t quotient = 0;
  Tell("here", GuardedDivision<7>(zero32, quotient));
  Tell("inline here", InlineGuardedDivision(zero32, quotient));
  Tell("elsewhere", DivideElsewhere(zero32, quotient));
  Tell("elsewhere, no fault", DivideElsewhere(one32, quotient));
  Say("quotient %d\n", quotient);
  Halt(7);
}

int Plugin(const char *) {
  Tell("in the shared library", PluginDivide(0));
  TrapResult result = PluginDivide(3);
  Say("in the shared library, no fault: %s, %d\n", EndingName(result.Ending), result.Code);
  Halt(8);
}

int Quiet(const char *) {
  Tell("quiet", QuietTrapCall(Divide, nullptr));
  Tell("loud", TrapCall(Divide, nullptr));
  Halt(9);
}

// A C++ exception passes through a protected call unchanged, and the call takes itself off the
// chain on the way: the next fault goes to the next call, and the trap set outside is back.
int Exception(const char *) {
  try {
    TrapCall([] { throw std::runtime_error("thrown inside"); });
    Say("not reached\n");
  } catch (const std::runtime_error &error) {
    Say("caught: %s; trap kept %d\n", error.what(), TrapAddress == nullptr);
  }
  Tell("then", TrapCall(Divide, nullptr));
  sink = Divide32(one32, zero32); // no protected call runs any more: the program ends here
  Say("not reached\n");
  Halt(10);
}

// A trap the procedure arms itself takes its own fault; once it has fired, the next fault
// comes back to the protected call.
int TrapInside(const char *) {
  Tell("call", TrapCall(
                   [](void *) {
                     ArmTrap();
                     sink = Divide32(one32, zero32);
                     RecoveryPoint();
                     InstallHandler();
                     Say("resumed at the procedure's own recovery point\n");
                     sink = Divide32(one32, zero32);
                     Say("not reached\n");
                   },
                   nullptr));
  Halt(11);
}

// A trap armed outside stays set across the call, and takes a fault after it.
int TrapOutside(const char *) {
  FarProcedure armed = nullptr;
  ArmTrap();
  armed = TrapAddress;
  Tell("call", TrapCall(Divide, nullptr), armed);
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  InstallHandler();
  Say("resumed at the outer recovery point\n");
  Halt(12);
}

// Faults past 64 KiB of its own code: at an offset of 0x10000 or more in the program, so that
// the address has a segment.
__attribute__((noinline)) void DivideFarIn(void *) {
  __asm__ __volatile__("jmp 1f\n\t"
                       ".skip 0x10000, 0x90\n"
                       "1:" ::
                           : "memory");
  sink = Divide32(one32, zero32);
}

// The address a call's result holds, as the report writes one: "fault", "run-error", or "far"
// (a fault in DivideFarIn).
int Address(const char *how) {
  TrapResult result =
      std::strcmp(how, "far") == 0
          ? TrapCall(DivideFarIn, nullptr)
          : TrapCall(
                [](void *argument) {
                  if (std::strcmp(static_cast<const char *>(argument), "fault") == 0)
                    sink = Divide32(one32, zero32);
                  else
                    RunError(42);
                },
                const_cast<char *>(how));
  Say("result: code %d, address %04X:%04X\n", result.Code, result.Address >> 16,
      result.Address & 0xFFFF);
  Halt(13);
}

// --- A protected call on a stack that is abandoned -----------------------------------------

ucontext_t main_context, abandoned_context, reusing_context;
constexpr size_t kContextStack = 256 * 1024;

// The procedure swaps back to the main context, which never comes back: the call's activation
// stays on the thread's chain, on a stack nothing runs on.
void SwapAway(void *) {
  swapcontext(&abandoned_context, &main_context);
}

void CallAndSwapAway() {
  TrapCall(SwapAway, nullptr);
  Say("not reached\n");
}

// 64 frames of 1 KiB written all over, down from the top of the stack, then a fault.
__attribute__((noinline)) void OverwriteAndFault(int depth) {
  volatile unsigned char frame[1024];
  for (size_t i = 0; i < sizeof frame; ++i)
    frame[i] = 0x5A;
  if (depth == 0)
    sink = Divide32(one32, zero32);
  else
    OverwriteAndFault(depth - 1);
  sink = frame[0];
}

void ReuseTheStack() {
  Say("reusing the stack\n");
  OverwriteAndFault(64);
}

// A protected call made on a stack of the program's own, abandoned inside the call; then a
// fault "reused", on the same stack memory given to another context whose frames overwrite
// it, further down than the call was; "main", on the main stack; or "stretch", in a stretch on
// the main stack whose trap the program has cleared, so that the error goes to the innermost
// protected call, and the stretch's link leads further in, to the dead call. Either way the
// dead call is not followed: the report, and 200.
// Runs `function` in `context` on `stack`, from the main context, until it swaps back.
void RunOn(ucontext_t *context, char *stack, void (*function)()) {
  getcontext(context);
  context->uc_stack.ss_sp = stack;
  context->uc_stack.ss_size = kContextStack;
  context->uc_link = &main_context;
  makecontext(context, function, 0);
  swapcontext(&main_context, context);
}

int AbandonedStack(const char *where) {
  char *stack = static_cast<char *>(
      mmap(nullptr, kContextStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (stack == MAP_FAILED) std::abort();
  RunOn(&abandoned_context, stack, CallAndSwapAway);
  Say("swapped back out of the protected call\n");
  if (std::strcmp(where, "reused") == 0) {
    RunOn(&reusing_context, stack, ReuseTheStack);
  } else if (std::strcmp(where, "stretch") == 0) {
    ArmTrap();
    TrapAddress = nullptr;
    sink = Divide32(one32, zero32);
    RecoveryPoint();
    Say("resumed in the stretch\n");
  } else {
    sink = Divide32(one32, zero32);
  }
  Say("not ended\n");
  Halt(14);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"returns", Returns},
    {"ends", Ends},
    {"nested", Nested},
    {"recursion", Recursion},
    {"template", Template},
    {"plugin", Plugin},
    {"quiet", Quiet},
    {"exception", Exception},
    {"trap-inside", TrapInside},
    {"trap-outside", TrapOutside},
    {"address", Address},
    {"abandoned-stack", AbandonedStack},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios,
                                         "usage: protected_call_scenarios SCENARIO [ARGUMENT]\n");
}
