/* SPDX-License-Identifier: MIT */
// How a protected call ended, as the scenario programs write it.
#ifndef KESTRUNE_TEST_TRAP_ENDING_H
#define KESTRUNE_TEST_TRAP_ENDING_H

#include "kestrune.h"

namespace kestrune_test {

inline const char *EndingName(TrapEnding ending) {
  switch (ending) {
  case TrapReturned:
    return "returned";
  case TrapRunError:
    return "run error";
  case TrapHalted:
    return "halted";
  }
  return "?";
}

} // namespace kestrune_test

#endif
