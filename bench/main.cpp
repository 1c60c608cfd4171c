// The benchmark program's main: checks that every arming sequence in the program is bound to a
// recovery point of its own, then runs the benchmarks and ends with a halt.
#include "kestrune.h"
#include "record_scan.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

// The library's binding of an arming, which its first pass calls.
extern "C" void KestruneBindArmingV2(const unsigned char *arm);

namespace {

// An arming bound to nothing would let its fault end the process, and two armings bound to one
// record would resume in a foreign frame: either way the figures would mean nothing. Every
// arming here has its own recovery point, so each must be bound, to a recovery record, and to
// one no other arming has.
bool EveryArmingBound() {
  std::vector<const void *> bindings;
  const kestrune_test::ExecutableCode code = kestrune_test::FindExecutableCode();
  for (const unsigned char *at = code.low; at + sizeof(TrapRecord) <= code.high; ++at) {
    if (kestrune_test::RecordKind(at) != KESTRUNE_ARM_KIND) continue;
    KestruneBindArmingV2(at);
    auto *state =
        static_cast<const ArmState *>(TrapRecordState(reinterpret_cast<const TrapRecord *>(at)));
    if (state->Recovery == nullptr ||
        kestrune_test::RecordKind(reinterpret_cast<const unsigned char *>(state->Recovery)) !=
            KESTRUNE_RECOVERY_KIND)
      return false;
    bindings.push_back(state->Recovery);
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
