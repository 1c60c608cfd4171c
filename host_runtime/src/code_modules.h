/* SPDX-License-Identifier: MIT */
// The loaded modules (the executable and the shared objects), as the loader lists them: which
// one holds an address, where each one's code and writable data lie. The runtime's error
// addresses, the trap library's dispatch and its listing of armings all look modules up here.
//
// Every lookup walks the loader's list with dl_iterate_phdr, and takes no lock of its own and
// allocates nothing: the fault path and the termination call them. What they give stays valid
// while the module stays loaded.
#ifndef KESTRUNE_CODE_MODULES_H
#define KESTRUNE_CODE_MODULES_H

#include <cstddef>
#include <cstdint>
#include <link.h>

namespace kestrune {

struct LoadedModule {
  uintptr_t base;             // the load bias: an address as linked, plus base, is in memory
  const char *name;           // the path the loader knows it by; "" for the executable
  const ElfW(Phdr) * headers; // its program headers, the PT_LOAD segments among them
  ElfW(Half) header_count;
};

// A module with one of its executable segments: the one that holds the address looked up, or
// the one being visited.
struct CodeModule : LoadedModule {
  const unsigned char *code_low, *code_high;
};

// The module whose executable segment holds `address`; false when none does.
bool FindCodeModule(const void *address, CodeModule *module);

// The module one of whose loaded segments, code or data, holds `address`; false when none
// does.
bool FindLoadedModule(const void *address, LoadedModule *module);

// The executable: the first module the loader lists.
bool FindExecutable(LoadedModule *module);

// Calls visit(segment, context) for every executable segment of every loaded module, in the
// loader's order (the executable first), until it returns false.
void VisitCodeSegments(bool (*visit)(const CodeModule &segment, void *context), void *context);

// Calls visit(low, high) for each of the module's loaded segments that has all of `flags`
// (PF_X for its code, PF_W for its writable data, 0 for every one), with the range
// [low, high) it takes in memory, in the order of its program headers.
template <typename Visit>
void ForEachSegment(const LoadedModule &module, ElfW(Word) flags, Visit visit) {
  for (ElfW(Half) i = 0; i < module.header_count; ++i) {
    const ElfW(Phdr) &segment = module.headers[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & flags) != flags) continue;
    const uintptr_t low = module.base + segment.p_vaddr;
    visit(low, low + segment.p_memsz);
  }
}

// The address range of the loaded module that holds `address`, without taking the loader's
// lock where the C library can; false when no module holds it.
bool FindModuleRange(const void *address, uintptr_t *low, uintptr_t *high);

// The range from the module's code to the end of its furthest segment, code or writable data.
void ModuleSpan(const CodeModule &module, uintptr_t *low, uintptr_t *high);

} // namespace kestrune

#endif
