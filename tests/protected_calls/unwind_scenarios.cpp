// SPDX-License-Identifier: MIT
// kestrune.hpp's protected calls end a call cut short by unwinding the frames in between: the
// scenarios, chosen by argv[1], run a chain of three callers that hold counted objects, a
// std::lock_guard, a std::string and a std::vector, each round ending another way, and write
// after each call how it ended and what it left: the objects still alive, the allocations not
// given back (this program counts every operator new and delete), and whether the mutex is free.
#include "kestrune.hpp"
#include "trap_ending.h"

#include "opaque_operands.h"
#include "scenarios.h"
#include "stack_overflow.h"
#include "unwind_leaves.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Every allocation, counted: one not given back after a call is a leak of the frames it cut.
namespace {
std::atomic<long> allocations{0};
}

// Not inlined: the compiler would pair the free below with the operator new it came from.
__attribute__((noinline)) void *operator new(std::size_t size) {
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  allocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}
__attribute__((noinline)) void operator delete(void *block) noexcept {
  if (block == nullptr) return;
  allocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void *block, std::size_t) noexcept {
  operator delete(block);
}

// LeakSanitizer's check, where the program is built with it.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace kestrune_test {
volatile int live_objects = 0;
}

namespace {

using namespace kestrune_test;

std::mutex chain_lock;
bool noisy = false; // the levels tell when their objects are destroyed

// An object of each level that says when it is destroyed, in a noisy scenario.
struct Noisy {
  const char *level;
  ~Noisy() {
    if (noisy) Say("%s destroyed\n", level);
  }
};

enum class Leaf {
  Divide,           // a division by zero: runtime error 200, a fault
  Null,             // a write to the unmapped first page: 216, a fault
  RunError,         // RunError(201)
  Halt,             // Halt(7)
  Check,            // a failed check of Kestrune::checks: 200
  ObjectFault,      // 216 in a frame holding an object, built with -fnon-call-exceptions
  ObjectFaultPlain, // the same built without
  Overflow,         // recursion until the stack runs out: 202
};

// How the middle level reaches the inner one.
enum class Middle {
  Direct,
  CatchRethrow, // inside try { } catch (...) { throw; }
  CatchSwallow, // inside try { } catch (...) { } : the unwinding ends there
  ThroughC,     // through a C frame with unwind data
  ThroughBareC, // through a C frame without
  Noexcept,     // through a noexcept function
  NestedCall,   // through a protected call of its own, which takes the error
};

struct Chain {
  Leaf leaf;
  Middle middle = Middle::Direct;
  bool lock = true; // the outer level holds the mutex
};

__attribute__((noinline)) void End(Leaf leaf) {
  switch (leaf) {
  case Leaf::Divide:
    sink = Divide32(1, zero32);
    break;
  case Leaf::Null:
    *null_target = 1;
    break;
  case Leaf::RunError:
    RunError(201);
  case Leaf::Halt:
    Halt(7);
  case Leaf::Check:
    sink = FailCheck();
    break;
  case Leaf::ObjectFault:
    FaultHoldingObject();
    break;
  case Leaf::ObjectFaultPlain:
    FaultHoldingObjectPlain();
    break;
  case Leaf::Overflow:
    sink = Recurse(0);
    break;
  }
}

__attribute__((noinline)) void Inner(const Chain &chain) {
  Counted counted;
  Noisy said{"inner"};
  std::vector<int> numbers(64, 7);
  End(chain.leaf);
  sink = numbers[3];
}

void InnerThunk(void *chain) {
  Inner(*static_cast<const Chain *>(chain));
}

__attribute__((noinline)) void Hop(const Chain &chain) noexcept {
  Inner(chain);
}

__attribute__((noinline)) void MiddleLevel(const Chain &chain) {
  Counted counted;
  Noisy said{"middle"};
  std::string text(100, 'm'); // on the heap
  switch (chain.middle) {
  case Middle::Direct:
    Inner(chain);
    break;
  case Middle::CatchRethrow:
    try {
      Inner(chain);
    } catch (...) {
      Say("caught, rethrown\n");
      throw;
    }
    break;
  case Middle::CatchSwallow:
    try {
      Inner(chain);
    } catch (...) {
      Say("caught, not rethrown\n");
    }
    break;
  case Middle::ThroughC:
    CallThroughC(InnerThunk, const_cast<Chain *>(&chain));
    break;
  case Middle::ThroughBareC:
    CallThroughBareC(InnerThunk, const_cast<Chain *>(&chain));
    break;
  case Middle::Noexcept:
    Hop(chain);
    break;
  case Middle::NestedCall: {
    const TrapResult inner = QuietTrapCall([&] { Inner(chain); });
    Say("nested call: code %d, live %d\n", static_cast<int>(inner.Code), live_objects);
    break;
  }
  }
  sink = text[1];
}

__attribute__((noinline)) void Outer(const Chain &chain) {
  Counted counted;
  Noisy said{"outer"};
  std::optional<std::lock_guard<std::mutex>> guard;
  if (chain.lock) guard.emplace(chain_lock);
  MiddleLevel(chain);
}

bool MutexFree() {
  if (!chain_lock.try_lock()) return false;
  chain_lock.unlock();
  return true;
}

// What a call left: one line.
void Tell(const char *what, const TrapResult &result, long allocations_before) {
  Say("%s: %s, code %d; live %d, allocations kept %ld, mutex %s\n", what, EndingName(result.Ending),
      static_cast<int>(result.Code), live_objects, allocations.load() - allocations_before,
      MutexFree() ? "free" : "held");
}

// LeakSanitizer's own count, where the scenario has kept nothing by its count since its first
// round: a call that was cut rather than unwound keeps its objects on purpose, and says so in
// its line.
long first_round_allocations = -1;

void LeakCheck(long since) {
  if (first_round_allocations >= 0) since = first_round_allocations;
  if (allocations.load() != since) return;
  if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0)
    Say("leaks found\n");
}

// Three quiet calls of the chain; the objects left by each round add up.
int Rounds(const Chain &chain, int rounds = 3) {
  const long start = allocations.load();
  if (first_round_allocations < 0) first_round_allocations = start;
  for (int round = 1; round <= rounds; ++round) {
    const long before = allocations.load();
    const TrapResult result = QuietTrapCall([&] { Outer(chain); });
    char what[32];
    std::snprintf(what, sizeof what, "round %d", round);
    Tell(what, result, before);
  }
  LeakCheck(start);
  return 0;
}

Leaf LeafNamed(const char *name) {
  const struct {
    const char *name;
    Leaf leaf;
  } leaves[] = {{"divide", Leaf::Divide},
                {"null", Leaf::Null},
                {"run-error", Leaf::RunError},
                {"halt", Leaf::Halt},
                {"check", Leaf::Check},
                {"object-fault", Leaf::ObjectFault},
                {"object-fault-plain", Leaf::ObjectFaultPlain}};
  for (const auto &entry : leaves)
    if (std::strcmp(entry.name, name) == 0) return entry.leaf;
  Say("no leaf %s\n", name);
  Halt(2);
}

int ChainRounds(const char *leaf) {
  if (std::strcmp(leaf, "check") == 0 && !ChecksBuiltIn()) {
    Say("no checks\n");
    return 0;
  }
  return Rounds({LeafNamed(leaf)});
}

// The report comes first, then the destructors, innermost first, then the call returns.
int Reported(const char *) {
  noisy = true;
  const long before = allocations.load();
  const TrapResult result = TrapCall([] { Outer({Leaf::RunError}); });
  Tell("reported", result, before);
  return 0;
}

int CatchRethrow(const char *) {
  return Rounds({Leaf::Divide, Middle::CatchRethrow});
}

// The unwinding ends in the handler that does not rethrow: the call resumes from there, and the
// frames above it are cut.
int CatchSwallow(const char *) {
  return Rounds({Leaf::RunError, Middle::CatchSwallow, false}, 1);
}

int Nested(const char *) {
  return Rounds({Leaf::Divide, Middle::NestedCall});
}

int ThroughC(const char *) {
  return Rounds({Leaf::Divide, Middle::ThroughC});
}

// A frame without unwind data: the call is resumed as the C form resumes, cutting every frame.
int ThroughBareC(const char *) {
  return Rounds({Leaf::Divide, Middle::ThroughBareC, false}, 1);
}

int Noexcept(const char *) {
  return Rounds({Leaf::RunError, Middle::Noexcept, false}, 1);
}

int PlainObjectFault(const char *) {
  return Rounds({Leaf::ObjectFaultPlain, Middle::Direct, false}, 1);
}

// A stack overflow is resumed plainly: no stack is left to run cleanups on.
int Overflow(const char *) {
  Rounds({Leaf::Overflow, Middle::Direct, false}, 1);
  // The program goes on, and the next error unwinds as ever.
  return Rounds({Leaf::Divide}, 1);
}

// Threads that fault at once, all through the one mutex.
int Threads(const char *) {
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> trapped{0};
  const long before = allocations.load();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&trapped] {
        for (int round = 0; round < kRounds; ++round) {
          const TrapResult result = QuietTrapCall([] { Outer({Leaf::Divide}); });
          if (result.Code == 200) trapped.fetch_add(1);
        }
      });
    for (std::thread &thread : threads)
      thread.join();
  }
  Say("threads: trapped %d of %d; allocations kept %ld, mutex %s\n", trapped.load(),
      kThreads * kRounds, allocations.load() - before, MutexFree() ? "free" : "held");
  LeakCheck(before);
  return 0;
}

const Scenario kScenarios[] = {
    {"chain", ChainRounds},
    {"reported", Reported},
    {"catch-rethrow", CatchRethrow},
    {"catch-swallow", CatchSwallow},
    {"nested", Nested},
    {"through-c", ThroughC},
    {"through-bare-c", ThroughBareC},
    {"noexcept", Noexcept},
    {"plain-object-fault", PlainObjectFault},
    {"overflow", Overflow},
    {"threads", Threads},
};

} // namespace

int main(int argc, char **argv) {
  const int code = RunNamedScenario(argc, argv, kScenarios, "unwind_scenarios SCENARIO [LEAF]\n");
  Halt(static_cast<int16_t>(code));
}
