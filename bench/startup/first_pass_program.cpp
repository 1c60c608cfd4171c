// SPDX-License-Identifier: MIT
// The first pass of an arming, timed inside a fresh process: the first arming the process
// passes (cold: whatever the library sets up on first use, and the code's first touch), then
// the first pass of another arming (warm), then a later pass of that one. Prints the three
// times in nanoseconds on one line; scripts/run-first-pass-bench.sh runs it many times.
#include "kestrune.h"

#include <cstdio>
#include <ctime>

namespace {

volatile int sink = 0;

template <int kIndex> __attribute__((noinline)) void Pass() {
  ArmTrap();
  sink = sink + kIndex;
  RecoveryPoint();
  TrapAddress = nullptr;
}

long Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

} // namespace

int main() {
  const long start = Now();
  Pass<1>();
  const long cold = Now();
  Pass<2>();
  const long warm = Now();
  Pass<2>();
  const long again = Now();
  std::printf("%ld %ld %ld\n", cold - start, warm - cold, again - warm);
  std::fflush(stdout); // a halt ends the process without exit()'s flush
  Halt(0);
}
