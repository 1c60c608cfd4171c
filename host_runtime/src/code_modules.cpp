// SPDX-License-Identifier: MIT
// The loaded modules, from the loader's list (dl_iterate_phdr).
#include "code_modules.h"

// The C library's lock-free lookup of the module that holds an address (glibc 2.35 and
// later), weak, so that the program also runs on a C library without it.
#include <dlfcn.h>
#ifdef DLFO_STRUCT_HAS_EH_DBASE
extern "C" int _dl_find_object(void *address, struct dl_find_object *result) __attribute__((weak));
#endif

namespace kestrune {
namespace {

void Describe(const dl_phdr_info &info, LoadedModule *module) {
  module->base = info.dlpi_addr;
  module->name = info.dlpi_name != nullptr ? info.dlpi_name : "";
  module->headers = info.dlpi_phdr;
  module->header_count = info.dlpi_phnum;
}

// A lookup of the module one of whose loaded segments with all of `flags` holds `address`.
struct Search {
  uintptr_t address;
  ElfW(Word) flags;
  LoadedModule *module;
  uintptr_t low, high; // the segment that holds it, once found (high is 0 until then)
};

int Holds(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<Search *>(data);
  LoadedModule module;
  Describe(*info, &module);
  ForEachSegment(module, search->flags, [&](uintptr_t low, uintptr_t high) {
    if (search->address < low || search->address >= high) return;
    search->low = low;
    search->high = high;
  });
  if (search->high == 0) return 0;
  *search->module = module;
  return 1;
}

int First(dl_phdr_info *info, size_t, void *data) {
  Describe(*info, static_cast<LoadedModule *>(data));
  return 1; // the first module listed is the executable
}

struct Visit {
  bool (*visit)(const CodeModule &, void *);
  void *context;
};

int VisitModule(dl_phdr_info *info, size_t, void *data) {
  auto *visit = static_cast<Visit *>(data);
  CodeModule module;
  Describe(*info, &module);
  bool go_on = true;
  ForEachSegment(module, PF_X, [&](uintptr_t low, uintptr_t high) {
    if (!go_on) return;
    module.code_low = reinterpret_cast<const unsigned char *>(low);
    module.code_high = reinterpret_cast<const unsigned char *>(high);
    go_on = visit->visit(module, visit->context);
  });
  return go_on ? 0 : 1;
}

} // namespace

bool FindCodeModule(const void *address, CodeModule *module) {
  Search search{reinterpret_cast<uintptr_t>(address), PF_X, module, 0, 0};
  dl_iterate_phdr(Holds, &search);
  if (search.high == 0) return false;
  module->code_low = reinterpret_cast<const unsigned char *>(search.low);
  module->code_high = reinterpret_cast<const unsigned char *>(search.high);
  return true;
}

bool FindLoadedModule(const void *address, LoadedModule *module) {
  Search search{reinterpret_cast<uintptr_t>(address), 0, module, 0, 0};
  dl_iterate_phdr(Holds, &search);
  return search.high != 0;
}

bool FindExecutable(LoadedModule *module) {
  return dl_iterate_phdr(First, module) != 0;
}

void VisitCodeSegments(bool (*visit)(const CodeModule &segment, void *context), void *context) {
  Visit state{visit, context};
  dl_iterate_phdr(VisitModule, &state);
}

bool FindModuleRange(const void *address, uintptr_t *low, uintptr_t *high) {
#ifdef DLFO_STRUCT_HAS_EH_DBASE
  if (_dl_find_object != nullptr) {
    struct dl_find_object found;
    if (_dl_find_object(const_cast<void *>(address), &found) != 0) return false;
    *low = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
    *high = reinterpret_cast<uintptr_t>(found.dlfo_map_end);
    return true;
  }
#endif
  CodeModule module;
  if (!FindCodeModule(address, &module)) return false;
  ModuleSpan(module, low, high);
  return true;
}

void ModuleSpan(const CodeModule &module, uintptr_t *low, uintptr_t *high) {
  *low = reinterpret_cast<uintptr_t>(module.code_low);
  *high = reinterpret_cast<uintptr_t>(module.code_high);
  ForEachSegment(module, PF_W, [&](uintptr_t data_low, uintptr_t data_high) {
    if (data_low < *low) *low = data_low;
    if (data_high > *high) *high = data_high;
  });
}

} // namespace kestrune
