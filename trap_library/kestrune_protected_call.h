/* SPDX-License-Identifier: MIT */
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
 * form (kestrune.hpp) unwinds them. A C++ exception thrown inside passes through unchanged. A
 * protected call serves the thread that makes it; an error on another thread ends the program with
 * its report. */
#ifndef KESTRUNE_PROTECTED_CALL_H
#define KESTRUNE_PROTECTED_CALL_H

#include "kestrune_runtime.h"
#ifndef KESTRUNE_LANGUAGE_UNSUPPORTED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KESTRUNE_NAME(TrapEnding) {
  KESTRUNE_NAME(TrapReturned) = 0, /* the procedure returned */
  KESTRUNE_NAME(TrapRunError) = 1, /* a runtime error ended it */
  KESTRUNE_NAME(TrapHalted) = 2    /* a halt ended it */
} KESTRUNE_NAME(TrapEnding);

typedef struct KESTRUNE_NAME(TrapResult) {
  KESTRUNE_NAME(TrapEnding) Ending; /* 4 bytes, as Code after it */
  int32_t Code;                     /* ExitCode of the error or halt; 0 when it returned */
  uint32_t Address;                 /* the error's address, as ErrorAddress held it; 0 otherwise */
} KESTRUNE_NAME(TrapResult);

KESTRUNE_NAME(TrapResult)
KESTRUNE_NAME(TrapCall)(void (*procedure)(void *), void *argument) KESTRUNE_LINK_NAME(TrapCall);
KESTRUNE_NAME(TrapResult)
KESTRUNE_NAME(QuietTrapCall)
(void (*procedure)(void *), void *argument) KESTRUNE_LINK_NAME(QuietTrapCall);

/* The prefixed forms (kestrune_runtime.h). */
#ifndef KESTRUNE_NO_SHORT_NAMES
#define KestruneTrapEnding    TrapEnding
#define KestruneTrapReturned  TrapReturned
#define KestruneTrapRunError  TrapRunError
#define KestruneTrapHalted    TrapHalted
#define KestruneTrapResult    TrapResult
#define KestruneTrapCall      TrapCall
#define KestruneQuietTrapCall QuietTrapCall
#endif

#ifdef __cplusplus
}
#endif

#endif /* the language standard */

#endif
