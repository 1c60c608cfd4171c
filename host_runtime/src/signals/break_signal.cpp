// Ctrl-C becomes a halt with 255, acted on at the next text I/O operation, or by the
// termination itself.
#include "signals_internal.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune {

namespace {

// The disposition the runtime installs for Ctrl-C; a handler that finds itself running under
// another one (put back by signal(), say) installs its own again.
constexpr int kBreakFlags = SA_ONSTACK; // no SA_RESTART: a blocking wait must see EINTR

// Ctrl-C. `break_pending`: one has come and not been acted on. `break_taken`: one has been
// acted on and the halt it started has not been left by a resume; a further Ctrl-C then ends
// the process. `final_output`: the termination has begun to write its last output (the
// flush of standard output and the runtime's line), which may block on a full pipe; a Ctrl-C
// then ends the process with 255 at once, dropping what is still buffered. Process-wide: a
// Ctrl-C is the process's, whichever thread the kernel hands it to.
volatile sig_atomic_t break_pending = 0;
volatile sig_atomic_t break_taken = 0;
volatile sig_atomic_t final_output = 0;
// The thread that waits for input with Ctrl-C let in (0: none), and whether a Ctrl-C taken on
// another thread has been passed on to it: the kernel gives a process's SIGINT to any thread
// that does not block it, and only the waiting one can act on it at once.
volatile sig_atomic_t waiting_thread = 0;
volatile sig_atomic_t break_passed_on = 0;

pid_t ThisThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

void OnBreak(int) {
  // Put back without the runtime's flags (by signal(), which adds SA_RESTART): install them
  // again, so that a Ctrl-C interrupts a blocking wait.
  struct sigaction now;
  if (sigaction(SIGINT, nullptr, &now) == 0 && Calls(now, reinterpret_cast<void (*)()>(&OnBreak)) &&
      (now.sa_flags & (kBreakFlags | SA_RESTART | SA_SIGINFO)) != kBreakFlags)
    InstallBreakHandler();
  if (final_output) _exit(255);
  const pid_t self = ThisThreadId();
  if (break_passed_on && waiting_thread == self) {
    break_passed_on = 0; // the one taken on another thread, to interrupt this one's wait
    return;
  }
  if (break_pending || break_taken) {
    // A second Ctrl-C before the first was acted on, or while the halt it started runs: the
    // program is busy without text I/O, or its termination is, so it ends the way an
    // unhandled Ctrl-C ends a process.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGINT, &plain, nullptr);
    raise(SIGINT);
    return;
  }
  break_pending = 1;
  const pid_t waiting = waiting_thread;
  if (waiting != 0 && waiting != self) {
    break_passed_on = 1;
    syscall(SYS_tgkill, getpid(), waiting, SIGINT);
  }
}

} // namespace

void InstallBreakHandler() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnBreak;
  action.sa_flags = kBreakFlags; // the interrupted stack may be used up
  sigaction(SIGINT, &action, nullptr);
}

bool TakeBreak() {
  if (!break_pending) return false;
  break_pending = 0;
  break_taken = 1;
  return true;
}

void ActOnBreak() {
  if (TakeBreak()) Halt(255);
}

void ForgetBreakTaken() {
  break_taken = 0;
}

void BeginFinalOutput() {
  final_output = 1;
}

bool BlockBreak(sigset_t *saved) {
  sigset_t only_break;
  sigemptyset(&only_break);
  sigaddset(&only_break, SIGINT);
  pthread_sigmask(SIG_BLOCK, &only_break, saved);
  waiting_thread = ThisThreadId();
  return break_pending != 0;
}

void UnblockBreak(const sigset_t *saved) {
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
  waiting_thread = 0;
  break_passed_on = 0;
}

} // namespace kestrune
