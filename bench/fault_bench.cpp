// SPDX-License-Identifier: MIT
// From a division by zero to the code after the recovery point, against the ways a program
// would get there otherwise: stepping over the faulting instruction in a SIGFPE handler (the
// kernel's round trip alone, the floor of every signal-based scheme), siglongjmp out of a
// SIGFPE handler, and a C++ exception from a checked division. Also the parts of Kestrune's
// figure: the report line's writes and a trap procedure's dispatch, and the fault repeated a
// million times in one process.
#include "bench_support.h"

#include "kestrune.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <ucontext.h>
#include <unistd.h>

namespace {

using kestrune_bench::DivideAtDepth;
using kestrune_bench::OwnFpeHandler;
using kestrune_bench::QuietStdout;

// ---- Kestrune ---------------------------------------------------------------------------

void FaultKestrune(benchmark::State &state) {
  QuietStdout quiet;
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ArmTrap();
    DivideAtDepth(depth);
    RecoveryPoint();
    InstallHandler();
  }
}
BENCHMARK(FaultKestrune)
    ->Name("FaultToResume/Kestrune")
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);

// The same fault with the report dropped: the fault path without the report line, to set
// beside the difference of the two medians.
void FaultKestruneWithoutReport(benchmark::State &state) {
  const int depth = static_cast<int>(state.range(0));
  kestrune_bench::DroppedReports dropped;
  for (auto _ : state) {
    dropped.Next();
    ArmTrap();
    DivideAtDepth(depth);
    RecoveryPoint();
  }
}
BENCHMARK(FaultKestruneWithoutReport)
    ->Name("FaultToResume/KestruneWithoutReport")
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);

// ---- the bare kernel round trip ---------------------------------------------------------

// Length of the register-operand idiv that Divide32 lays down: optional operand-size and REX
// prefixes, F7 (or F6), ModRM.
long DivideLength(const unsigned char *code) {
  long length = 0;
  if (code[length] == 0x66) ++length;
  if ((code[length] & 0xF0) == 0x40) ++length;
  if ((code[length] != 0xF7 && code[length] != 0xF6) || (code[length + 1] >> 6) != 3) std::abort();
  return length + 2;
}

void StepOverDivide(int, siginfo_t *, void *context) {
  greg_t *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  registers[REG_RIP] += DivideLength(reinterpret_cast<const unsigned char *>(registers[REG_RIP]));
}

void FaultKernelRoundTrip(benchmark::State &state) {
  OwnFpeHandler own(StepOverDivide);
  for (auto _ : state)
    benchmark::DoNotOptimize(Divide32(1, kestrune_bench::zero_divisor));
}
BENCHMARK(FaultKernelRoundTrip)->Name("FaultToResume/KernelRoundTrip");

// ---- the delivery floor -----------------------------------------------------------------

// The least any user-space recovery from a fault can cost: the signal's delivery and a jump
// out of the handler, which SA_NODEFER lets leave without restoring a signal mask (no
// system call on the way out), to a buffer that saved no mask either.
jmp_buf floor_context;

void JumpToFloor(int, siginfo_t *, void *) {
  _longjmp(floor_context, 1);
}

void FaultDeliveryFloor(benchmark::State &state) {
  OwnFpeHandler own(JumpToFloor, SA_SIGINFO | SA_NODEFER);
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (_setjmp(floor_context) == 0) DivideAtDepth(depth);
  }
}
BENCHMARK(FaultDeliveryFloor)
    ->Name("FaultToResume/DeliveryFloor")
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);

// ---- siglongjmp out of the handler ------------------------------------------------------

sigjmp_buf fault_context;

void JumpOut(int, siginfo_t *, void *) {
  siglongjmp(fault_context, 1);
}

void FaultSiglongjmp(benchmark::State &state) {
  OwnFpeHandler own(JumpOut);
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (sigsetjmp(fault_context, 1) == 0) DivideAtDepth(depth);
  }
}
BENCHMARK(FaultSiglongjmp)
    ->Name("FaultToResume/siglongjmp")
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);

// ---- a C++ exception --------------------------------------------------------------------

void FaultCxxThrow(benchmark::State &state) {
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      kestrune_bench::ThrowAtDepth(depth);
    } catch (const kestrune_bench::DivisionByZero &) {
      benchmark::ClobberMemory();
    }
  }
}
BENCHMARK(FaultCxxThrow)
    ->Name("FaultToResume/CxxThrow")
    ->ArgName("depth")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100);

// ---- the report line alone --------------------------------------------------------------

// The report of a division by zero, written by the handler itself. The handler takes itself
// out of the exit chain after a report, so it goes back in after each one.
void ReportThroughHandler(benchmark::State &state) {
  QuietStdout quiet;
  for (auto _ : state) {
    ExitCode = 200;
    ErrorAddress = 0x000011D8;
    TerminationHandler();
    InstallHandler();
  }
  ExitCode = 0;
}
BENCHMARK(ReportThroughHandler)->Name("ReportLine/TerminationHandler");

// The same 58 bytes as 58 one-byte write(2) calls, the system calls alone.
void ReportWrites(benchmark::State &state) {
  QuietStdout quiet;
  static const char kLine[] = "Turbo runtime error 200 (Division by zero) at 0000:11D8.\r\n";
  for (auto _ : state) {
    for (const char *c = kLine; *c != '\0'; ++c) {
      ssize_t written = write(1, c, 1);
      benchmark::DoNotOptimize(written);
    }
  }
}
BENCHMARK(ReportWrites)->Name("ReportLine/58Writes");

// ---- trap procedures --------------------------------------------------------------------

volatile bool always = true;
FarProcedure armed_record = nullptr;

// A trap procedure that watches the termination and hands over to the recovery record.
void HandOver() {
  TrapAddress = armed_record;
}

// A halt caught by a recovery point, with a trap procedure dispatched in front of it. A
// normal halt leaves the slot empty, so the handler goes back in after each pass.
void TrapProcedureAtHalt(benchmark::State &state) {
  for (auto _ : state) {
    ArmTrap();
    armed_record = TrapAddress;
    TrapAddress = HandOver;
    if (always) Halt(0);
    RecoveryPoint();
    InstallHandler();
  }
}
BENCHMARK(TrapProcedureAtHalt)->Name("TrapProcedure/HaltThroughProcedure");

void ClearTrap() {
  TrapAddress = nullptr;
}

// The handler's dispatch alone, called directly: no report, one procedure that ends it.
void TrapProcedureDirect(benchmark::State &state) {
  for (auto _ : state) {
    TrapAddress = ClearTrap;
    TerminationHandler();
  }
}
BENCHMARK(TrapProcedureDirect)->Name("TrapProcedure/HandlerDirect");

// ---- scale ------------------------------------------------------------------------------

__attribute__((noinline)) void TrapOneFault() {
  ArmTrap();
  DivideAtDepth(1);
  RecoveryPoint();
  InstallHandler();
}

// Faults repeated in one process: resident memory and open descriptors after a warm-up and
// at the end must be the same, and the time per fault must not grow with the count.
void FaultScale(benchmark::State &state) {
  QuietStdout quiet;
  for (int i = 0; i < 1000; ++i)
    TrapOneFault();
  // Descriptors first: the directory listing takes heap memory, which the RSS figure that
  // follows then already holds.
  const long fds_before = kestrune_bench::OpenDescriptors();
  const long rss_before = kestrune_bench::ResidentKib();
  // The first and the last hundredth of the run, timed apart: a cost that grew with the
  // number of faults would show as a difference within one run, whatever the machine's load
  // does between runs.
  using Clock = std::chrono::steady_clock;
  const int64_t count = static_cast<int64_t>(state.max_iterations);
  const int64_t window = count / 100 > 0 ? count / 100 : 1;
  Clock::time_point first_begin, first_end, last_begin;
  int64_t done = 0;
  for (auto _ : state) {
    if (done == 0) first_begin = Clock::now();
    if (done == window) first_end = Clock::now();
    if (done == count - window) last_begin = Clock::now();
    TrapOneFault();
    ++done;
  }
  const Clock::time_point last_end = Clock::now();
  const long rss_after = kestrune_bench::ResidentKib();
  const long fds_after = kestrune_bench::OpenDescriptors();
  state.counters["rss_before_kib"] = static_cast<double>(rss_before);
  state.counters["rss_after_kib"] = static_cast<double>(rss_after);
  state.counters["rss_growth_kib"] = static_cast<double>(rss_after - rss_before);
  state.counters["fds_before"] = static_cast<double>(fds_before);
  state.counters["fds_after"] = static_cast<double>(fds_after);
  state.counters["fds_growth"] = static_cast<double>(fds_after - fds_before);
  const auto per_fault = [window](Clock::duration span) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()) /
           static_cast<double>(window);
  };
  state.counters["first_hundredth_ns"] = per_fault(first_end - first_begin);
  state.counters["last_hundredth_ns"] = per_fault(last_end - last_begin);
}
// A million faults take half a minute or more: three repetitions give their median.
BENCHMARK(FaultScale)->Name("FaultScale/faults:10000")->Iterations(10000)->Repetitions(3);
BENCHMARK(FaultScale)->Name("FaultScale/faults:1000000")->Iterations(1000000)->Repetitions(3);

} // namespace
