// Module and function bounds, from the loader's list of modules and the unwind tables.
#include "code_modules.h"

#include <cstring>
#include <link.h>

extern "C" {
// The unwinder's lookup of the frame description that covers a code address; `func` is then
// the start of the function. Provided by libgcc and by LLVM's libunwind.
struct dwarf_eh_bases {
  void *tbase, *dbase, *func;
};
const void *_Unwind_Find_FDE(const void *pc, dwarf_eh_bases *bases);
}

// The C library's lock-free lookup of the module that holds an address (glibc 2.35 and
// later), weak, so that the program also runs on a C library without it.
#include <dlfcn.h>
#ifdef DLFO_STRUCT_HAS_EH_DBASE
extern "C" int _dl_find_object(void *address, struct dl_find_object *result) __attribute__((weak));
#endif

namespace kestrune {
namespace {

struct Search {
  uintptr_t address;
  CodeModule *module;
  bool found;
};

int VisitModule(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<Search *>(data);
  const ElfW(Phdr) *code = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= low && search->address < low + segment.p_memsz) code = &segment;
  }
  if (code == nullptr) return 0;
  CodeModule &module = *search->module;
  module.base = info->dlpi_addr;
  module.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  module.code_low = reinterpret_cast<const unsigned char *>(info->dlpi_addr + code->p_vaddr);
  module.code_high = module.code_low + code->p_memsz;
  module.data_count = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && module.data_count < CodeModule::kMaxData; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    module.data[module.data_count++] = {low, low + segment.p_memsz};
  }
  search->found = true;
  return 1;
}

// DWARF pointer encodings, as far as a frame description's address range needs them.
size_t EncodedSize(unsigned char encoding) {
  switch (encoding & 0x0F) {
  case 0x00:
    return sizeof(void *); // absptr
  case 0x02:
  case 0x0A:
    return 2; // udata2, sdata2
  case 0x03:
  case 0x0B:
    return 4; // udata4, sdata4
  case 0x04:
  case 0x0C:
    return 8; // udata8, sdata8
  default:
    return 0; // uleb128 and the like: not used for ranges
  }
}

const unsigned char *SkipLeb128(const unsigned char *p) {
  while (*p++ & 0x80) {
  }
  return p;
}

// The encoding of a frame description's addresses, from its CIE's augmentation.
bool FdeEncoding(const unsigned char *cie, unsigned char *encoding) {
  const unsigned char *p = cie + 8; // length, CIE id
  unsigned char version = *p++;
  const char *augmentation = reinterpret_cast<const char *>(p);
  p += strlen(augmentation) + 1;
  if (augmentation[0] != 'z') {
    *encoding = 0;
    return true;
  }
  p = SkipLeb128(p);                        // code alignment
  p = SkipLeb128(p);                        // data alignment
  p = version == 1 ? p + 1 : SkipLeb128(p); // return address register
  p = SkipLeb128(p);                        // augmentation length
  for (const char *a = augmentation + 1; *a != '\0'; ++a) {
    switch (*a) {
    case 'R':
      *encoding = *p;
      return true;
    case 'L':
      ++p;
      break;
    case 'P': {
      unsigned char personality = *p++;
      size_t size = EncodedSize(personality);
      if (size == 0) return false;
      p += size;
      break;
    }
    case 'S':
    case 'B':
      break;
    default:
      return false;
    }
  }
  *encoding = 0;
  return true;
}

} // namespace

bool FindCodeModule(const void *address, CodeModule *module) {
  Search search{reinterpret_cast<uintptr_t>(address), module, false};
  dl_iterate_phdr(VisitModule, &search);
  return search.found;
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
  for (int i = 0; i < module.data_count; ++i) {
    if (module.data[i].low < *low) *low = module.data[i].low;
    if (module.data[i].high > *high) *high = module.data[i].high;
  }
}

bool InModuleData(const CodeModule &module, const void *address, size_t size) {
  auto low = reinterpret_cast<uintptr_t>(address);
  for (int i = 0; i < module.data_count; ++i)
    if (low >= module.data[i].low && low + size <= module.data[i].high) return true;
  return false;
}

bool FindFunction(const void *code, const unsigned char **start, const unsigned char **end) {
  dwarf_eh_bases bases = {};
  const auto *fde = static_cast<const unsigned char *>(_Unwind_Find_FDE(code, &bases));
  if (fde == nullptr) return false;
  uint32_t length, cie_offset;
  memcpy(&length, fde, 4);
  if (length == 0xFFFFFFFFu) return false; // the 64-bit format, which compilers do not emit
  memcpy(&cie_offset, fde + 4, 4);
  unsigned char encoding;
  if (!FdeEncoding(fde + 4 - cie_offset, &encoding)) return false;
  size_t size = EncodedSize(encoding);
  if (size == 0) return false;
  uint64_t range = 0;
  memcpy(&range, fde + 8 + size, size); // after the length, the CIE pointer and pc_begin
  *start = static_cast<const unsigned char *>(bases.func);
  *end = *start + range;
  return true;
}

} // namespace kestrune
