// SPDX-License-Identifier: MIT
// Ctrl-C becomes a halt with 255, acted on at the next text I/O operation, or by the
// termination itself.
#include "signals_internal.h"

#include <atomic>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune {

namespace {

void OnBreak(int);

// The disposition the runtime installs for Ctrl-C; a handler that finds itself running under
// another one (put back by signal(), say) installs its own again.
constexpr int kBreakFlags = SA_ONSTACK; // no SA_RESTART: a blocking wait must see EINTR

// Ctrl-C is the process's, whichever thread the kernel hands it to, so its state is shared by
// the handler and every thread's text I/O and termination: lock-free atomics, each step one
// atomic operation where a handler and a thread (or two threads) may meet.
//  - Idle: no Ctrl-C outstanding.
//  - Pending: one has come and not been acted on.
//  - Taken: one has been acted on and the halt it started has not been left by a resume; a
//    further Ctrl-C then ends the process.
enum BreakState : int { kIdle, kPending, kTaken };
std::atomic<int> break_state{kIdle};
// The termination has begun to write its last output (the flush of standard output and the
// runtime's line), which may block on a full pipe; a Ctrl-C then ends the process with 255 at
// once, dropping what is still buffered.
std::atomic<bool> final_output{false};
// The thread that waits for input with Ctrl-C let in (0: none), and whether a Ctrl-C taken on
// another thread has been passed on to it: the kernel gives a process's SIGINT to any thread
// that does not block it, and only the waiting one can act on it at once.
std::atomic<pid_t> waiting_thread{0};
std::atomic<bool> break_passed_on{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

pid_t ThisThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

void HandleBreak() {
  // Put back without the runtime's flags (by signal(), which adds SA_RESTART): install them
  // again, so that a Ctrl-C interrupts a blocking wait.
  struct sigaction now;
  if (sigaction(SIGINT, nullptr, &now) == 0 && Calls(now, reinterpret_cast<void (*)()>(&OnBreak)) &&
      (now.sa_flags & (kBreakFlags | SA_RESTART | SA_SIGINFO)) != kBreakFlags)
    InstallBreakHandler();
  if (final_output.load()) _exit(255);
  const pid_t self = ThisThreadId();
  // The one taken on another thread, to interrupt this one's wait.
  if (waiting_thread.load() == self && break_passed_on.exchange(false)) return;
  int idle = kIdle;
  if (!break_state.compare_exchange_strong(idle, kPending)) {
    // A second Ctrl-C before the first was acted on, or while the halt it started runs: the
    // program is busy without text I/O, or its termination is, so it ends the way an
    // unhandled Ctrl-C ends a process.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigaction(SIGINT, &plain, nullptr);
    raise(SIGINT);
    return;
  }
  const pid_t waiting = waiting_thread.load();
  if (waiting != 0 && waiting != self) {
    break_passed_on.store(true);
    syscall(SYS_tgkill, getpid(), waiting, SIGINT);
  }
}

// The interrupted code finds errno as it left it.
void OnBreak(int) {
  const int saved_errno = errno;
  HandleBreak();
  errno = saved_errno;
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
  int pending = kPending;
  return break_state.load(std::memory_order_relaxed) == kPending &&
         break_state.compare_exchange_strong(pending, kTaken);
}

void ActOnBreak() {
  if (TakeBreak()) Halt(255);
}

void ForgetBreakTaken() {
  int taken = kTaken;
  break_state.compare_exchange_strong(taken, kIdle); // one still pending stays so
}

void BeginFinalOutput() {
  final_output.store(true);
}

bool BlockBreak(sigset_t *saved) {
  sigset_t only_break;
  sigemptyset(&only_break);
  sigaddset(&only_break, SIGINT);
  pthread_sigmask(SIG_BLOCK, &only_break, saved);
  waiting_thread.store(ThisThreadId());
  return break_state.load() == kPending;
}

void UnblockBreak(const sigset_t *saved) {
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
  waiting_thread.store(0);
  break_passed_on.store(false);
}

} // namespace kestrune
