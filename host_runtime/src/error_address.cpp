// SPDX-License-Identifier: MIT
// A code address as segment:offset: its 32-bit distance from the load address of the module
// that holds it (the executable or a shared object), high half the segment, low half the
// offset. That distance is the address as the linker laid the module out, which is what
// addr2line takes, in a static link as well as a dynamic one.
#include "code_modules.h"
#include "runtime_internal.h"

#include <gnu/libc-version.h>

namespace kestrune {
namespace {

// The executable's own code, found once at start-up, so that a fault in it needs no walk
// over the loaded modules.
struct CodeRange {
  uintptr_t low, high;
};
constexpr int kMaxRanges = 8;
CodeRange main_ranges[kMaxRanges];
int main_range_count = 0;
uintptr_t main_bias = 0;

constexpr uint32_t kNoModule = 0xFFFFFFFFu;

// The C library's code, found once at start-up: the executable segments of the module that
// holds the text gnu_get_libc_version() gives, which is the C library's own data (a
// function's address would not do: a non-PIE executable names the C library's functions by
// its own PLT entries).
CodeRange libc_ranges[kMaxRanges];
int libc_range_count = 0;

// Appends the module's executable segments to `ranges`, as far as there is room.
void RecordCode(const LoadedModule &module, CodeRange (&ranges)[kMaxRanges], int *count) {
  ForEachSegment(module, PF_X, [&](uintptr_t low, uintptr_t high) {
    if (*count < kMaxRanges) ranges[(*count)++] = {low, high};
  });
}

uint32_t Distance(uintptr_t pc, uintptr_t bias) {
  uintptr_t distance = pc - bias;
  return distance > 0xFFFFFFFFu ? kNoModule : static_cast<uint32_t>(distance);
}

} // namespace

void RememberMainModule() {
  LoadedModule module;
  if (FindExecutable(&module)) {
    main_bias = module.base;
    RecordCode(module, main_ranges, &main_range_count);
  }
  if (FindLoadedModule(gnu_get_libc_version(), &module))
    RecordCode(module, libc_ranges, &libc_range_count);
}

bool InCLibrary(uintptr_t pc) {
  for (int i = 0; i < libc_range_count; ++i)
    if (pc >= libc_ranges[i].low && pc < libc_ranges[i].high) return true;
  return false;
}

void FormatErrorAddress(uint32_t address, char text[10]) {
  for (int i = 0; i < 4; ++i) {
    text[i] = "0123456789ABCDEF"[(address >> (28 - 4 * i)) & 15];
    text[5 + i] = "0123456789ABCDEF"[(address >> (12 - 4 * i)) & 15];
  }
  text[4] = ':';
  text[9] = '\0';
}

uint32_t ToErrorAddress(uintptr_t pc) {
  for (int i = 0; i < main_range_count; ++i)
    if (pc >= main_ranges[i].low && pc < main_ranges[i].high) return Distance(pc, main_bias);
  LoadedModule module;
  if (!FindLoadedModule(reinterpret_cast<const void *>(pc), &module)) return kNoModule;
  return Distance(pc, module.base);
}

} // namespace kestrune
