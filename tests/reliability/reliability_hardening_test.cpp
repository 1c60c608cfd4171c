// SPDX-License-Identifier: MIT
// The hardened build, as the built programs show it: their ELF program headers and dynamic
// section, and the mappings of a running program, where the only code that is writable is
// the pages that hold recovery records.
#include "case_names.h"
#include "kestrune_trap_record.h" // the record head, read without linking the library
#include "reliability_support.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace kestrune_test;

// Reads built programs as raw ELF files and checks the properties the linker recorded in them,
// then runs one program to check its memory mappings. Load() fills an ElfImage with the file's
// bytes, its header, its program headers and its dynamic entries; Find() and DynamicValue() search
// those lists. The fixture loads the image before each test, so the test bodies only look at
// parsed data.
struct ElfImage {
  std::string bytes;
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> segments;
  std::vector<Elf64_Dyn> dynamic;
};

// Copies a T out of the file's bytes, or returns false and leaves `out` alone if it doesn't fit.
// The offset is compared first so that the subtraction can't wrap: with 100 bytes and offset 60,
// 40 remain, too few for a 64-byte header. The copy also avoids a misaligned read.
template <typename T> bool ReadAt(const std::string &bytes, uint64_t offset, T *out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

ElfImage Load(const std::string &path) {
  ElfImage image;
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  image.bytes = content.str();
  // A file that can't be opened gives no bytes and ends here with a zeroed header, which SetUp()
  // then rejects for its missing magic number.
  if (!ReadAt(image.bytes, 0, &image.header)) return image;
  for (int i = 0; i < image.header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!ReadAt(image.bytes, image.header.e_phoff + uint64_t{image.header.e_phentsize} * i,
                &segment))
      break;
    image.segments.push_back(segment);
    if (segment.p_type != PT_DYNAMIC) continue;
    for (uint64_t at = segment.p_offset; at < segment.p_offset + segment.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      // DT_NULL ends the dynamic array, and whatever follows it in the segment is padding. The
      // break leaves only this inner loop; later program headers are still read.
      if (!ReadAt(image.bytes, at, &entry) || entry.d_tag == DT_NULL) break;
      image.dynamic.push_back(entry);
    }
  }
  return image;
}

const Elf64_Phdr *Find(const ElfImage &image, uint32_t type) {
  for (const Elf64_Phdr &segment : image.segments)
    if (segment.p_type == type) return &segment;
  return nullptr;
}

// Returns 0 for an absent tag, which for the flag words tested here reads the same as no bit set.
uint64_t DynamicValue(const ElfImage &image, int64_t tag) {
  for (const Elf64_Dyn &entry : image.dynamic)
    if (entry.d_tag == tag) return entry.d_un.d_val;
  return 0;
}

struct Program {
  const char *name;
  const char *path;
};

void PrintTo(const Program &program, std::ostream *os) {
  *os << program.name;
}

class HardenedProgram : public testing::TestWithParam<Program> {
protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp() keeps the test body from running, so the bodies
    // never see an image that isn't 64-bit ELF.
    if (!KESTRUNE_HARDENED) GTEST_SKIP() << "built with KESTRUNE_HARDENING=OFF";
    image_ = Load(GetParam().path);
    ASSERT_EQ(std::memcmp(image_.header.e_ident, ELFMAG, SELFMAG), 0) << GetParam().path;
    ASSERT_EQ(image_.header.e_ident[EI_CLASS], ELFCLASS64);
  }
  ElfImage image_;
};

TEST_P(HardenedProgram, IsPositionIndependent) {
  EXPECT_EQ(image_.header.e_type, ET_DYN);
  // Shared libraries are ET_DYN too; this flag marks a position-independent executable.
  EXPECT_NE(DynamicValue(image_, DT_FLAGS_1) & DF_1_PIE, 0u);
}

TEST_P(HardenedProgram, HasNoSegmentBothWritableAndExecutable) {
  for (const Elf64_Phdr &segment : image_.segments)
    EXPECT_FALSE((segment.p_flags & PF_W) != 0 && (segment.p_flags & PF_X) != 0)
        << "segment of type " << segment.p_type << " at " << std::hex << segment.p_vaddr;
}

TEST_P(HardenedProgram, HasANonExecutableStack) {
  const Elf64_Phdr *stack = Find(image_, PT_GNU_STACK);
  ASSERT_NE(stack, nullptr); // without one the kernel would make the stack executable
  EXPECT_EQ(stack->p_flags & PF_X, 0u);
}

TEST_P(HardenedProgram, HasFullRelro) {
  EXPECT_NE(Find(image_, PT_GNU_RELRO), nullptr);
  // RELRO alone leaves the lazily bound part of the GOT writable, so immediate binding is needed
  // as well. Either flag word may request it.
  const bool bind_now = (DynamicValue(image_, DT_FLAGS) & DF_BIND_NOW) != 0 ||
                        (DynamicValue(image_, DT_FLAGS_1) & DF_1_NOW) != 0;
  EXPECT_TRUE(bind_now);
}

INSTANTIATE_TEST_SUITE_P(Programs, HardenedProgram,
                         testing::Values(Program{"trapdiv", TRAPDIV_PATH},
                                         Program{"trapproc", TRAPPROC_PATH},
                                         Program{"scenarios", RELIABILITY_SCENARIOS_PATH}),
                         kestrune_test::NameOfCase());

// A program built with -fcf-protection=full keeps both CET markings when it links Kestrune:
// every object of the libraries carries them (the C library's start files of Debian 12 do not,
// so no program linked here is marked in the end). Every record's code begins with an
// end-branch (the dispatch enters it by an indirect call), and the program runs as it does
// without them (here neither is enforced: the shadow-stack paths find no shadow stack).
TEST(CetProgram, EveryObjectOfTheLibrariesIsMarked) {
  for (const char *archive : {KESTRUNE_ARCHIVE_PATH, KESTRUNE_RUNTIME_ARCHIVE_PATH}) {
    ChildOptions options;
    options.args = {"-nW", archive};
    options.input = kestrune_test::Input::DevNull;
    const ChildResult notes = RunChild(READELF_PATH, options);
    ASSERT_EQ(notes.exit_code, 0) << Describe(notes);
    size_t objects = 0, marked = 0;
    std::istringstream lines(notes.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("File: ", 0) == 0) ++objects;
      if (line.find("x86 feature: IBT, SHSTK") != std::string::npos) ++marked;
    }
    EXPECT_GT(objects, 0u) << archive;
    EXPECT_EQ(marked, objects) << archive << "\n" << notes.output;
  }
}

TEST(CetProgram, EveryRecordsCodeBeginsWithAnEndBranch) {
  const ElfImage image = Load(CET_TRAPDIV_PATH);
  static const unsigned char kEndBranch[] = {0xF3, 0x0F, 0x1E, 0xFA};
  int records = 0;
  for (const Elf64_Phdr &segment : image.segments) {
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    for (size_t at = segment.p_offset;
         at + KESTRUNE_CODE_OFFSET + 4 <= segment.p_offset + segment.p_filesz; ++at) {
      if (!IsTrapHead(image.bytes.data() + at)) continue;
      ++records;
      EXPECT_EQ(std::memcmp(image.bytes.data() + at + KESTRUNE_CODE_OFFSET, kEndBranch, 4), 0)
          << "record at file offset " << std::hex << at;
    }
  }
  EXPECT_GE(records, 2); // trapdiv's two pairs
}

TEST(CetProgram, RunsAsWithout) {
  ChildOptions options;
  options.input = kestrune_test::Input::DevNull;
  const ChildResult plain = RunChild(TRAPDIV_PATH, options);
  const ChildResult marked = RunChild(CET_TRAPDIV_PATH, options);
  EXPECT_EQ(marked.exit_code, 0) << Describe(marked);
  EXPECT_EQ(MaskAddresses(marked.output).text, MaskAddresses(plain.output).text);
}

// No mapping is writable and executable, also after a trap has fired and resumed: a
// program that uses traps runs where writable code is refused.
TEST(WritableCode, NoMappingIsWritableAndExecutable) {
  ChildOptions options;
  options.args = {"mappings"};
  options.input = kestrune_test::Input::DevNull;
  const ChildResult result = RunChild(RELIABILITY_SCENARIOS_PATH, options);
  ASSERT_EQ(result.exit_code, 0) << Describe(result);
  const std::vector<std::string> lines = reliability::Lines(result.output);
  // Exactly two lines are allowed, so anything more that the scenario prints fails here, and the
  // indexing below stays in range.
  ASSERT_EQ(lines.size(), 2u) << Describe(result);
  // Searching backwards from position 0 makes this a prefix test; the address after it varies.
  EXPECT_EQ(lines[0].rfind("Turbo runtime error 200 (Division by zero) at ", 0), 0u);
  EXPECT_EQ(lines[1], "listed");
}

} // namespace
