/* SPDX-License-Identifier: MIT */
// Pieces shared by the benchmarks: the code that faults at a chosen call depth, standard
// output sent to /dev/null while reports are written, and the process's resident memory
// and open descriptors.
#ifndef KESTRUNE_BENCH_SUPPORT_H
#define KESTRUNE_BENCH_SUPPORT_H

#include "kestrune.h"

#include <csignal>
#include <cstdint>

namespace kestrune_bench {

// Always 0; volatile, so every division by it is a real idiv that faults.
extern volatile int32_t zero_divisor;

// Calls itself down to `depth` frames (1 is the caller's own call), then divides by zero
// with Divide32: the fault is a runtime error 200 where a trap is armed.
int32_t DivideAtDepth(int depth);

// The same descent, ending in a checked division that throws DivisionByZero.
struct DivisionByZero {};
int32_t ThrowAtDepth(int depth);

// Descriptor 1 goes to /dev/null for the object's lifetime, so the report's writes cost
// what they cost without filling the terminal.
class QuietStdout {
public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

private:
  int saved_ = -1;
};

// A SIGFPE handler of the benchmark's own, with `flags`, for the object's lifetime; the
// disposition it found (the runtime's) goes back after.
class OwnFpeHandler {
public:
  explicit OwnFpeHandler(void (*handler)(int, siginfo_t *, void *), int flags = SA_SIGINFO);
  ~OwnFpeHandler();
  OwnFpeHandler(const OwnFpeHandler &) = delete;
  OwnFpeHandler &operator=(const OwnFpeHandler &) = delete;

private:
  struct sigaction saved_ = {};
};

// For the object's lifetime, the report of each error is dropped: Next(), before each error,
// puts an exit procedure ahead of the handler that clears ErrorAddress, so the handler writes
// no report and goes straight to the dispatch. A direct reading of the error's path without
// the report line.
class DroppedReports {
public:
  DroppedReports();
  ~DroppedReports();
  DroppedReports(const DroppedReports &) = delete;
  DroppedReports &operator=(const DroppedReports &) = delete;
  void Next() { ExitProcedure = DropReport; }

private:
  static void DropReport();
};

// VmRSS from /proc/self/status in KiB, or -1.
long ResidentKib();
// Entries of /proc/self/fd, less the one the count itself opens.
long OpenDescriptors();

} // namespace kestrune_bench

#endif
