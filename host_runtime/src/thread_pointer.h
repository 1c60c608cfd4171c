/* SPDX-License-Identifier: MIT */
// The calling thread's thread pointer. Not installed.
#ifndef KESTRUNE_THREAD_POINTER_H
#define KESTRUNE_THREAD_POINTER_H

#include <cstdint>

namespace kestrune {

// The address of the calling thread's descriptor, which tells the thread from every other one
// while it runs. On x86-64 the descriptor's first word holds its own address, so one load
// through %fs reads it.
inline uintptr_t ThisThread() {
  uintptr_t self;
  __asm__("movq %%fs:0, %0" : "=r"(self)); // the descriptor's first word: its address
  return self;
}

} // namespace kestrune

#endif
