// SPDX-License-Identifier: MIT
// Scenarios for the tests of ArmTrap() and RecoveryPoint(), one chosen by argv[1], with its
// argument in argv[2]. Each scenario tells what it sees with direct writes to descriptor 1,
// which the report line also uses, so the output is in program order through a pipe too.
//
// Lines that a test finds by an error address carry a "// at:NAME" marker at their end; the
// test looks the marker up in this file, so no line number is written down.
#include "kestrune.h"
#include "opaque_operands.h"
#include "process_status.h"
#include "scenarios.h"
#include "stack_overflow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define STACK_POINTER(variable) __asm__ __volatile__("movq %%rsp, %0" : "=r"(variable))

// stretch_declarations.c: declarations of every kind C has in a stretch.
extern "C" int DeclarationsInC(void);

// leaf_stretches.cpp, built with -O2 whatever the build's own flags.
int32_t LeafQuotient(int32_t dividend, int32_t divisor);
void TailCallAfterStretch(int32_t divisor, void (*then)(int32_t quotient));

namespace {

using kestrune_test::Say;

// A value the compiler cannot see through, for the values that live across a stretch.
volatile uint64_t seed = 1000;

TrapRecord *Bound() {
  return reinterpret_cast<TrapRecord *>(TrapAddress);
}

// The thread's innermost open stretch, or null.
const KestruneActivation *Innermost() {
  return KestruneThreadTraps.Chain;
}

// What an arming has just done: pointed TrapAddress at a record of the recovery kind, whose
// stretch is the thread's innermost open one, and saved the arming function's stack and frame
// pointers in it.
void TellBinding(const char *which, uint64_t rsp, void *frame) {
  TrapRecord *record = Bound();
  const KestruneActivation *open = Innermost();
  if (record == nullptr || !IsTrapHead(record) ||
      TrapRecordDescriptor(record)->Kind != KESTRUNE_RECOVERY_KIND || open == nullptr) {
    Say("%s arming: bound nothing\n", which);
    return;
  }
  Say("%s arming: context for it %d, signature %d, rsp %d, rbp %d\n", which, open->Record == record,
      std::memcmp(record->Signature, "$TRAP$", 6) == 0, open->Rsp == rsp,
      open->Rbp == reinterpret_cast<uint64_t>(frame));
}

// --- Resuming after a fault ----------------------------------------------------------------

volatile int calls = 0;

// A real call at every level: the empty asm keeps the compiler from turning the recursion
// into a loop.
__attribute__((noinline)) int32_t Descend(int depth) {
  calls = calls + 1;
  if (depth == 0) return Divide32(one32, zero32); // at:descend-divide
  int32_t below = Descend(depth - 1);
  __asm__ __volatile__("" : "+r"(below));
  return below + 1;
}

// The trap armed here fires 100 calls further down.
__attribute__((noinline)) void ArmAboveDescent() {
  volatile int kept = 17;
  volatile int changed = 0;
  ArmTrap();
  changed = 1;
  sink = Descend(99); // the 100th call down faults
  changed = 2;
  RecoveryPoint();
  InstallHandler();
  Say("resumed in the arming function: kept %d, changed %d, calls %d\n", kept, changed, calls);
}

// The caller keeps values in callee-saved registers across the call: the resume must give
// them back as the arming function found them, and the return must find its way.
int Nested(const char *) {
  // Each read of the volatile seed is its own value, so all six live across the call.
  uint64_t a = seed * 3 + 1, b = seed * 5 + 2, c = seed * 7 + 3, d = seed * 11 + 4,
           e = seed * 13 + 5, f = seed * 17 + 6;
  ArmAboveDescent();
  Say("back in the caller: %llu %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(a),
      static_cast<unsigned long long>(b), static_cast<unsigned long long>(c),
      static_cast<unsigned long long>(d), static_cast<unsigned long long>(e),
      static_cast<unsigned long long>(f));
  Halt(5);
}

// Two pairs in a row: each arming binds to the recovery point after it.
int TwoPairs(const char *) {
  uint64_t rsp = 0;
  TrapRecord *first = nullptr, *second = nullptr;

  ArmTrap();
  STACK_POINTER(rsp);
  TellBinding("first", rsp, __builtin_frame_address(0));
  first = Bound();
  sink = Divide32(one32, zero32); // at:first-pair-divide
  RecoveryPoint();
  InstallHandler();
  Say("after the first recovery point\n");

  ArmTrap();
  STACK_POINTER(rsp);
  TellBinding("second", rsp, __builtin_frame_address(0));
  second = Bound();
  Say("second record another %d\n", second != first);
  sink = Divide32(one32, zero32); // at:second-pair-divide
  RecoveryPoint();
  InstallHandler();
  Say("after the second recovery point\n");
  Halt(6);
}

// --- Many faults ---------------------------------------------------------------------------

// What the process holds after a round: its descriptors, its stack pointer, and the anonymous
// memory its page tables map (heap, stacks, data), which any leak grows. Mapped code and files
// are left out: the kernel maps and drops their pages as it likes, a few dozen at a time.
struct Sample {
  int descriptors;
  uint64_t rsp;
  long anonymous_kib;
};

Sample TakeSample(uint64_t rsp) {
  return {kestrune_test::OpenDescriptors(), rsp, kestrune_test::MappedKiB("Anonymous:")};
}

// Reads back the reports from `fd`: how many lines, and how many differ from the first.
void CountReports(int fd, long *lines, long *differing, char *first, size_t first_size) {
  static char chunk[65536];
  char line[256];
  size_t length = 0;
  *lines = *differing = 0;
  first[0] = '\0';
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (length < sizeof line - 1) line[length++] = chunk[i];
      if (chunk[i] != '\n') continue;
      line[length] = '\0';
      if (*lines == 0) std::snprintf(first, first_size, "%s", line);
      if (std::strcmp(line, first) != 0) ++*differing;
      ++*lines;
      length = 0;
    }
  }
  if (length != 0) ++*differing; // a line without its end
}

// A trap armed again in every round of a loop, and a fault in every round. The reports go
// to a memory file while the loop runs. Samples are taken after the first hundredth of the
// rounds, when everything the loop touches has been touched once, and after each further
// quarter.
int ManyFaults(const char *argument) {
  constexpr int kSamples = 5;
  const int rounds = static_cast<int>(std::strtol(argument, nullptr, 10));
  int sample_rounds[kSamples] = {rounds / 100, rounds / 4, rounds / 2, rounds / 4 * 3, rounds};
  int reports = memfd_create("reports", MFD_CLOEXEC);
  int terminal = dup(1);
  if (reports < 0 || terminal < 0 || dup2(reports, 1) != 1) std::abort();

  volatile int survived = 0;
  Sample samples[kSamples] = {};
  int taken = 0;
  for (int round = 1; round <= rounds; ++round) {
    ArmTrap();
    sink = Divide32(one32, zero32);
    RecoveryPoint();
    InstallHandler();
    survived = survived + 1;
    if (taken < kSamples && round == sample_rounds[taken]) {
      uint64_t rsp;
      STACK_POINTER(rsp);
      samples[taken++] = TakeSample(rsp);
    }
  }

  if (dup2(terminal, 1) != 1) std::abort();
  close(terminal);
  long lines = 0, differing = 0;
  char first[256];
  CountReports(reports, &lines, &differing, first, sizeof first);
  close(reports);
  Say("survived %d\n", survived);
  Say("reports %ld, differing %ld\n", lines, differing);
  Say("first report %s", first);
  Say("after rounds");
  for (int i = 0; i < kSamples; ++i)
    Say(" %d", sample_rounds[i]);
  Say(":\ndescriptors");
  for (int i = 0; i < kSamples; ++i)
    Say(" %d", samples[i].descriptors);
  Say("\nstack pointer");
  for (int i = 0; i < kSamples; ++i)
    Say(" %llx", static_cast<unsigned long long>(samples[i].rsp));
  Say("\nanonymous kB");
  for (int i = 0; i < kSamples; ++i)
    Say(" %ld", samples[i].anonymous_kib);
  Say("\n");
  Halt(0);
}

// --- Without the handler -------------------------------------------------------------------

// After a resume the handler is out of the exit chain until the program puts it back: a
// second fault is the runtime's own error, whether a trap is armed for it or not.
int SecondFault(const char *argument) {
  const bool rearm = std::strcmp(argument, "rearmed") == 0;
  ArmTrap();
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  Say("resumed, handler in the slot %d\n", ExitProcedure == TerminationHandler);
  if (rearm) {
    ArmTrap();
    sink = Divide32(one32, zero32); // at:second-fault-armed
    RecoveryPoint();
  } else {
    sink = Divide32(one32, zero32); // at:second-fault
  }
  Say("resumed again\n");
  Halt(0);
}

// --- Halts ---------------------------------------------------------------------------------

// A halt inside the stretch resumes at the recovery point, without a report.
int CatchHalt(const char *) {
  volatile int changed = 0;
  ArmTrap();
  changed = 1;
  if (opaque_true) Halt(3);
  changed = 2;
  RecoveryPoint();
  Say("resumed: changed %d, ExitCode %d, ErrorAddress %u, IoResult %d, slot empty %d, "
      "TrapAddress nil %d\n",
      changed, ExitCode, ErrorAddress, IoResult, ExitProcedure == nullptr, TrapAddress == nullptr);
  InstallHandler();
  Halt(7);
}

// A halt caught in every round of a counted loop. The counter lives across the stretch and
// the halt cannot return, so the compiler would like to keep the counter in a register and
// store it only on the path that falls through to the recovery point; every resume would
// then read a stale count.
[[noreturn]] __attribute__((noinline)) void CaughtHaltsInLoop() {
  int32_t caught = 0;
  for (int32_t i = 0; i < 1000; ++i) {
    ArmTrap();
    if (opaque_true) Halt(0);
    RecoveryPoint();
    InstallHandler(); // the halt's termination took the handler out of the slot
    ++caught;
  }
  WriteInteger(caught);
  WriteLineEnd();
  IoCheck();
  Halt(0);
}

int CaughtHalts(const char *) {
  CaughtHaltsInLoop();
}

// A recovery point passed without a fault leaves its stretch: the end of the program, by the
// halt named in the argument ("halt:N", "exit:N", "return:N"), does not come back to it.
int CatchEnd(const char *argument) {
  volatile int passes = 0;
  FarProcedure armed = nullptr;
  ArmTrap();
  armed = TrapAddress;
  Say("in the stretch\n");
  RecoveryPoint();
  passes = passes + 1;
  Say("after the recovery point, pass %d: ExitCode %d, ErrorAddress %u, TrapAddress names it "
      "%d, nil %d\n",
      passes, ExitCode, ErrorAddress, TrapAddress == armed, TrapAddress == nullptr);
  if (passes == 1) {
    int code = static_cast<int>(std::strtol(std::strchr(argument, ':') + 1, nullptr, 10));
    if (std::strncmp(argument, "halt:", 5) == 0) Halt(static_cast<int16_t>(code));
    if (std::strncmp(argument, "exit:", 5) == 0) std::exit(code);
    return code;
  }
  Halt(9);
}

// --- A trap procedure in front of a recovery point -----------------------------------------

FarProcedure saved_trap;

void RestoringWatcher() {
  Say("watcher: ExitCode %d, ErrorAddress %u, dispatched to the watcher %d\n", ExitCode,
      ErrorAddress, TrapAddress == RestoringWatcher);
  TrapAddress = saved_trap;
}

// "divide" or "halt": how the stretch ends.
int WatcherRestores(const char *argument) {
  const bool halt = std::strcmp(argument, "halt") == 0;
  ArmTrap();
  saved_trap = TrapAddress;
  TrapAddress = RestoringWatcher;
  if (halt && opaque_true) Halt(4);
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  Say("resumed: ExitCode %d, TrapAddress nil %d\n", ExitCode, TrapAddress == nullptr);
  InstallHandler();
  Halt(8);
}

// --- Long stretches -----------------------------------------------------------------------

void Sentinel() {
  Say("sentinel called: ExitCode %d\n", ExitCode);
  TrapAddress = nullptr;
}

// A stretch of kLength bytes of code between the arming and the recovery point, jumped
// over: "fault" faults in the stretch, "pass" does not. An arming binds however far its
// recovery point lies.
template <int kLength> __attribute__((noinline)) void ArmAcross(bool fault) {
  volatile int kept = 23;
  const uint64_t base = seed;
  uint64_t a = seed + 1, b = seed + 2, c = seed + 3, d = seed + 4, e = seed + 5;
  uint64_t rsp_before = 0, rsp_after = 0;
  void *frame = __builtin_frame_address(0);
  const char *bound = nullptr;
  TrapAddress = Sentinel;
  STACK_POINTER(rsp_before);
  ArmTrap();
  STACK_POINTER(rsp_after);
  bound = TrapAddress == Sentinel          ? "nothing"
          : Innermost()->Record == Bound() ? "the recovery point"
                                           : "something else";
  Say("length %d: bound %s; rsp kept %d, rbp kept %d, kept %d, values %llu\n", kLength, bound,
      rsp_before == rsp_after, __builtin_frame_address(0) == frame, kept,
      static_cast<unsigned long long>(a + b + c + d + e - 5 * base));
  if (fault) sink = Divide32(one32, zero32);
  __asm__ __volatile__("jmp 4f\n\t"
                       ".skip %c0, 0x90\n"
                       "4:"
                       :
                       : "i"(kLength)
                       : KESTRUNE_CLOBBERS_ALL);
  RecoveryPoint();
  Say("after the recovery point: kept %d, TrapAddress %s\n", kept,
      TrapAddress == nullptr    ? "nil"
      : TrapAddress == Sentinel ? "the sentinel"
                                : "a record");
  TrapAddress = nullptr;
}

// "LENGTH/fault" or "LENGTH/pass".
int Reach(const char *argument) {
  const bool fault = std::strstr(argument, "/fault") != nullptr;
  uint64_t a = seed * 3 + 1, b = seed * 5 + 2, c = seed * 7 + 3, d = seed * 11 + 4,
           e = seed * 13 + 5;
  switch (std::strtol(argument, nullptr, 10)) {
  case 16394:
    ArmAcross<16394>(fault);
    break;
  case 200000:
    ArmAcross<200000>(fault);
    break;
  default:
    std::abort();
  }
  InstallHandler();
  Say("back in the caller: %llu %llu %llu %llu %llu\n", static_cast<unsigned long long>(a),
      static_cast<unsigned long long>(b), static_cast<unsigned long long>(c),
      static_cast<unsigned long long>(d), static_cast<unsigned long long>(e));
  Halt(10);
}

// --- Nesting -------------------------------------------------------------------------------

// A pair of its own, called inside a stretch: it fires ("fires"), passes ("passes"), or is left
// by a return from inside it ("returns").
__attribute__((noinline)) void HelperPair(const char *how) {
  const bool fires = std::strcmp(how, "fires") == 0;
  ArmTrap();
  Say("in the helper's stretch\n");
  if (fires) sink = Divide32(one32, zero32);
  if (std::strcmp(how, "returns") == 0 && opaque_true) return;
  RecoveryPoint();
  if (fires) InstallHandler();
  Say("after the helper's recovery point\n");
}

// Pairs nested, "inner/HOW" in this function, "call/HOW" in a function the outer stretch calls
// (HelperPair): the inner arming takes TrapAddress over, and whether its stretch fires, passes
// or is left by a return, the outer trap is back after it. The outer stretch's next fault then
// resumes at the outer recovery point, which puts back the sentinel the outer arming found.
int Nest(const char *argument) {
  const bool in_call = std::strncmp(argument, "call/", 5) == 0;
  const char *how = std::strchr(argument, '/') + 1;
  const bool fires = std::strcmp(how, "fires") == 0;
  volatile int outer_resumed = 0;
  FarProcedure outer = nullptr;
  TrapAddress = Sentinel;
  ArmTrap();
  outer = TrapAddress;
  Say("after the outer arming: TrapAddress %s\n",
      TrapAddress == Sentinel ? "unchanged" : "a record");
  if (in_call) {
    HelperPair(how);
  } else {
    ArmTrap();
    Say("after the inner arming: TrapAddress %s\n",
        TrapAddress == outer ? "the outer record" : "another record");
    if (fires) sink = Divide32(one32, zero32);
    RecoveryPoint();
    if (fires) InstallHandler();
  }
  Say("after the inner pair: ExitCode %d, TrapAddress the outer record %d\n", ExitCode,
      TrapAddress == outer);
  outer_resumed = 1;
  sink = Divide32(one32, zero32);
  outer_resumed = 2;
  RecoveryPoint();
  InstallHandler();
  Say("resumed at the outer recovery point %d: TrapAddress the sentinel %d\n", outer_resumed == 1,
      TrapAddress == Sentinel);
  Halt(11);
}

// --- Other faults --------------------------------------------------------------------------

void Provoke(const char *kind) {
  if (std::strcmp(kind, "divide") == 0) sink = Divide32(one32, zero32);
  if (std::strcmp(kind, "stack") == 0) sink = Recurse(0);
  if (std::strcmp(kind, "memory") == 0) *null_target = 1;
  if (std::strcmp(kind, "error") == 0 && opaque_true) RunError(106);
  if (std::strcmp(kind, "halt") == 0 && opaque_true) Halt(3);
}

// One round: the fault of `kind` in a stretch, trapped and resumed, with an unchecked I/O
// failure pending when it happens.
__attribute__((noinline)) void TrapOnce(const char *kind, int round) {
  volatile int changed = 0;
  ArmTrap();
  changed = round * 10;
  IoResult = 106;
  Provoke(kind);
  changed = -1;
  RecoveryPoint();
  InstallHandler();
  Say("round %d: changed %d, ExitCode %d, ErrorAddress %u, IoResult %d\n", round, changed, ExitCode,
      ErrorAddress, IoResult);
}

int FaultKind(const char *kind) {
  TrapOnce(kind, 1);
  TrapOnce(kind, 2);
  Halt(11);
}

// --- Arming again ---------------------------------------------------------------------------

TrapRecord *first_record;

__attribute__((noinline)) void ArmAndMaybeFault(int round) {
  TrapRecord *volatile record = nullptr;
  ArmTrap();
  record = Bound();
  if (round == 1) first_record = record;
  Say("round %d armed: open %d, same record %d\n", round,
      Innermost() != nullptr && Innermost()->Record == record, record == first_record);
  if (round == 1) sink = Divide32(one32, zero32);
  RecoveryPoint();
  Say("round %d after the recovery point: open %d, TrapAddress names it %d, nil %d\n", round,
      Innermost() != nullptr, TrapAddress == reinterpret_cast<FarProcedure>(record),
      TrapAddress == nullptr);
  if (round == 1) InstallHandler();
}

// The same pair twice: the first round fires, the second passes. Either way the recovery point
// leaves the stretch and puts back the TrapAddress its arming found (nil).
int FiredReset(const char *) {
  ArmAndMaybeFault(1);
  ArmAndMaybeFault(2);
  Halt(12);
}

// --- A pair inside a loop ------------------------------------------------------------------

// The pair in the body of a loop, re-armed in every round: "branchy" faults in every round
// after a chain of tests, "fired" faults in the first round only.
int RearmInLoop(const char *shape) {
  const bool branchy = std::strcmp(shape, "branchy") == 0;
  TrapRecord *volatile record = nullptr;
  volatile int round = 1;
  while (round <= 2) {
    volatile int changed = 0;
    ArmTrap();
    record = Bound();
    changed = round * 10;
    if (branchy) {
      Provoke("divide");
    } else {
      Say("round %d armed: open %d\n", round, Innermost() != nullptr);
      if (round == 1) sink = Divide32(one32, zero32);
    }
    changed = -1;
    RecoveryPoint();
    Say("round %d: changed %d, open %d, TrapAddress names it %d, nil %d\n", round, changed,
        Innermost() != nullptr, TrapAddress == reinterpret_cast<FarProcedure>(record),
        TrapAddress == nullptr);
    InstallHandler();
    round = round + 1;
  }
  Halt(13);
}

// --- Declarations in a stretch -------------------------------------------------------------

// Declarations of every kind in a stretch: scalars with initialisers, a std::string, a try
// block's locals and a range-for. The fault after them resumes at the recovery point, where
// they end: their names are declared again after it.
int Declarations(const char *) {
  volatile int stage = 0;
  ArmTrap();
  const int count = 3;
  int total = count * 2;
  std::string text(static_cast<std::size_t>(count), 'x');
  for (const char c : text)
    total += c == 'x';
  try {
    const std::string inside = text + "y";
    if (opaque_true) throw inside.size();
  } catch (std::size_t size) {
    const int caught = static_cast<int>(size);
    total += caught;
  }
  Say("in the stretch: total %d, text %s\n", total, text.c_str());
  stage = 1;
  sink = Divide32(one32, zero32);
  stage = 2;
  RecoveryPoint();
  InstallHandler();
  const std::string text = "after the recovery point";
  const int total = stage;
  Say("resumed: %s, stage %d\n", text.c_str(), total);
  Halt(14);
}

#if !defined(__clang__) || __clang_major__ >= 19
// Two pairs with declarations between them, at the function's own block level: each fault
// resumes at its own recovery point, the declarations between them made once.
int DeclarationsBetween(const char *) {
  ArmTrap();
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  InstallHandler();
  const std::string between = "between";
  volatile int number = 5;
  ArmTrap();
  std::string inner = between + " the pairs";
  number = number + static_cast<int>(inner.size());
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  InstallHandler();
  Say("after both: %s %d\n", between.c_str(), number);
  Halt(15);
}
#endif

int CDeclarations(const char *) {
  return DeclarationsInC();
}

// --- Functions that call nothing of their own ----------------------------------------------

void TellQuotient(int32_t quotient) {
  Say("after the stretch before the tail call: quotient %d\n", quotient);
}

// A leaf's stretch, and one in a function whose only call is a tail call after the pair: each
// faults once and resumes, then passes.
int Leaf(const char *) {
  Say("leaf: quotient %d\n", LeafQuotient(100, zero32));
  InstallHandler();
  Say("leaf: quotient %d\n", LeafQuotient(100, 4));
  TailCallAfterStretch(zero32, TellQuotient);
  InstallHandler();
  TailCallAfterStretch(5, TellQuotient);
  Halt(17);
}

// --- A trap that names another stretch's record --------------------------------------------

// A code address as the report writes it, SSSS:OOOO: its distance from the load address of the
// module that holds it.
void SayAddress(const char *label, const void *code) {
  Dl_info info;
  link_map *module = nullptr;
  if (dladdr1(code, &info, reinterpret_cast<void **>(&module), RTLD_DL_LINKMAP) == 0 ||
      module == nullptr)
    std::abort();
  const uintptr_t distance = reinterpret_cast<uintptr_t>(code) - module->l_addr;
  Say("%s %04X:%04X\n", label, static_cast<unsigned>(distance >> 16 & 0xFFFF),
      static_cast<unsigned>(distance & 0xFFFF));
}

__attribute__((noinline)) void DivideBelow() {
  sink = Divide32(one32, zero32); // at:earlier-record-divide
}

// TrapAddress set back, inside a second stretch, to the record of a first stretch that has been
// left; then a call, in which the fault comes. The first stretch is not open: the fault ends
// the program with its report, never at the first recovery point.
int EarlierRecord(const char *) {
  FarProcedure first = nullptr;
  ArmTrap();
  first = TrapAddress;
  RecoveryPoint();
  SayAddress("first record at", reinterpret_cast<const void *>(first));
  ArmTrap();
  TrapAddress = first;
  DivideBelow();
  RecoveryPoint();
  Say("resumed at the second recovery point\n");
  Halt(16);
}

// --- The code a trap procedure leaves -----------------------------------------------------

void SetsCodeSeven() {
  Say("trap procedure: ExitCode %d\n", ExitCode);
  ExitCode = 7;
  TrapAddress = nullptr;
}

// A trap procedure changes ExitCode: the program ends with the code it left. "divide" or
// "halt": what ends the program.
int TrapProcedureCode(const char *how) {
  TrapAddress = SetsCodeSeven;
  if (std::strcmp(how, "halt") == 0) Halt(3);
  sink = Divide32(one32, zero32);
  Say("not ended\n");
  Halt(1);
}

// --- Writable code -------------------------------------------------------------------------

// The process's mappings after a trap has fired and resumed, for the test to check.
int Mappings(const char *) {
  ArmTrap();
  sink = Divide32(one32, zero32);
  RecoveryPoint();
  InstallHandler();
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  static char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
    if (write(1, chunk, static_cast<size_t>(n)) != n) std::abort();
  close(fd);
  Halt(0);
}

struct Scenario {
  const char *name;
  int (*run)(const char *argument);
};

constexpr Scenario kScenarios[] = {
    {"nested", Nested},
    {"two-pairs", TwoPairs},
    {"many-faults", ManyFaults},
    {"second-fault", SecondFault},
    {"catch-halt", CatchHalt},
    {"catch-end", CatchEnd},
    {"caught-halts", CaughtHalts},
    {"watcher-restores", WatcherRestores},
    {"reach", Reach},
    {"nest", Nest},
    {"fault-kind", FaultKind},
    {"fired-reset", FiredReset},
    {"rearm-in-loop", RearmInLoop},
    {"mappings", Mappings},
    {"declarations", Declarations},
#if !defined(__clang__) || __clang_major__ >= 19
    {"declarations-between", DeclarationsBetween},
#endif
    {"c-declarations", CDeclarations},
    {"leaf", Leaf},
    {"earlier-record", EarlierRecord},
    {"trap-procedure-code", TrapProcedureCode},
};

} // namespace

int main(int argc, char **argv) {
  // Armed in main itself.
  if (argc >= 2 && std::strcmp(argv[1], "in-main") == 0) {
    volatile int kept = 41;
    volatile int changed = 0;
    ArmTrap();
    changed = 1;
    sink = Divide32(one32, zero32); // at:main-divide
    changed = 2;
    RecoveryPoint();
    InstallHandler();
    Say("resumed in main: kept %d, changed %d\n", kept, changed);
    Halt(4);
  }
  if (argc >= 2)
    for (const Scenario &scenario : kScenarios)
      if (std::strcmp(argv[1], scenario.name) == 0) return scenario.run(argc > 2 ? argv[2] : "");
  std::fprintf(stderr, "usage: %s SCENARIO [ARGUMENT]\n", argv[0]);
  Halt(2);
}
