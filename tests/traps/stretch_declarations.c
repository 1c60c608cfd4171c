/* SPDX-License-Identifier: MIT */
/* Declarations of every kind that C has, in a stretch: with initialisers, a struct, a typedef,
 * an enumeration, a static local and a for loop's own. The fault after them resumes at the
 * recovery point, where they end: their names, the struct's tag too, are declared again after
 * it. Then two pairs with declarations between them. Each line is written straight to
 * descriptor 1, which the report line also uses. */
#include "kestrune.h"

#include "tell.h"

static volatile int32_t zero = 0;
static volatile int32_t sink;

int DeclarationsInC(void) {
  volatile int stage = 0;
  ArmTrap();
  int count = 3;
  const char *word = "stretch";
  struct Pair {
    int low, high;
  } pair = {count, count * 2};
  typedef int number;
  number sum = 0;
  enum { kLimit = 4 } limit = kLimit;
  static int visits;
  ++visits;
  for (int i = 0; i < count; ++i)
    sum += pair.low + i;
  Tell("in the %s: sum %d, high %d, limit %d, visits %d\n", word, sum, pair.high, (int)limit,
       visits);
  stage = 1;
  sink = Divide32(1, zero);
  stage = 2;
  RecoveryPoint();
  InstallHandler();
  int count = stage;
  const char *word = "resumed";
  Tell("%s: stage %d\n", word, count);

  ArmTrap();
  sink = Divide32(1, zero);
  RecoveryPoint();
  InstallHandler();
  volatile int between = count * 10;
  struct Pair {
    int low, high;
  } again = {between, between + 1};
  ArmTrap();
  int inner = again.high;
  between = between + inner;
  sink = Divide32(1, zero);
  RecoveryPoint();
  InstallHandler();
  Tell("after the pairs with declarations between: %d\n", between);
  Halt(18);
}
