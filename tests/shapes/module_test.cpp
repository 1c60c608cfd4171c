// SPDX-License-Identifier: MIT
// Trap pairs in shared objects: a library linked into the program, with or without a copy of
// Kestrune of its own, and a library loaded with dlopen and unloaded again.
#include "case_names.h"
#include "shape_test_support.h"
#include "source_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestrune_test;

const std::string kLibrarySource = SourcePath("tests/shapes/module_library.cpp");

struct ModuleProgram {
  const char *name;
  const char *program;
  const char *library;
};

void PrintTo(const ModuleProgram &m, std::ostream *os) {
  *os << m.name;
}

const ModuleProgram kModulePrograms[] = {
    // The library uses the program's Kestrune.
    {"LibraryWithoutKestrune", MODULE_PLAIN_PATH, SHAPE_MODULE_PLAIN_PATH},
    // Program and library each link a copy.
    {"LibraryWithItsOwnKestrune", MODULE_OWN_PATH, SHAPE_MODULE_OWN_PATH},
};

class LinkedLibrary : public testing::TestWithParam<ModuleProgram> {};

// The library's traps fire and resume inside the library, and the program's own trap too.
TEST_P(LinkedLibrary, TrapsOfLibraryAndProgramBothResume) {
  const ChildResult result = RunProgram(GetParam().program, {"library"});
  EXPECT_EQ(MaskAddresses(result.output).text, kDivisionReport + kDivisionReport + kDivisionReport +
                                                   "a -1\r\nb 3\r\nchanged 1\r\nc -1\r\n")
      << Describe(result);
  EXPECT_EQ(result.exit_code, 51);
}

// The library's lone arming is listed once, as an address in the library.
TEST_P(LinkedLibrary, ListsTheLibrarysLoneArming) {
  const ChildResult listed =
      RunForStandardError(GetParam().program, {"library"}, {"KESTRUNE_LIST_UNBOUND=1"});
  std::vector<std::string> others;
  const std::vector<UnboundArming> armings = ParseUnbound(listed.output, &others);
  EXPECT_TRUE(others.empty()) << Describe(listed);
  ASSERT_EQ(armings.size(), 1u) << Describe(listed);
  EXPECT_EQ(RealPath(armings[0].path), RealPath(GetParam().library));
  const std::vector<int> lines =
      LinesAt(GetParam().library, armings[0].address, "module_library.cpp");
  ASSERT_FALSE(lines.empty()) << AddressText(armings[0].address);
  EXPECT_EQ(lines.front(), MarkerLine(kLibrarySource, "module-lone-arming"));
  EXPECT_EQ(listed.exit_code, 51);
}

INSTANTIATE_TEST_SUITE_P(Modules, LinkedLibrary, testing::ValuesIn(kModulePrograms),
                         kestrune_test::NameOfCase());

struct PluginCase {
  const char *name;
  const char *program;
  const char *fault;
  std::string report;
  int code;
};

void PrintTo(const PluginCase &c, std::ostream *os) {
  *os << c.name;
}

const PluginCase kPluginCases[] = {
    {"Division", MODULE_PLAIN_PATH, "divide", kDivisionReport, 200},
    {"MemoryFault", MODULE_PLAIN_PATH, "memory", kMemoryReport, 216},
    {"DivisionWithAThirdCopy", MODULE_OWN_PATH, "divide", kDivisionReport, 200},
};

class LoadedLibrary : public testing::TestWithParam<PluginCase> {};

// A library loaded with dlopen, with its own Kestrune: its trap fires and resumes, and it sees
// the program's thread-local IoResult; after dlclose a fault in the program is reported and ends
// it with its code, not by a signal.
TEST_P(LoadedLibrary, TrapsThenUnloadedThenTheProgramsFaultIsReported) {
  const PluginCase &c = GetParam();
  const ChildResult result =
      RunProgram(c.program, {"plugin", std::string(c.fault) + ":" + SHAPE_MODULE_PLUGIN_PATH});
  EXPECT_EQ(MaskAddresses(result.output).text,
            kDivisionReport + c.report + "a -1\r\nb 2\r\nio 7\r\n")
      << Describe(result);
  EXPECT_EQ(result.exit_code, c.code);
  EXPECT_EQ(result.signal, 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, LoadedLibrary, testing::ValuesIn(kPluginCases),
                         kestrune_test::NameOfCase());

} // namespace
