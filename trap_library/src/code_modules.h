// The loaded modules (the executable and the shared objects) as the binding and the dispatch
// see them: where each one's code and writable data lie.
#ifndef KESTRUNE_CODE_MODULES_H
#define KESTRUNE_CODE_MODULES_H

#include <cstddef>
#include <cstdint>

namespace kestrune {

struct CodeModule {
  uintptr_t base;   // the load bias
  const char *name; // the path the loader knows it by; "" for the executable
  const unsigned char *code_low, *code_high; // the executable segment that holds the address
  static constexpr int kMaxData = 4;
  struct {
    uintptr_t low, high;
  } data[kMaxData]; // its writable segments
  int data_count;
};

// The module whose executable segment holds `address`; false when none does.
bool FindCodeModule(const void *address, CodeModule *module);

// The address range of the loaded module that holds `address`, without taking the loader's
// lock where the C library can; false when no module holds it.
bool FindModuleRange(const void *address, uintptr_t *low, uintptr_t *high);

// The range from the module's code to the end of its furthest segment, code or data.
void ModuleSpan(const CodeModule &module, uintptr_t *low, uintptr_t *high);

// Whether [address, address + size) lies in one of the module's writable segments.
bool InModuleData(const CodeModule &module, const void *address, size_t size);

} // namespace kestrune

#endif
