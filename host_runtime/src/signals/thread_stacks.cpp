// SPDX-License-Identifier: MIT
// Each thread's stacks: the emergency stack and the alternate signal stack of the fault
// handlers, made when the thread is entered and given back when it ends.
#include "signals_internal.h"

#include <pthread.h>
#include <sys/mman.h>

namespace kestrune {

__thread ThreadState thread_state __attribute__((tls_model("initial-exec")));

namespace {

// The key whose destructor gives a thread's stacks back when the thread ends.
pthread_key_t stacks_key;
bool stacks_key_made = false;
// Set once this copy has installed its handlers: only the serving copy enters threads.
bool started = false;

// The key's destructor, run on the ending thread: the alternate stack is switched off before
// its memory goes. A thread that ends while running on its emergency stack (pthread_exit from
// an exit procedure after a stack overflow) keeps the mapping: it cannot unmap the stack it
// runs on.
void LeaveThread(void *mapping) {
  auto stacks = reinterpret_cast<uintptr_t>(mapping);
  if (Within(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), stacks, kStacksSize)) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      reinterpret_cast<uintptr_t>(current.ss_sp) == stacks + kSignalLow) {
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(mapping, kStacksSize);
  if (thread_state.stacks == stacks) {
    thread_state.stacks = 0;
    thread_state.alternate_settled = false;
  }
}

// Makes the calling thread's mapping: system calls only, no lock, no allocation. The key's
// value lives in the thread's descriptor (glibc keeps the first 32 keys there, and the key is
// made at start-up), so setting it allocates nothing either.
bool MakeStacks() {
  void *mapping =
      mmap(nullptr, kStacksSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return false;
  auto *bytes = static_cast<char *>(mapping);
  if (mprotect(bytes + kEmergencyLow, kEmergencySize, PROT_READ | PROT_WRITE) != 0 ||
      mprotect(bytes + kSignalLow, kSignalSize, PROT_READ | PROT_WRITE) != 0) {
    munmap(mapping, kStacksSize);
    return false;
  }
  thread_state.stacks = reinterpret_cast<uintptr_t>(mapping);
  if (stacks_key_made) pthread_setspecific(stacks_key, mapping);
  return true;
}

} // namespace

void StartThreadStacks() {
  stacks_key_made = pthread_key_create(&stacks_key, LeaveThread) == 0;
  started = true;
}

bool EnterThread() {
  ThreadState &state = thread_state;
  if (state.alternate_settled) return true;
  if (!started) return true; // a copy that does not serve enters no thread
  // A thread may have started with the fault signals blocked (made by one that blocks every
  // signal, so that one thread takes the asynchronous ones): its faults must reach the
  // handlers. Until the thread is settled, each entry does it again.
  UnblockFaultSignals();
  if (state.stacks == 0 && !MakeStacks()) return false;
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return false;
  // Running on an alternate stack (a handler of the program's): it cannot be changed now.
  if ((current.ss_flags & SS_ONSTACK) != 0) return false;
  // The program's own, as large as ours (or ours, in a child of fork()): kept.
  if ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kSignalSize) {
    state.alternate_settled = true;
    return true;
  }
  stack_t ours = {};
  ours.ss_sp = reinterpret_cast<void *>(state.stacks + kSignalLow);
  ours.ss_size = kSignalSize;
  state.alternate_settled = sigaltstack(&ours, nullptr) == 0;
  return state.alternate_settled;
}

bool RunsOnEmergencyStack() {
  return OnEmergencyStack(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

} // namespace kestrune
