// SPDX-License-Identifier: MIT
// Faults resumed per second with 1, 2, 4 and 8 threads, each thread dividing by zero and
// going on, without pause: Kestrune's quiet protected call and its trap stretch, against the
// floor of every signal-based scheme run with the same number of threads: a SIGFPE handler
// (SA_SIGINFO | SA_NODEFER | SA_ONSTACK, on an alternate stack of the thread's own) that
// _longjmps to a _setjmp buffer of the thread's own.
//
// Throughput is the items_per_second of each run: every thread's faults over the run's wall
// time. Google Benchmark runs thread 0 on the main thread and makes the others anew for each
// run; the first iteration of a new thread pays for whatever it sets up at its first fault.
#include "bench_support.h"

#include "kestrune.h"

#include <benchmark/benchmark.h>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using kestrune_bench::DivideAtDepth;

// Thread 0 sets up what the process shares before the loop and takes it down after it: the
// loop's start and end are barriers of all the run's threads.
bool SetsUpTheProcess(const benchmark::State &state) {
  return state.thread_index() == 0;
}

void Count(benchmark::State &state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- the floor --------------------------------------------------------------------------

thread_local jmp_buf floor_context;

void JumpOut(int, siginfo_t *, void *) {
  _longjmp(floor_context, 1);
}

// The floor's SIGFPE handler for the process, in place of the runtime's while it lives.
struct FloorHandler : kestrune_bench::OwnFpeHandler {
  FloorHandler() : OwnFpeHandler(JumpOut, SA_SIGINFO | SA_NODEFER | SA_ONSTACK) {}
};

// An alternate signal stack of this thread's own while the object lives; the one it had
// (the runtime's, on the main thread) goes back after.
class OwnSignalStack {
public:
  OwnSignalStack() : memory_(new char[kSize]) {
    stack_t own = {};
    own.ss_sp = memory_.get();
    own.ss_size = kSize;
    if (sigaltstack(&own, &saved_) != 0) std::abort();
  }
  ~OwnSignalStack() { sigaltstack(&saved_, nullptr); }
  OwnSignalStack(const OwnSignalStack &) = delete;
  OwnSignalStack &operator=(const OwnSignalStack &) = delete;

private:
  static constexpr size_t kSize = 64 * 1024;
  std::unique_ptr<char[]> memory_;
  stack_t saved_ = {};
};

void FaultsFloor(benchmark::State &state) {
  std::optional<FloorHandler> handler;
  if (SetsUpTheProcess(state)) handler.emplace();
  OwnSignalStack stack;
  for (auto _ : state) {
    if (_setjmp(floor_context) == 0) DivideAtDepth(1);
  }
  Count(state);
}

// ---- Kestrune ---------------------------------------------------------------------------

void Divide(void *) {
  DivideAtDepth(1);
}

void FaultsQuietTrapCall(benchmark::State &state) {
  for (auto _ : state) {
    TrapResult result = QuietTrapCall(Divide, nullptr);
    benchmark::DoNotOptimize(result);
  }
  Count(state);
}

// The stretch writes its report line (to /dev/null) at each fault; the handler goes back into
// the exit chain after each.
void FaultsStretch(benchmark::State &state) {
  std::optional<kestrune_bench::QuietStdout> quiet;
  if (SetsUpTheProcess(state)) quiet.emplace();
  for (auto _ : state) {
    ArmTrap();
    DivideAtDepth(1);
    RecoveryPoint();
    if (ExitProcedure != TerminationHandler) InstallHandler();
  }
  Count(state);
}

void ThreadCounts(benchmark::internal::Benchmark *benchmark) {
  benchmark->UseRealTime()->Threads(1)->Threads(2)->Threads(4)->Threads(8);
}

BENCHMARK(FaultsFloor)->Name("FaultsPerSecond/Floor")->Apply(ThreadCounts);
BENCHMARK(FaultsQuietTrapCall)->Name("FaultsPerSecond/QuietTrapCall")->Apply(ThreadCounts);
BENCHMARK(FaultsStretch)->Name("FaultsPerSecond/Stretch")->Apply(ThreadCounts);

} // namespace
