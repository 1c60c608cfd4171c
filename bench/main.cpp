// The benchmark program's main: checks that every arming sequence in the program is bound to a
// recovery point of its own, then runs the benchmarks and ends with a halt.
#include "kestrune.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

extern "C" {
extern ArmEntry __start_kestrune_arms[] __attribute__((weak, visibility("hidden")));
extern ArmEntry __stop_kestrune_arms[] __attribute__((weak, visibility("hidden")));
extern RecoveryEntry __start_kestrune_recoveries[] __attribute__((weak, visibility("hidden")));
extern RecoveryEntry __stop_kestrune_recoveries[] __attribute__((weak, visibility("hidden")));
}

namespace {

// An arming bound to nothing would let its fault end the process, and two armings bound to one
// record would resume in a foreign frame: either way the figures would mean nothing. Every
// arming here has its own recovery point, so each must be bound, to a listed recovery record,
// and to one no other arming has.
bool EveryArmingBound() {
  std::vector<const void *> records, bindings;
  for (const RecoveryEntry *rec = __start_kestrune_recoveries; rec != __stop_kestrune_recoveries;
       ++rec)
    records.push_back(rec->Entry);
  for (const ArmEntry *arm = __start_kestrune_arms; arm != __stop_kestrune_arms; ++arm) {
    if (std::find(records.begin(), records.end(), arm->Binding) == records.end()) return false;
    bindings.push_back(arm->Binding);
  }
  std::sort(bindings.begin(), bindings.end());
  return !bindings.empty() &&
         std::adjacent_find(bindings.begin(), bindings.end()) == bindings.end();
}

} // namespace

int main(int argc, char **argv) {
  if (!EveryArmingBound()) {
    std::fprintf(stderr, "kestrune_bench: an ArmTrap() is not bound to a RecoveryPoint() of its "
                         "own; refusing to run\n");
    std::fflush(nullptr);
    Halt(1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) Halt(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr); // a halt ends the process without exit()'s flush
  Halt(0);
}
