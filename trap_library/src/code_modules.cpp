// Module and function bounds, from the loader's list of modules and the unwind tables.
#include "code_modules.h"

#include <cstring>
#include <link.h>

// The C library's lock-free lookup of the module that holds an address (glibc 2.35 and
// later), weak, so that the program also runs on a C library without it.
#include <dlfcn.h>
#ifdef DLFO_STRUCT_HAS_EH_DBASE
extern "C" int _dl_find_object(void *address, struct dl_find_object *result) __attribute__((weak));
#endif

namespace kestrune {
namespace {

// Carries one lookup through the untyped data pointer of dl_iterate_phdr: the address goes in, and
// VisitModule fills the caller's module and sets found. Without a match the module is left
// unwritten.
struct Search {
  uintptr_t address;
  CodeModule *module;
  bool found;
};

// Returning 0 moves the walk on to the next module; returning 1 ends it at the match.
int VisitModule(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<Search *>(data);
  const ElfW(Phdr) *code = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    // The end is exclusive: a segment at 0x1000 of size 0x200 holds 0x11ff but not 0x1200.
    if (search->address >= low && search->address < low + segment.p_memsz) code = &segment;
  }
  if (code == nullptr) return 0;
  CodeModule &module = *search->module;
  module.base = info->dlpi_addr;
  // The name is borrowed from the loader, not copied, so it must not be used after the module is
  // unloaded.
  module.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  module.code_low = reinterpret_cast<const unsigned char *>(info->dlpi_addr + code->p_vaddr);
  module.code_high = module.code_low + code->p_memsz;
  module.data_count = 0;
  // Recording stops at kMaxData writable segments, in program header order, which keeps the writes
  // inside the data array.
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && module.data_count < CodeModule::kMaxData; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    module.data[module.data_count++] = {low, low + segment.p_memsz};
  }
  search->found = true;
  return 1;
}

} // namespace

bool FindCodeModule(const void *address, CodeModule *module) {
  Search search{reinterpret_cast<uintptr_t>(address), module, false};
  dl_iterate_phdr(VisitModule, &search);
  return search.found;
}

bool FindModuleRange(const void *address, uintptr_t *low, uintptr_t *high) {
#ifdef DLFO_STRUCT_HAS_EH_DBASE
  // The weak symbol is null where the C library lacks the function; the walk below then answers,
  // and it matches executable segments only, so an address in a module's data finds nothing there.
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
  // Gaps are covered too: code 0x1000-0x2000 with data 0x3000-0x3800 gives 0x1000-0x3800.
  for (int i = 0; i < module.data_count; ++i) {
    if (module.data[i].low < *low) *low = module.data[i].low;
    if (module.data[i].high > *high) *high = module.data[i].high;
  }
}

// The whole range must fit in a single segment; one that runs across two adjacent segments is
// refused.
bool InModuleData(const CodeModule &module, const void *address, size_t size) {
  auto low = reinterpret_cast<uintptr_t>(address);
  for (int i = 0; i < module.data_count; ++i)
    if (low >= module.data[i].low && low + size <= module.data[i].high) return true;
  return false;
}

} // namespace kestrune
