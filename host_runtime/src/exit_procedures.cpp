// SPDX-License-Identifier: MIT
// The program's own exit procedures, added with AddExitProcedure: run once, by the termination
// that ends the process, whichever thread runs it. The exit chain (ExitProcedure) is taken by
// every termination, a trapped error's on any thread included; these are not.
#include "runtime_internal.h"

#include <atomic>

namespace kestrune {
namespace {

constexpr int kMaxExitProcedures = 32;
// Filled from the first slot on. A slot is handed out by one atomic step and then written, so
// that threads may add procedures at once and while the end runs; a procedure leaves its slot
// as it is called.
std::atomic<FarProcedure> procedures[kMaxExitProcedures];
std::atomic<int> handed_out{0};
static_assert(std::atomic<FarProcedure>::is_always_lock_free);

} // namespace

void RunProgramExitProcedures() {
  // The last added first, each taken out of its slot before it is called: one that faults or
  // halts starts a termination that goes on with the others and does not call it again. One
  // added by a procedure runs too.
  for (;;) {
    int count = handed_out.load(std::memory_order_acquire);
    if (count > kMaxExitProcedures) count = kMaxExitProcedures;
    FarProcedure next = nullptr;
    for (int slot = count - 1; slot >= 0 && next == nullptr; --slot)
      next = procedures[slot].exchange(nullptr, std::memory_order_acq_rel);
    if (next == nullptr) return;
    IoResult = 0;
    next();
  }
}

} // namespace kestrune

using namespace kestrune;

extern "C" int AddExitProcedure(FarProcedure procedure) {
  if (procedure == nullptr) return 0;
  const int slot = handed_out.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kMaxExitProcedures) return 0;
  procedures[slot].store(procedure, std::memory_order_release);
  return 1;
}
