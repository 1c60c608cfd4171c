// SPDX-License-Identifier: MIT
/* A C17 program with functions, types and variables of its own named as Kestrune's short
 * names: it opts out of them and uses the prefixed forms. It traps a division by zero in a
 * protected call and resumes. Expected output, on a pipe or a file:
 *   Turbo runtime error 200 (Division by zero) at SSSS:OOOO. CR LF
 *   resumed at stage 1 CR LF
 * and return code 3 (a name of its own that went wrong halts with 1). */
#define KESTRUNE_NO_SHORT_NAMES
#include <kestrune.h>

/* The program's own names, as another part of it might have them. */
typedef struct TrapResult {
  int Score;
} TrapResult;
typedef int (*FarProcedure)(int);
enum { TrapReturned = 7 };
static int flushed = 0;
static int ExitCode = 40;
void Flush(void);
void Flush(void) {
  flushed += 1;
}
static int Halt(int code) {
  return code + 1;
}
static int Twice(int value) {
  return 2 * value;
}
static int TrapCall(FarProcedure procedure, int value) {
  return procedure(value);
}

volatile int32_t Divisor = 0; /* volatile: the compiler must not see the division fail */
volatile int32_t Stage = 0;

static void Divide(void *argument) {
  Stage = 1;
  *(int32_t *)argument = KestruneDivide32(1, Divisor); /* the fault */
  Stage = 2;                                           /* cut off by the trap */
}

int main(void) {
  TrapResult own = {TrapCall(Twice, 2)};
  Flush();
  if (own.Score != 4 || flushed != 1 || Halt(1) != 2 || ExitCode != 40 || TrapReturned != 7)
    KestruneHalt(1);

  int32_t quotient = 0;
  KestruneTrapResult result = KestruneTrapCall(Divide, &quotient);
  if (result.Ending != KestruneTrapRunError || result.Code != 200 || KestruneExitCode != 200)
    KestruneHalt(1);
  KestruneFarProcedure trap = KestruneTrapAddress;
  (void)trap;
  KestruneWriteString("resumed at stage ");
  KestruneWriteInteger(Stage);
  KestruneWriteLineEnd();
  KestruneIoCheck();
  KestruneHalt(3);
}
