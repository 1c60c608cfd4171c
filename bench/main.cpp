// SPDX-License-Identifier: MIT
// The benchmark program's main: checks that every trap record in the program is an arming's
// with its recovery point, then runs the benchmarks and ends with a halt.
#include "kestrune.h"
#include "record_scan.h"

#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

// An arming without its recovery point would let its fault end the process, and the figures
// would mean nothing: every record here must be an arming's with its recovery point.
bool EveryArmingBound() {
  int records = 0;
  const kestrune_test::ExecutableCode code = kestrune_test::FindExecutableCode();
  for (const unsigned char *at = code.low; at + sizeof(TrapRecord) <= code.high; ++at) {
    const uint32_t kind = kestrune_test::RecordKind(at);
    if (kind == 0) continue;
    if (kind != KESTRUNE_RECOVERY_KIND) return false;
    ++records;
  }
  return records > 0;
}

} // namespace

int main(int argc, char **argv) {
  if (!EveryArmingBound()) {
    std::fprintf(stderr, "kestrune_bench: an ArmTrap() without its RecoveryPoint(); refusing to "
                         "run\n");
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
