// SPDX-License-Identifier: MIT
// A plugin without a copy of Kestrune of its own: it arms a trap, passes its recovery point
// and returns, which puts back the TrapAddress the arming found: nothing of the plugin is left
// in it when the program closes it.
#include "kestrune.h"

volatile int32_t unload_sink;

extern "C" void PluginArmAndReturn() {
  ArmTrap();
  unload_sink = 1;
  RecoveryPoint();
}
