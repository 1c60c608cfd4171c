/* SPDX-License-Identifier: MIT */
/* The host runtime: the process-wide state a Kestrune program runs on, runtime errors,
 * halting, the termination sequence, integer division that faults in place, and text
 * input and output on descriptors 0 and 1.
 *
 * Everything here has C linkage. The public headers need C11 or later (_Noreturn,
 * _Static_assert), or C++11 or later (kestrune.hpp: C++14); they are tested as C11, C17,
 * C++11 and C++20. */
#ifndef KESTRUNE_RUNTIME_H
#define KESTRUNE_RUNTIME_H

/* An older language standard gets one error that says what is needed, and none of the
 * errors that the rest would bring: the headers that include this one skip their contents
 * too. */
#if defined(__cplusplus) && __cplusplus < 201103L
#error "Kestrune's headers need C++11 or later (kestrune.hpp: C++14): compile with -std=c++14"
#define KESTRUNE_LANGUAGE_UNSUPPORTED 1
#elif !defined(__cplusplus) && (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#error "Kestrune's headers need C11 or later: compile with -std=c11 (or -std=c17)"
#define KESTRUNE_LANGUAGE_UNSUPPORTED 1
#else

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KESTRUNE_NORETURN [[noreturn]]
#else
#define KESTRUNE_NORETURN _Noreturn
#endif

/* The link symbol of a public name: the name with a Kestrune prefix, so that a program's own
 * WriteLine or Halt, in a file that does not include Kestrune, is another symbol. */
#define KESTRUNE_LINK_NAME(name) __asm__("Kestrune" #name)

/* The name a program writes for a public name. Each has a short form (Halt, WriteLine,
 * TrapCall) and a prefixed one (KestruneHalt, KestruneWriteLine, KestruneTrapCall); both link
 * as the prefixed symbol. A program that defines KESTRUNE_NO_SHORT_NAMES before it includes a
 * Kestrune header has the prefixed forms alone, so that a Flush, Halt or TrapResult of its own
 * can stand beside Kestrune (and the trap sequences are KESTRUNE_ARM_TRAP() and the others).
 * Otherwise each prefixed form is a macro for its short name. Include kestrune.h (or
 * kestrune.hpp, kestrune_runtime.h, kestrune_protected_call.h), not the headers of the trap
 * record and sequences alone. */
#ifdef KESTRUNE_NO_SHORT_NAMES
#define KESTRUNE_NAME(name) Kestrune##name
#else
#define KESTRUNE_NAME(name) name
#endif

/* A code address that a procedure is entered at; null means none. */
typedef void (*KESTRUNE_NAME(FarProcedure))(void);

/* The exit-procedure slot. The termination takes it, clears it and calls it, for as long
 * as it is not null. An exit procedure that wants the chain to go on puts its
 * predecessor back before it returns. Every termination runs the chain, one that a trap then
 * resumes too, on any thread: an exit procedure that must run at the end of the process, in a
 * program whose threads' errors are trapped, goes in with AddExitProcedure instead. */
extern KESTRUNE_NAME(FarProcedure) KESTRUNE_NAME(ExitProcedure) KESTRUNE_LINK_NAME(ExitProcedure);

/* Adds an exit procedure of the program's own, which runs once, at the end of the process: in
 * the termination that ends it (a halt, an error no trap takes, exit() or a return from main,
 * on whichever thread), after the exit chain and before standard output is flushed, the last
 * added first, with IoResult 0. Never at a termination that a trap resumes, on this thread or
 * another, so other threads' trapped errors leave it in place, as they do not a procedure in
 * ExitProcedure. Safe from any thread, while other threads run and end. Up to 32; gives 1, or 0
 * when there is no room (or `procedure` is nil). */
int KESTRUNE_NAME(AddExitProcedure)(KESTRUNE_NAME(FarProcedure) procedure)
    KESTRUNE_LINK_NAME(AddExitProcedure);

/* The code the program ends with. Only its low byte reaches the report and the process
 * return code. */
extern int16_t KESTRUNE_NAME(ExitCode) KESTRUNE_LINK_NAME(ExitCode);

/* Where the runtime error happened, as segment:offset in one 32-bit word: the high 16 bits
 * are the segment, the low 16 bits the offset. The 32 bits are the code address relative
 * to its loaded module (the executable or a shared object), so for a position-independent
 * executable `addr2line -e PROGRAM 0xSSSSOOOO` names the source line. 0 (nil) for a halt.
 * An address in no loaded module is FFFF:FFFF. */
extern uint32_t KESTRUNE_NAME(ErrorAddress) KESTRUNE_LINK_NAME(ErrorAddress);

/* Result of the calling thread's last text I/O operation; 0 is success. While it is not 0, the
 * thread's text I/O operations do nothing, so the first failure is the one that is checked.
 * Each thread has its own, 0 when the thread starts, as errno is (thread-local, initial-exec,
 * as TrapAddress); the exit chain works on the one of the thread whose termination runs it. */
extern __thread int16_t KESTRUNE_NAME(IoResult) KESTRUNE_LINK_NAME(IoResult)
    __attribute__((tls_model("initial-exec")));

/* Set while a termination runs that the C library's exit() started (a call of exit(), or
 * a return from main). Frames of the program may be gone then, so no recovery point is
 * resumed from such a termination. */
extern unsigned char KESTRUNE_NAME(TerminatedByExit) KESTRUNE_LINK_NAME(TerminatedByExit);

/* Runtime error `code`: ExitCode := code, ErrorAddress := the address just after this
 * call, then the termination. */
KESTRUNE_NORETURN void KESTRUNE_NAME(RunError)(int16_t code) KESTRUNE_LINK_NAME(RunError);

/* Halt with `code`: ExitCode := code, ErrorAddress := nil, then the termination. A main
 * program ends with Halt(0) as its last statement, so that the end of the program runs
 * while main's frame is still live. */
KESTRUNE_NORETURN void KESTRUNE_NAME(Halt)(int16_t code) KESTRUNE_LINK_NAME(Halt);

/* The I/O check: when IoResult is not 0, runtime error IoResult with the address just
 * after this call. Call it after every text I/O statement. */
void KESTRUNE_NAME(IoCheck)(void) KESTRUNE_LINK_NAME(IoCheck);

/* Text output to descriptor 1, each call one write statement: on a terminal the output is
 * flushed at the end of every statement, otherwise it is held in a 128-byte buffer. */
void KESTRUNE_NAME(WriteString)(const char *text) KESTRUNE_LINK_NAME(WriteString);
void KESTRUNE_NAME(WriteInteger)(int32_t value)
    KESTRUNE_LINK_NAME(WriteInteger); /* decimal, no leading blanks */
void KESTRUNE_NAME(WriteLineEnd)(void) KESTRUNE_LINK_NAME(WriteLineEnd); /* CR LF */
void KESTRUNE_NAME(WriteLine)(const char *text)
    KESTRUNE_LINK_NAME(WriteLine); /* text, then CR LF, as one statement */

/* Text input from descriptor 0. ReadInteger skips blanks and line ends, then reads one
 * token of up to 32 characters: an optional sign, then decimal digits or "$" and up to 8
 * hexadecimal digits. Anything else, or a decimal outside the 32-bit signed range, sets
 * IoResult to 106 and gives 0. End of input before the token gives 0 and no error.
 * SkipLine discards the rest of the current line, its line end included. */
int32_t KESTRUNE_NAME(ReadInteger)(void) KESTRUNE_LINK_NAME(ReadInteger);
void KESTRUNE_NAME(SkipLine)(void) KESTRUNE_LINK_NAME(SkipLine);

/* Writes out what the output buffer holds now, as one write statement: text of the program's
 * own then comes before anything written past the buffer (a report line). A failure sets
 * IoResult, as any write statement's does. */
void KESTRUNE_NAME(Flush)(void) KESTRUNE_LINK_NAME(Flush);

/* Whether standard input has ended: skips blanks and line ends, as ReadInteger does before
 * its token, and gives nonzero when the input ends there, 0 when a token follows (left in
 * place). It reads ahead when the buffer is empty, waiting for input as a read does. While
 * IoResult is not 0, or when the read fails (which sets IoResult), it gives nonzero: nothing
 * more can be read. */
int KESTRUNE_NAME(EndOfInput)(void) KESTRUNE_LINK_NAME(EndOfInput);

/* Integer division that faults where it is written: a real `idiv` at each call site, so
 * division by zero (or the one overflowing quotient) is runtime error 200 with that
 * site's own address. The quotient truncates toward zero. The instructions are written in
 * both assembler dialects ({AT&T|Intel}), so a program compiled with -masm=intel can use them.
 *
 * Each takes the instruction that sign-extends the dividend from A into D:A and the `idiv`
 * of its operand size. */
#define KESTRUNE_DIVIDE(name, type, extend, divide)                                                \
  static inline __attribute__((always_inline)) type name(type dividend, type divisor) {            \
    type quotient, remainder;                                                                      \
    /* D:A := the dividend, sign-extended; A := D:A / divisor, D := the remainder */               \
    __asm__ __volatile__(extend "\n\t" divide                                                      \
                         : "=a"(quotient), "=&d"(remainder)                                        \
                         : "0"(dividend), "r"(divisor)                                             \
                         : "cc");                                                                  \
    (void)remainder;                                                                               \
    return quotient;                                                                               \
  }
KESTRUNE_DIVIDE(KESTRUNE_NAME(Divide16), int16_t, "{cwtd|cwd}", "{idivw %3|idiv %3}") /* DX:AX */
KESTRUNE_DIVIDE(KESTRUNE_NAME(Divide32), int32_t, "{cltd|cdq}", "{idivl %3|idiv %3}") /* EDX:EAX */

#ifndef KESTRUNE_NO_SHORT_NAMES
#define KestruneFarProcedure     FarProcedure
#define KestruneExitProcedure    ExitProcedure
#define KestruneAddExitProcedure AddExitProcedure
#define KestruneExitCode         ExitCode
#define KestruneErrorAddress     ErrorAddress
#define KestruneIoResult         IoResult
#define KestruneTerminatedByExit TerminatedByExit
#define KestruneRunError         RunError
#define KestruneHalt             Halt
#define KestruneIoCheck          IoCheck
#define KestruneWriteString      WriteString
#define KestruneWriteInteger     WriteInteger
#define KestruneWriteLineEnd     WriteLineEnd
#define KestruneWriteLine        WriteLine
#define KestruneReadInteger      ReadInteger
#define KestruneSkipLine         SkipLine
#define KestruneFlush            Flush
#define KestruneEndOfInput       EndOfInput
#define KestruneDivide16         Divide16
#define KestruneDivide32         Divide32
#endif

#ifdef __cplusplus
}
#endif

#endif /* the language standard */

#endif
