// A code address as segment:offset: its 32-bit distance from the load address of the module
// that holds it (the executable or a shared object), high half the segment, low half the
// offset. That distance is the address as the linker laid the module out, which is what
// addr2line takes, in a static link as well as a dynamic one.
#include "runtime_internal.h"

#include <gnu/libc-version.h>
#include <link.h>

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

struct Search {
  uintptr_t pc;
  bool found;
  uintptr_t bias;
};

int FindModule(dl_phdr_info *info, size_t, void *data) {
  Search *search = static_cast<Search *>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    if (search->pc >= low && search->pc < low + segment.p_memsz) {
      search->found = true;
      search->bias = info->dlpi_addr;
      return 1;
    }
  }
  return 0;
}

int RecordMain(dl_phdr_info *info, size_t, void *) {
  main_bias = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && main_range_count < kMaxRanges; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    main_ranges[main_range_count++] = {low, low + segment.p_memsz};
  }
  return 1; // the first module reported is the executable
}

int RecordCLibrary(dl_phdr_info *info, size_t, void *data) {
  uintptr_t probe = reinterpret_cast<uintptr_t>(data);
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && probe >= low && probe < low + segment.p_memsz) holds = true;
  }
  if (!holds) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && libc_range_count < kMaxRanges; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    uintptr_t low = info->dlpi_addr + segment.p_vaddr;
    libc_ranges[libc_range_count++] = {low, low + segment.p_memsz};
  }
  return 1;
}

uint32_t Distance(uintptr_t pc, uintptr_t bias) {
  uintptr_t distance = pc - bias;
  return distance > 0xFFFFFFFFu ? kNoModule : static_cast<uint32_t>(distance);
}

} // namespace

void RememberMainModule() {
  dl_iterate_phdr(RecordMain, nullptr);
  dl_iterate_phdr(RecordCLibrary, const_cast<char *>(gnu_get_libc_version()));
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
  Search search = {pc, false, 0};
  dl_iterate_phdr(FindModule, &search);
  return search.found ? Distance(pc, search.bias) : kNoModule;
}

} // namespace kestrune
