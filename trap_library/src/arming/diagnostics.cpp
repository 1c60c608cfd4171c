// SPDX-License-Identifier: MIT
// What the library can say about traps that do nothing, on request: with the environment
// variable KESTRUNE_LIST_UNBOUND=1, a line on standard error for every arming in the process
// that binds nothing, listed at start-up, and for every trap the termination finds gone.
// Addresses are written as in the report, segment:offset relative to the module, so that
// addr2line names the source line.
#include "code_modules.h"
#include "library_internal.h"
#include "runtime_internal.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kestrune {
namespace {

bool listing = false;

// A line assembled in a fixed buffer and written in one call.
struct Line {
  char text[768];
  size_t length = 0;
  void Add(const char *s) {
    while (*s != '\0' && length < sizeof text - 1)
      text[length++] = *s++;
  }
  void AddAddress(uint32_t address) {
    char formatted[10];
    FormatErrorAddress(address, formatted);
    Add(formatted);
  }
  void AddModule(const CodeModule &module) {
    if (module.name[0] != '\0') {
      Add(module.name);
      return;
    }
    char path[512];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    Add(path);
  }
  void Write() {
    text[length++] = '\n';
    ssize_t ignored = write(2, text, length);
    (void)ignored;
  }
};

void TellUnbound(const unsigned char *arm, const CodeModule &module, const char *why) {
  Line line;
  line.Add("kestrune: arming at ");
  line.AddAddress(ToErrorAddress(reinterpret_cast<uintptr_t>(arm)));
  line.Add(" in ");
  line.AddModule(module);
  line.Add(" binds nothing: ");
  line.Add(why);
  line.Write();
}

// Whether [address, address + size) lies in the module's image: in the range the loader
// gives, or else (a static program) between its code and the end of its data.
bool InModuleImage(const CodeModule &module, const void *address, size_t size) {
  auto at = reinterpret_cast<uintptr_t>(address);
  uintptr_t low, high;
  if (FindModuleRange(module.code_low, &low, &high) && at >= low && at + size <= high) return true;
  ModuleSpan(module, &low, &high);
  return at >= low && at + size <= high;
}

// Every arming in the code segment that binds nothing: a record whose descriptor, in the
// module's own image, is of the kind that stands alone.
bool ListSegment(const CodeModule &module, void *) {
  const unsigned char *low = module.code_low, *high = module.code_high;
  for (const unsigned char *p = low + KESTRUNE_SIGNATURE_OFFSET; p + sizeof(TrapRecord) <= high;
       ++p) {
    p = static_cast<const unsigned char *>(memchr(p, '$', static_cast<size_t>(high - p)));
    if (p == nullptr || high - p < static_cast<ptrdiff_t>(sizeof(TrapRecord))) break;
    const unsigned char *at = p - KESTRUNE_SIGNATURE_OFFSET;
    if (!IsTrapHead(at)) continue;
    auto *descriptor = TrapRecordDescriptor(reinterpret_cast<const TrapRecord *>(at));
    if (!InModuleImage(module, descriptor, sizeof *descriptor)) continue;
    if (descriptor->Kind == KESTRUNE_ALONE_KIND)
      TellUnbound(at, module, "it has no recovery point");
  }
  return true;
}

} // namespace

void ListUnboundArmings() {
  const char *setting = secure_getenv("KESTRUNE_LIST_UNBOUND"); // none in set-ID programs
  listing = setting != nullptr && strcmp(setting, "1") == 0;
  if (listing) VisitCodeSegments(ListSegment, nullptr);
}

void TellTrapGone(const TrapRecord *record, const char *why) {
  if (!listing) return;
  Line line;
  line.Add("kestrune: trap ");
  if (record != nullptr) {
    line.Add("at ");
    line.AddAddress(ToErrorAddress(reinterpret_cast<uintptr_t>(record)));
    line.Add(" ");
  }
  line.Add("not resumed: ");
  line.Add(why);
  line.Write();
}

} // namespace kestrune
