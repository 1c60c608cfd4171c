// A plugin without a copy of Kestrune of its own: it arms a trap, passes its recovery point
// and returns, so TrapAddress still names its record when the program closes it.
#include "kestrune.h"

volatile int32_t unload_sink;

extern "C" void PluginArmAndReturn() {
  ArmTrap();
  unload_sink = 1;
  RecoveryPoint();
}
