// SPDX-License-Identifier: MIT
// The runtime's module map from inside: the test program looks up addresses of its own, of the
// C library's and of memory that no module holds, and compares what it gets with what the
// loader says through dladdr.
#include "code_modules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using kestrune::CodeModule;
using kestrune::LoadedModule;

int written_data = 1; // in the executable's writable data

__attribute__((noinline)) int CodeOfTheProgram() {
  return written_data;
}

const void *ProgramCode() {
  return reinterpret_cast<const void *>(&CodeOfTheProgram);
}

// Code of the C library's, as the loader resolves the name (not a PLT entry of the program's).
const void *CLibraryCode() {
  return dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
}

// An address that no module holds: a page mapped and unmapped again.
const void *UnmappedAddress() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *memory = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  munmap(memory, page);
  return static_cast<const char *>(memory) + 16;
}

// Where the module's mapping begins, as dladdr gives it: the page of its first loaded segment.
uintptr_t MapStart(const LoadedModule &module) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = 0;
  bool first = true;
  kestrune::ForEachSegment(module, 0, [&](uintptr_t low, uintptr_t) {
    if (first) start = low & ~(page - 1);
    first = false;
  });
  return start;
}

bool Holds(const CodeModule &module, const void *address) {
  auto at = static_cast<const unsigned char *>(address);
  return at >= module.code_low && at < module.code_high;
}

// Whether the module's program headers have an executable PT_LOAD segment at [low, high).
bool HasCodeSegment(const LoadedModule &module, const unsigned char *low,
                    const unsigned char *high) {
  bool found = false;
  kestrune::ForEachSegment(module, PF_X, [&](uintptr_t segment_low, uintptr_t segment_high) {
    if (segment_low == reinterpret_cast<uintptr_t>(low) &&
        segment_high == reinterpret_cast<uintptr_t>(high))
      found = true;
  });
  return found;
}

TEST(ModuleMap, TheExecutableIsTheFirstModule) {
  LoadedModule executable;
  ASSERT_TRUE(kestrune::FindExecutable(&executable));
  Dl_info info;
  ASSERT_NE(dladdr(ProgramCode(), &info), 0);
  EXPECT_STREQ(executable.name, "");
  EXPECT_NE(executable.headers, nullptr);
  EXPECT_GT(executable.header_count, 0);
  EXPECT_EQ(MapStart(executable), reinterpret_cast<uintptr_t>(info.dli_fbase));
}

TEST(ModuleMap, FindsTheProgramByItsCode) {
  LoadedModule executable;
  ASSERT_TRUE(kestrune::FindExecutable(&executable));
  CodeModule module;
  ASSERT_TRUE(kestrune::FindCodeModule(ProgramCode(), &module));
  EXPECT_EQ(module.base, executable.base);
  EXPECT_STREQ(module.name, "");
  EXPECT_EQ(module.headers, executable.headers);
  EXPECT_EQ(module.header_count, executable.header_count);
  EXPECT_TRUE(Holds(module, ProgramCode()));
  EXPECT_TRUE(HasCodeSegment(module, module.code_low, module.code_high));
}

TEST(ModuleMap, FindsTheCLibraryByAnAddressInIt) {
  const void *code = CLibraryCode();
  ASSERT_NE(code, nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(code, &info), 0);
  CodeModule module;
  ASSERT_TRUE(kestrune::FindCodeModule(code, &module));
  EXPECT_EQ(MapStart(module), reinterpret_cast<uintptr_t>(info.dli_fbase));
  EXPECT_STREQ(module.name, info.dli_fname);
  EXPECT_NE(std::string(module.name).find("libc.so"), std::string::npos) << module.name;
  EXPECT_TRUE(Holds(module, code));
  EXPECT_TRUE(HasCodeSegment(module, module.code_low, module.code_high));

  // The C library's own read-only text is in a segment of the same module, not its code.
  LoadedModule holder;
  ASSERT_TRUE(kestrune::FindLoadedModule(gnu_get_libc_version(), &holder));
  EXPECT_EQ(holder.base, module.base);
  EXPECT_STREQ(holder.name, module.name);
}

TEST(ModuleMap, SaysNoForAnUnmappedAddress) {
  const void *unmapped = UnmappedAddress();
  ASSERT_NE(unmapped, nullptr);
  CodeModule module;
  EXPECT_FALSE(kestrune::FindCodeModule(unmapped, &module));
  LoadedModule holder;
  EXPECT_FALSE(kestrune::FindLoadedModule(unmapped, &holder));
  uintptr_t low = 0, high = 0;
  EXPECT_FALSE(kestrune::FindModuleRange(unmapped, &low, &high));
}

TEST(ModuleMap, SaysNoCodeForADataAddress) {
  CodeModule module;
  EXPECT_FALSE(kestrune::FindCodeModule(&written_data, &module));
  // It is the program's data all the same.
  LoadedModule holder, executable;
  ASSERT_TRUE(kestrune::FindLoadedModule(&written_data, &holder));
  ASSERT_TRUE(kestrune::FindExecutable(&executable));
  EXPECT_EQ(holder.base, executable.base);

  // A stack address is in no module at all.
  int on_stack = 0;
  EXPECT_FALSE(kestrune::FindCodeModule(&on_stack, &module));
  EXPECT_FALSE(kestrune::FindLoadedModule(&on_stack, &holder));
}

TEST(ModuleMap, TheModuleRangeHoldsItsCodeAndData) {
  uintptr_t low = 0, high = 0;
  ASSERT_TRUE(kestrune::FindModuleRange(ProgramCode(), &low, &high));
  const auto code = reinterpret_cast<uintptr_t>(ProgramCode());
  const auto data = reinterpret_cast<uintptr_t>(&written_data);
  EXPECT_LE(low, code);
  EXPECT_LT(code, high);
  EXPECT_LE(low, data);
  EXPECT_LT(data, high);

  CodeModule module;
  ASSERT_TRUE(kestrune::FindCodeModule(ProgramCode(), &module));
  kestrune::ModuleSpan(module, &low, &high);
  EXPECT_EQ(low, reinterpret_cast<uintptr_t>(module.code_low));
  EXPECT_LE(low, code);
  EXPECT_LT(code, high);
  EXPECT_LT(data, high);
}

struct Visited {
  std::vector<CodeModule> segments;
  size_t stop_after = 0; // 0: never
};

bool Remember(const CodeModule &segment, void *context) {
  auto *visited = static_cast<Visited *>(context);
  visited->segments.push_back(segment);
  return visited->segments.size() != visited->stop_after;
}

TEST(ModuleMap, VisitsEveryCodeSegmentTheExecutableFirst) {
  Visited visited;
  kestrune::VisitCodeSegments(Remember, &visited);
  ASSERT_FALSE(visited.segments.empty());
  LoadedModule executable;
  ASSERT_TRUE(kestrune::FindExecutable(&executable));
  EXPECT_EQ(visited.segments.front().base, executable.base);
  EXPECT_STREQ(visited.segments.front().name, "");

  bool program = false, c_library = false;
  for (const CodeModule &segment : visited.segments) {
    EXPECT_TRUE(HasCodeSegment(segment, segment.code_low, segment.code_high)) << segment.name;
    program = program || Holds(segment, ProgramCode());
    c_library = c_library || Holds(segment, CLibraryCode());
  }
  EXPECT_TRUE(program);
  EXPECT_TRUE(c_library);
}

TEST(ModuleMap, AVisitStopsWhenTold) {
  Visited all;
  kestrune::VisitCodeSegments(Remember, &all);
  ASSERT_GT(all.segments.size(), 1u);
  Visited one;
  one.stop_after = 1;
  kestrune::VisitCodeSegments(Remember, &one);
  EXPECT_EQ(one.segments.size(), 1u);
}

} // namespace
