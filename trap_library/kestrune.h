/* SPDX-License-Identifier: MIT */
/* Kestrune: readable reports of runtime errors, traps that let a program carry on after
 * one, and trap procedures that see the exit code at termination.
 *
 * The library puts TerminationHandler into the runtime's exit-procedure slot before main
 * runs. When the program ends by a runtime error, the handler writes one line
 *
 *   Turbo runtime error 200 (Division by zero) at 0000:11D8.
 *
 * and takes itself out of the exit chain. Then, at every termination, it dispatches to
 * TrapAddress for as long as that is set: to a recovery point, which resumes the program
 * (see kestrune_trap_sequences.h), or to a trap procedure, which returns after giving
 * TrapAddress another value.
 *
 * C11 or later, C++11 or later (kestrune_runtime.h); everything has C linkage. */
#ifndef KESTRUNE_H
#define KESTRUNE_H

#include "kestrune_runtime.h"
#ifndef KESTRUNE_LANGUAGE_UNSUPPORTED
#include "kestrune_protected_call.h"
/* The record's header names the type of a code address by its short name. */
#ifdef KESTRUNE_NO_SHORT_NAMES
#define FarProcedure KestruneFarProcedure
#endif
#include "kestrune_trap_record.h"
#include "kestrune_trap_sequences.h"
#ifdef KESTRUNE_NO_SHORT_NAMES
#undef FarProcedure
#endif
#include "kestrune_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The thread's trap: a recovery record's entry, or a trap procedure (a function without
 * arguments that sets TrapAddress to another value, nil or a further target, before it
 * returns). Each thread has its own, null when the thread starts. ArmTrap() and the program
 * write it; the handler only reads it. */
extern __thread KESTRUNE_NAME(FarProcedure) KESTRUNE_NAME(TrapAddress)
    KESTRUNE_LINK_NAME(TrapAddress) __attribute__((tls_model("initial-exec")));

/* Puts TerminationHandler into ExitProcedure, remembering what the slot held. The library
 * calls it once at start-up; call it again after a recovery point has fired, never while
 * the handler is still in the slot. */
void KESTRUNE_NAME(InstallHandler)(void) KESTRUNE_LINK_NAME(InstallHandler);

/* Puts back what the slot held before InstallHandler. */
void KESTRUNE_NAME(RemoveHandler)(void) KESTRUNE_LINK_NAME(RemoveHandler);

/* The library's exit procedure, called by the runtime's termination. */
void KESTRUNE_NAME(TerminationHandler)(void) KESTRUNE_LINK_NAME(TerminationHandler);

/* The text for each code 0 to 255; index it with the low byte of ExitCode. */
extern const char *const
    KESTRUNE_NAME(ErrorMessageTable)[256] KESTRUNE_LINK_NAME(ErrorMessageTable);

/* The prefixed forms (kestrune_runtime.h). */
#ifndef KESTRUNE_NO_SHORT_NAMES
#define KestruneTrapAddress        TrapAddress
#define KestruneInstallHandler     InstallHandler
#define KestruneRemoveHandler      RemoveHandler
#define KestruneTerminationHandler TerminationHandler
#define KestruneErrorMessageTable  ErrorMessageTable
#endif

#ifdef __cplusplus
}
#endif

#endif /* the language standard */

#endif
