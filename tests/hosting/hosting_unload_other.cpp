// SPDX-License-Identifier: MIT
// Another plugin, loaded where the one that armed was: code of its own at the place of that
// record, which must never be called as a trap procedure.
#include <unistd.h>

namespace {
const char kText[] = "called into the other plugin\n";
} // namespace

// Code enough to cover the place where the other plugin's record lay.
extern "C" void PluginOther() {
  for (int i = 0; i < 64; ++i) {
    (void)!write(1, kText, sizeof kText - 1);
    __asm__ __volatile__(".skip 64, 0x90");
  }
}
