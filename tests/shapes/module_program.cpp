// SPDX-License-Identifier: MIT
// A program that links Kestrune and uses trap pairs in shared libraries: one linked in (built
// with or without a Kestrune of its own, see CMakeLists.txt), one loaded with dlopen.
#include "kestrune.h"
#include "module_library.h"
#include "scenarios.h"

#include <cstring>
#include <dlfcn.h>

using kestrune_test::Line;
using kestrune_test::Value;

namespace {

volatile int32_t zero32 = 0;
volatile int32_t one32 = 1;
volatile int32_t sink;
int *volatile null_target = reinterpret_cast<int *>(uintptr_t{64});

// The library's pairs, then one of the program's own.
int Library(const char *) {
  const int32_t a = ModuleQuotient(12, zero32);
  const int32_t b = ModuleQuotient(12, one32 * 4);
  volatile int32_t changed = 0;
  ArmTrap();
  changed = 1;
  sink = Divide32(one32, zero32);
  changed = 2;
  RecoveryPoint();
  InstallHandler();
  const int32_t c = ModuleQuotient(7, zero32);
  Value("a ", a);
  Value("b ", b);
  Value("changed ", changed);
  Value("c ", c);
  Halt(51);
}

// "divide:PATH" or "memory:PATH": the library at PATH is loaded, its trap fires, it is
// unloaded, and then the program faults with no trap set.
int Plugin(const char *argument) {
  const char *path = std::strchr(argument, ':');
  if (path == nullptr) Halt(92);
  void *library = dlopen(path + 1, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) Halt(93);
  using Quotient = int32_t (*)(int32_t, int32_t);
  auto quotient = reinterpret_cast<Quotient>(dlsym(library, "PluginQuotient"));
  if (quotient == nullptr) Halt(94);
  const int32_t a = quotient(6, zero32);
  const int32_t b = quotient(6, one32 * 3);
  // The thread's IoResult, a thread-local name of the program's, is the library's too.
  auto io_result = reinterpret_cast<int16_t (*)()>(dlsym(library, "PluginIoResult"));
  if (io_result == nullptr) Halt(96);
  IoResult = 7;
  const int16_t seen = io_result();
  IoResult = 0;
  if (dlclose(library) != 0) Halt(95);
  Value("a ", a);
  Value("b ", b);
  Value("io ", seen);
  if (std::strncmp(argument, "memory:", 7) == 0) *null_target = 1;
  sink = Divide32(one32, zero32);
  Line("not ended");
  Halt(52);
}

constexpr kestrune_test::Scenario kScenarios[] = {
    {"library", Library},
    {"plugin", Plugin},
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios, "usage: module SCENARIO\n");
}
