/* SPDX-License-Identifier: MIT */
/* Armings from which two recovery points can be reached: a jump out of the stretch leads past
 * its own recovery point into a later stretch. A fault in the stretch must resume at the
 * stretch's own recovery point, the next one in the source, so that the code between the two
 * runs. C, where a jump into a block is allowed. Each function tells what it sees with direct
 * writes to descriptor 1, which the report line also uses. */
#include "kestrune.h"

#include "tell.h"

static volatile int32_t zero = 0;
static volatile int32_t one = 1;
static volatile int32_t sink;
static volatile int opaque_true = 1;

/* A goto out of the first stretch into the second. Clang 19 refuses a jump past the second
 * arming into its stretch (the activation has a cleanup, whose initialisation it would skip),
 * so there the goto lands just before that arming. */
#if defined(__clang__) && __clang_major__ >= 19
#define KESTRUNE_TEST_BEFORE_SECOND_ARMING                                                         \
  second_stretch:
#define KESTRUNE_TEST_AFTER_SECOND_ARMING
#else
#define KESTRUNE_TEST_BEFORE_SECOND_ARMING
#define KESTRUNE_TEST_AFTER_SECOND_ARMING                                                          \
  second_stretch:
#endif
int TwoRecoveryPointsGoto(void) {
  volatile int stage = 0;
  ArmTrap();
  if (!opaque_true) goto second_stretch;
  stage = 1;
  sink = Divide32(one, zero);
  stage = 2;
  RecoveryPoint();
  InstallHandler();
  Tell("after the first recovery point: stage %d\n", stage);
  stage = 3;
  KESTRUNE_TEST_BEFORE_SECOND_ARMING
  ArmTrap();
  KESTRUNE_TEST_AFTER_SECOND_ARMING
  stage = stage * 10;
  sink = Divide32(one, zero);
  stage = -1;
  RecoveryPoint();
  InstallHandler();
  Tell("after the second recovery point: stage %d\n", stage);
  return 4;
}

/* A break out of a stretch in a loop, into the stretch around the loop. */
int TwoRecoveryPointsBreak(void) {
  volatile int stage = 0;
  ArmTrap();
  for (int round = 1; round <= 2; ++round) {
    ArmTrap();
    if (!opaque_true) break;
    stage = round * 10;
    sink = Divide32(one, zero);
    stage = -1;
    RecoveryPoint();
    InstallHandler();
    Tell("round %d resumed: stage %d\n", round, stage);
  }
  Tell("after the loop\n");
  RecoveryPoint();
  Tell("after the outer recovery point: TrapAddress nil %d\n", TrapAddress == NULL);
  return 5;
}
