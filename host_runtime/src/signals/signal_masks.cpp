// SPDX-License-Identifier: MIT
// The program's own signal masks keep the fault signals deliverable. The link options of the
// CMake target and of kestrune.pc (--wrap) send the calls that the program's own code makes of
// pthread_sigmask, sigprocmask and sigaction here, and these pass them on with SIGFPE, SIGSEGV,
// SIGBUS and SIGILL taken out of the masks they block: a fault whose signal is blocked meets the
// default action, which the kernel forces, so blocking one only ever turns a fault into a silent
// end of the process. Everything else goes through as asked. Without the options, nothing calls
// these, and this file is not linked in.
#include "signals_internal.h"

extern "C" {
// The C library's, as --wrap names them.
int __real_pthread_sigmask(int how, const sigset_t *set, sigset_t *old);
int __real_sigprocmask(int how, const sigset_t *set, sigset_t *old);
int __real_sigaction(int signal, const struct sigaction *action, struct sigaction *old);
}

namespace kestrune {
namespace {

// The set a mask change blocks, without the fault signals; `set` itself when it blocks none.
const sigset_t *Deliverable(int how, const sigset_t *set, sigset_t *copy) {
  if (set == nullptr || how == SIG_UNBLOCK) return set;
  *copy = *set;
  DropFaultSignals(copy);
  return copy;
}

} // namespace
} // namespace kestrune

using namespace kestrune;

extern "C" __attribute__((visibility("hidden"))) int
__wrap_pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
  sigset_t copy;
  return __real_pthread_sigmask(how, Deliverable(how, set, &copy), old);
}

extern "C" __attribute__((visibility("hidden"))) int
__wrap_sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  sigset_t copy;
  return __real_sigprocmask(how, Deliverable(how, set, &copy), old);
}

// A handler's sa_mask is blocked while it runs: a fault in the handler must still be taken.
extern "C" __attribute__((visibility("hidden"))) int
__wrap_sigaction(int signal, const struct sigaction *action, struct sigaction *old) {
  if (action == nullptr) return __real_sigaction(signal, action, old);
  struct sigaction copy = *action;
  DropFaultSignals(&copy.sa_mask);
  return __real_sigaction(signal, &copy, old);
}
