/* Protected calls: a trap around one function call.
 *
 *   TrapResult result = TrapCall(procedure, argument);
 *
 * arms a trap of its own, calls procedure(argument) and returns how the call ended: it
 * returned (TrapReturned), or a runtime error (TrapRunError: a fault, RunError, a failed
 * IoCheck) or a halt (TrapHalted: Halt, Ctrl-C's halt) cut it short, with the code and, for an
 * error, its address. A trapped error is reported as always; QuietTrapCall writes no report
 * line for its own trapped errors.
 *
 * Protected calls nest: each keeps the TrapAddress it found and puts it back when it returns,
 * either way, so calls inside calls, and recursion through them, each resume their own level.
 * A trap the procedure arms itself takes precedence while it is set; once it is gone, errors
 * come back to the innermost protected call. The handler is installed again after a trapped
 * error or halt, and no trap is left armed.
 *
 * Objects created inside a call that is cut short are not destroyed, as with longjmp; the C++
 * form (kestrune.hpp) unwinds them. A C++ exception thrown inside passes through unchanged. A protected call serves the thread that
 * makes it; an error on another thread ends the program with its report. */
#ifndef KESTRUNE_PROTECTED_CALL_H
#define KESTRUNE_PROTECTED_CALL_H

#include "kestrune_runtime.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum TrapEnding {
  TrapReturned = 0, /* the procedure returned */
  TrapRunError = 1, /* a runtime error ended it */
  TrapHalted = 2    /* a halt ended it */
} TrapEnding;

typedef struct TrapResult {
  TrapEnding Ending; /* 4 bytes, as Code after it */
  int32_t Code;      /* ExitCode of the error or halt; 0 when it returned */
  uint32_t Address;  /* the error's address, as ErrorAddress held it; 0 otherwise */
} TrapResult;

TrapResult TrapCall(void (*procedure)(void *), void *argument) KESTRUNE_LINK_NAME(TrapCall);
TrapResult QuietTrapCall(void (*procedure)(void *), void *argument)
    KESTRUNE_LINK_NAME(QuietTrapCall);

#ifdef __cplusplus
}
#endif

#endif
