/* SPDX-License-Identifier: MIT */
// Internal interface between the parts of the host runtime, and the pieces the trap library
// needs from it. Not installed.
#ifndef KESTRUNE_RUNTIME_INTERNAL_H
#define KESTRUNE_RUNTIME_INTERNAL_H

#include "kestrune_runtime.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace kestrune {

// The stack pointer of the code where the current error or halt happened, set before every
// termination starts: for a fault the faulting context's, for RunError, IoCheck and Halt the
// caller's at the call, for a termination started by exit() the one exit()'s hook runs on.
// A frame below it (at a lower address) has returned by then. Each thread has its own.
extern __thread uintptr_t ErrorStackPointer __attribute__((tls_model("initial-exec")));

// Gives the calling thread its own alternate signal stack and emergency stack, once; a later
// call costs one thread-local load. Safe where a fault may strike: it takes no lock, needs a
// few hundred bytes of stack, and may run inside a signal handler (then on the handler's
// alternate stack, which it leaves in place: the thread's own is installed at a later call).
// A thread that keeps an alternate stack of the program's own of at least 64 KiB keeps it.
// The stacks are given back when the thread ends. The main thread is entered at start-up.
// False while the thread's alternate stack is not settled yet (a later call tries again).
bool EnterThread();

// Whether the current termination runs inside the C library's exit(): in an exit handler, a
// static object's destructor or a module's destructor run by it, including the handlers
// registered after the runtime's own hook (which run before it). A trap armed before that
// exit() must not be resumed. Looks for the return address into exit() among the words of the
// stack from the error's stack pointer up to `frame` (exclusive), so it costs a read of each
// word in between, and only when asked. `frame` is the stack pointer of the frame a resume
// would go to (a trap's saved RSP).
bool InsideExit(uintptr_t frame);
// The same, up to the top of the thread's stack (as far as the runtime can tell it: the main
// thread's start-up stack end, or a thread's descriptor, which glibc lays at the top of the
// thread's stack).
bool InsideExit();

// Runtime error `code` at the code address `pc`, then the termination.
[[noreturn]] void RaiseAt(int code, uintptr_t pc);
// The same for a fault at `pc`. A fault in the C library's code has a termination that leaves
// C stdio alone: the fault may have stopped a stdio function in the middle of changing a
// stream. That holds until a resume, after which the program itself uses stdio again.
[[noreturn]] void RaiseFaultAt(int code, uintptr_t pc);

// The termination: the exit chain, the text files, the signal dispositions, the runtime's
// own line and the end of the process.
[[noreturn]] void Terminate();
// The termination started by exit() (or a return from main) with `status`: steps a to d,
// then back to the C library's exit, which ends the process with the code decided here.
void TerminateForExit(int status);

// After the exit chain of the termination that ends the process: the procedures the program
// added with AddExitProcedure, each once.
void RunProgramExitProcedures();

// Whether `pc` lies in the C library's code; in a static executable, which holds the C
// library, whether it lies in the executable's.
bool InCLibrary(uintptr_t pc);

// Writes out what the C++ standard streams hold, where a C++ library is linked
// (cxx_streams.cpp).
void FlushCxxStreams();

// Code address -> segment:offset (see ErrorAddress).
uint32_t ToErrorAddress(uintptr_t pc);
// An error address as "SSSS:OOOO", upper-case hexadecimal, NUL-terminated.
void FormatErrorAddress(uint32_t address, char text[10]);

// Writes every byte straight to descriptor 1, past the text file's buffer (see
// direct_output.cpp).
void WriteDirect(const char *bytes, size_t length);
void RememberMainModule();

// Whether this copy of Kestrune is the one that serves the process. Another copy, in a shared
// object that carries its own, starts nothing and leaves everything to the serving one.
// `marker` names a symbol of that copy's, and `own` is this copy's definition of it (through a
// hidden alias): the copy whose definition the loader binds the name to serves.
// Where the copies cannot see each other's names (modules loaded with RTLD_LOCAL), the first one
// to start serves: a later copy finds its fault handlers installed, and defers to it with the
// trap library of its own module.
bool ServesTheProcess(const char *marker, const void *own);

// The fault signals and Ctrl-C. The dispositions stay in force until the process is gone: only
// the fuzz target, which hands the signals to libFuzzer, gives back the ones found at start-up.
void InstallSignalHandlers();
void RestoreSignalHandlers();

// For the trap library, right before it dispatches to a recovery record, which resumes the
// program with the stack pointer `resume_sp`: the terminations below it are left.
// `handler_in_chain` says whether the library's handler is in the exit chain for the next
// error; when it is not, the thread keeps the termination until HandlerBack.
__attribute__((noinline)) void BeforeResume(uintptr_t resume_sp, bool handler_in_chain);
// The library's handler is back in the exit chain (InstallHandler), or the thread ends: a
// termination this thread kept since a resume goes to the next thread that needs one.
void HandlerBack();
// Under AddressSanitizer, tells it that the frames below `resume_sp` are left for good, and
// that the emergency stack is left when the termination runs there; under ThreadSanitizer,
// takes the calls of those frames off its record of the thread's calls. Does nothing in other
// builds. Called by BeforeResume, and neither is inlined: the frames from here to the resume
// are counted.
__attribute__((noinline)) void TellSanitizerOfResume(uintptr_t resume_sp);

// Whether the calling code runs on the thread's emergency stack: the termination of a stack
// overflow does, until a resume leaves it.
bool RunsOnEmergencyStack();
// Whether ThreadSanitizer's runtime is in the process, whether this build is instrumented or
// not. A resume takes the frames it leaves off
// the sanitizer's record of calls, which frames that unwind would then take off again: under it
// a C++ protected call cuts the frames, as the C form does.
bool UnderThreadSanitizer();

// Ctrl-C is acted on at the next text I/O operation: this halts with 255 when one is pending.
void ActOnBreak();
// Starts a text I/O statement, on either file: acts on a pending Ctrl-C, and gives false
// after a failure that has not been checked yet (the statement then does nothing).
inline bool BeginStatement() {
  ActOnBreak();
  return IoResult == 0;
}
// Takes a pending Ctrl-C, for the termination to act on itself; true when there was one.
bool TakeBreak();
// After a resume, a Ctrl-C is a first one again.
void ForgetBreakTaken();
// The termination begins its last output: from now on a Ctrl-C ends the process with 255.
void BeginFinalOutput();
// Blocks SIGINT and returns whether one is pending; `saved` receives the mask to wait with.
bool BlockBreak(sigset_t *saved);
void UnblockBreak(const sigset_t *saved);

// The text files on descriptors 0 and 1.
void OpenTextFiles();
// Step b of the termination: flushes standard output; false when that failed.
bool CloseTextFiles();
// From now on every write statement is flushed at its end, as on a terminal: for the text
// written after a termination, while the C library finishes its exit.
void WriteThroughFromNow();
// Forgets what standard input has buffered and whether it has ended, so that reading starts
// afresh on whatever descriptor 0 is now. For the fuzz target, which swaps descriptor 0.
void ResetTextInput();

enum class IoDirection { Input, Output };
// The one mapping from a system error number to an I/O result code.
int16_t IoErrorCode(int error_number, IoDirection direction);

// Parses a whole token as ReadInteger reads it; false when it is malformed or out of range.
bool ParseIntegerToken(const char *text, size_t length, int32_t *value);

} // namespace kestrune

#endif
