// SPDX-License-Identifier: MIT
// Faults become runtime errors with the code of their kind and the address of the faulting
// statement, which addr2line maps back to its source line: in a position-independent
// executable and in a static one.
#include "runtime_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace kestrune_test;
using namespace runtime_test;
using testing::Contains;
using testing::IsEmpty;
using testing::Not;

// One build of the scenario program. The name becomes the tail of a generated test name, so it
// must stay alphanumeric, as GoogleTest requires.
struct Program {
  const char *name;
  const char *path;
};

// Both suites below are multiplied by this table. Without RUNTIME_SCENARIOS_STATIC_PATH it has a
// single row, and the same cases run on the dynamic build alone.
const Program kPrograms[] = {
    {"Dynamic", RUNTIME_SCENARIOS_PATH},
#ifdef RUNTIME_SCENARIOS_STATIC_PATH
    {"Static", RUNTIME_SCENARIOS_STATIC_PATH},
#endif
};

// One way to fail and what must come of it. The code is expected twice, in the runtime's line and
// as the exit status, so it has to fit the 8 bits that a process can return.
struct FaultCase {
  const char *name;
  std::vector<std::string> args;
  const char *before; // the program's text ahead of the runtime's line
  int code;
  const char *marker;  // the line the address must name
  bool raised_by_call; // the address is the return address of a call
};

// A division by zero and a quotient overflow share code 200. The last row involves no fault: the
// program is given 7 and must end with 7, and its address is looked up as that of a call.
const FaultCase kFaultCases[] = {
    {"Divide16ByZero",
     {"fault", "divide16-zero"},
     "divide16-zero\r\n",
     200,
     "divide16-zero",
     false},
    {"Divide32ByZero",
     {"fault", "divide32-zero"},
     "divide32-zero\r\n",
     200,
     "divide32-zero",
     false},
    {"Divide16Overflow",
     {"fault", "divide16-overflow"},
     "divide16-overflow\r\n",
     200,
     "divide16-overflow",
     false},
    {"Divide32Overflow",
     {"fault", "divide32-overflow"},
     "divide32-overflow\r\n",
     200,
     "divide32-overflow",
     false},
    {"NullPointerWrite", {"fault", "null-write"}, "null-write\r\n", 216, "null-write", false},
    {"BusError", {"fault", "bus-error"}, "bus-error\r\n", 216, "bus-error", false},
    {"IllegalInstruction", {"fault", "illegal"}, "illegal\r\n", 216, "illegal", false},
    // SIGFPE's floating-point codes: FPE_FLTOVF, FPE_FLTUND, and FPE_FLTINV as any other.
    {"FloatOverflow",
     {"fault", "float-overflow"},
     "float-overflow\r\n",
     205,
     "float-overflow",
     false},
    {"FloatUnderflow",
     {"fault", "float-underflow"},
     "float-underflow\r\n",
     206,
     "float-underflow",
     false},
    {"FloatInvalid", {"fault", "float-invalid"}, "float-invalid\r\n", 207, "float-invalid", false},
    {"RunError", {"error", "7"}, "before the error\r\n", 7, "run-error", true},
};

// Each case runs against each program: 11 cases make 22 tests when the static build is there, 11
// otherwise.
class FaultAddress : public testing::TestWithParam<std::tuple<FaultCase, Program>> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failure would show the struct as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}
void PrintTo(const Program &program, std::ostream *os) {
  *os << program.name;
}

TEST_P(FaultAddress, NamesTheFaultingLine) {
  const auto &[c, program] = GetParam();
  ChildOptions options;
  options.args = c.args;
  const ChildResult result = RunChild(program.path, options);
  const RuntimeLine line = SplitRuntimeLine(result.output);
  // Without the runtime's line there is no code or address to compare, so the test stops here.
  ASSERT_TRUE(line.found) << Describe(result);
  EXPECT_EQ(line.before, c.before) << Describe(result);
  EXPECT_EQ(line.code, c.code) << Describe(result);
  EXPECT_EQ(result.exit_code, c.code) << Describe(result);
  // The process has to end by an ordinary exit; dying of the fault's own signal would show here as
  // a nonzero number.
  EXPECT_EQ(result.signal, 0) << Describe(result);
  // A fault's address is that of the faulting instruction itself. A return address points past the
  // call and may already belong to the next source line, so it needs the lookup that goes back
  // before it.
  const std::vector<int> lines = c.raised_by_call
                                     ? ScenarioLinesBeforeCallReturn(program.path, line.address)
                                     : ScenarioLinesAt(program.path, line.address);
  EXPECT_THAT(lines, Contains(MarkerLine(c.marker))) << "address " << std::hex << line.address;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultAddress,
                         testing::Combine(testing::ValuesIn(kFaultCases),
                                          testing::ValuesIn(kPrograms)),
                         [](const testing::TestParamInfo<std::tuple<FaultCase, Program>> &test) {
                           // The std::string comes first because two C strings cannot be added.
                           // The result is, for example, Divide16ByZeroDynamic.
                           return std::string(std::get<0>(test.param).name) +
                                  std::get<1>(test.param).name;
                         });

#ifdef RUNTIME_SCENARIOS_STATIC_PATH
// The static program must really be one: no program interpreter, so no dynamic loader
// that could have laid the code out for it.
TEST(StaticProgram, HasNoInterpreter) {
  std::ifstream file(RUNTIME_SCENARIOS_STATIC_PATH, std::ios::binary);
  Elf64_Ehdr header{};
  ASSERT_TRUE(file.read(reinterpret_cast<char *>(&header), sizeof header));
  // The remaining header fields mean something only in an ELF file, so the magic is checked before
  // they are used.
  ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    // Entry i lies i strides past the table's start, with the stride taken from the file: at
    // offset 64 and size 56, entry 2 is at 64 + 2 * 56 = 176.
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    ASSERT_TRUE(file.read(reinterpret_cast<char *>(&segment), sizeof segment));
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "program header " << i;
  }
}
#endif

struct StackCase {
  const char *name;
  long limit_bytes;
};

// The shifts give 8388608 and 1048576 bytes.
const StackCase kStackLimits[] = {{"EightMiB", 8L << 20}, {"OneMiB", 1L << 20}};

class StackOverflow : public testing::TestWithParam<std::tuple<StackCase, Program>> {};

void PrintTo(const StackCase &c, std::ostream *os) {
  *os << c.name;
}

// Infinite recursion ends as runtime error 202 at an instruction of the recursive function,
// whatever the stack limit.
TEST_P(StackOverflow, IsRuntimeError202InTheRecursion) {
  const auto &[limit, program] = GetParam();
  ChildOptions options;
  options.args = {"fault", "stack-overflow"};
  options.stack_limit_bytes = limit.limit_bytes;
  const ChildResult result = RunChild(program.path, options);
  const RuntimeLine line = SplitRuntimeLine(result.output);
  ASSERT_TRUE(line.found) << Describe(result);
  EXPECT_EQ(line.before, "stack-overflow\r\n") << Describe(result);
  EXPECT_EQ(line.code, 202) << Describe(result);
  EXPECT_EQ(result.exit_code, 202) << Describe(result);
  const std::vector<int> lines = ScenarioLinesAt(program.path, line.address);
  // Also guards the calls of front() below, which are undefined on an empty vector.
  ASSERT_THAT(lines, Not(IsEmpty())) << "address " << std::hex << line.address;
  // The overflow may strike at whichever instruction touches the stack first, so a range of lines
  // is accepted, not a single marker.
  const int begin = MarkerLine("recursion-begin");
  const int end = MarkerLine("recursion-end");
  EXPECT_GE(lines.front(), begin) << "address " << std::hex << line.address;
  EXPECT_LE(lines.front(), end) << "address " << std::hex << line.address;
}

INSTANTIATE_TEST_SUITE_P(Limits, StackOverflow,
                         testing::Combine(testing::ValuesIn(kStackLimits),
                                          testing::ValuesIn(kPrograms)),
                         [](const testing::TestParamInfo<std::tuple<StackCase, Program>> &test) {
                           return std::string(std::get<0>(test.param).name) +
                                  std::get<1>(test.param).name;
                         });

// With RLIMIT_STACK unlimited, a stack overflow is still told from a wild pointer: by the
// fault address against the faulting stack pointer.
TEST(UnlimitedStack, TellsStackOverflowFromAWildPointer) {
  struct Case {
    const char *what;
    int code;
  };
  // Both runs use the same options apart from the argument, so the differing codes, 202 and 216,
  // must come from how the runtime classifies the fault.
  for (const Case &c : {Case{"recursion", 202}, Case{"wild", 216}}) {
    ChildOptions options;
    options.args = {"unlimited-stack", c.what};
    options.stack_limit_bytes = 0;
    const ChildResult result = RunChild(RUNTIME_SCENARIOS_PATH, options);
    const RuntimeLine line = SplitRuntimeLine(result.output);
    // A failure here leaves the whole test, so the wild pointer is not tried if the recursion gave
    // no runtime line.
    ASSERT_TRUE(line.found) << c.what << ": " << Describe(result);
    EXPECT_EQ(line.before, std::string(c.what) + "\r\n") << Describe(result);
    EXPECT_EQ(line.code, c.code) << c.what << ": " << Describe(result);
    EXPECT_EQ(result.exit_code, c.code) << c.what << ": " << Describe(result);
  }
}

} // namespace
