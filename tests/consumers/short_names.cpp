// SPDX-License-Identifier: MIT
// A C++ program whose own class has members named ArmTrap and RecoveryPoint: it opts out of
// Kestrune's short names and uses the prefixed ones, the trap sequences' and the others'. It traps
// a division by zero and resumes; built with -masm=intel as well. Expected output, on a pipe or a
// file:
//   Turbo runtime error 200 (Division by zero) at SSSS:OOOO. CR LF
//   resumed at stage 1 CR LF
// and return code 0.
#define KESTRUNE_NO_SHORT_NAMES
#include <kestrune.h>

volatile int32_t Divisor = 0; // volatile: the compiler must not see the division fail
volatile int32_t Stage = 0;

class Machine {
public:
  void ArmTrap() { armed_ = true; }
  void RecoveryPoint() { armed_ = false; }
  bool Armed() const { return armed_; }

private:
  bool armed_ = false;
};

int main(int argc, char **) {
  Machine machine;
  machine.ArmTrap();
  int32_t quotient = 0;
  KESTRUNE_ARM_TRAP();
  Stage = 1;
  quotient = KestruneDivide32(argc, Divisor); // the fault
  Stage = 2;                                  // cut off by the trap
  KESTRUNE_RECOVERY_POINT();
  KestruneInstallHandler(); // the report took the handler out of the exit chain
  machine.RecoveryPoint();
  if (machine.Armed()) KestruneHalt(1);
  (void)quotient;
  KestruneWriteString("resumed at stage ");
  KestruneWriteInteger(Stage);
  KestruneWriteLineEnd();
  KestruneIoCheck();
  KestruneHalt(0);
}
