// SPDX-License-Identifier: MIT
// Protected calls and stretches left by a longjmp out of them, as hosts that raise their own
// errors that way do (Lua, libpng, libjpeg): plain setjmp/longjmp, _longjmp and siglongjmp (all
// three __longjmp_chk in the fortified build of this program), and a Lua host whose C
// functions raise Lua errors inside protected procedures. One scenario is chosen by argv[1].
// Each narrates with direct writes to descriptor 1, in order with the report lines.
#include "kestrune.h"
#include "opaque_operands.h"
#include "scenarios.h"
#include "trap_ending.h"

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <setjmp.h>
#include <string>

#ifdef KESTRUNE_TEST_LUA
#include <lua.hpp>
#endif

namespace {

using kestrune_test::EndingName;
using kestrune_test::Say;

void TellResult(const char *what, TrapResult result) {
  Say("%s: %s, code %d; trap nil %d\n", what, EndingName(result.Ending), result.Code,
      TrapAddress == nullptr);
}

std::jmp_buf out;

void LongjmpOut(void *) {
  std::longjmp(out, 1);
}

void Divide(void *) {
  sink = Divide32(one32, zero32);
}

// Three calls from the same place, each left by a longjmp: the chain and TrapAddress are as
// before each time, a fault then goes to a new call, and the halt at the end ends the program
// (a chain that named a dead call would loop or resume it).
int Repeated(const char *) {
  volatile int round = 1;
  while (round <= 3) {
    if (setjmp(out) == 0) TrapCall(LongjmpOut, nullptr);
    Say("round %d: left by longjmp; trap nil %d\n", static_cast<int>(round),
        TrapAddress == nullptr);
    round = round + 1;
  }
  TellResult("then a fault", QuietTrapCall(Divide, nullptr));
  Halt(0);
}

std::jmp_buf inner_out;

void LongjmpInner(void *) {
  std::longjmp(inner_out, 1);
}

// An outer protected call whose procedure makes an inner one that a longjmp leaves, back into
// the outer procedure, which then faults: the outer call takes the fault.
void OuterThenFault(void *) {
  if (setjmp(inner_out) == 0) TrapCall(LongjmpInner, nullptr);
  Say("outer procedure: inner call left; trap is the outer call's %d\n", TrapAddress != nullptr);
  sink = Divide32(one32, zero32);
  Say("not reached\n");
}

int OuterCall(const char *) {
  TellResult("outer call", TrapCall(OuterThenFault, nullptr));
  Halt(0);
}

// Two calls nested in an armed stretch, both left by one longjmp to a function the stretch
// calls: the stretch's trap is TrapAddress again and takes a later fault there.
void NestedInner(void *) {
  std::longjmp(out, 1);
}

void NestedOuter(void *) {
  TrapCall(NestedInner, nullptr);
  Say("not reached\n");
}

__attribute__((noinline)) void CallBothAndJumpBack() {
  if (setjmp(out) == 0) TrapCall(NestedOuter, nullptr);
}

int OuterStretch(const char *) {
  volatile int resumed = 0;
  FarProcedure armed = nullptr;
  ArmTrap();
  armed = TrapAddress;
  CallBothAndJumpBack();
  Say("left both calls; trap is the stretch's %d\n", TrapAddress == armed);
  sink = Divide32(one32, zero32);
  resumed = -1;
  RecoveryPoint();
  InstallHandler();
  Say("resumed in the stretch %d\n", resumed == 0);
  TellResult("a new call then", QuietTrapCall(Divide, nullptr));
  Halt(0);
}

// --- Stretches left by a jump ---------------------------------------------------------------

std::jmp_buf stretch_out;
sigjmp_buf signal_out;

// Jumps back to LeaveByJump with `kind`: longjmp, _longjmp or siglongjmp.
[[noreturn]] void JumpBack(const char *kind) {
  if (std::strcmp(kind, "_longjmp") == 0) _longjmp(stretch_out, 1);
  if (std::strcmp(kind, "siglongjmp") == 0) siglongjmp(signal_out, 1);
  std::longjmp(stretch_out, 1);
}

__attribute__((noinline)) void ArmAndJump(const char *kind) {
  ArmTrap();
  Say("armed\n");
  if (opaque_true) JumpBack(kind);
  RecoveryPoint();
  Say("resumed in the stretch the jump left\n");
}

void ArmAndJumpInCall(void *kind) {
  ArmAndJump(static_cast<const char *>(kind));
}

__attribute__((noinline)) void ArmBelow(const char *kind, bool in_call) {
  if (in_call)
    TrapCall(ArmAndJumpInCall, const_cast<char *>(kind));
  else
    ArmAndJump(kind);
}

// Arms a stretch further down, directly or inside a protected call, which jumps back here out
// of it with `kind`.
__attribute__((noinline)) void LeaveByJump(const char *kind, bool in_call) {
  if (std::strcmp(kind, "_longjmp") == 0) {
    if (_setjmp(stretch_out) == 0) ArmBelow(kind, in_call);
  } else if (std::strcmp(kind, "siglongjmp") == 0) {
    if (sigsetjmp(signal_out, 1) == 0) ArmBelow(kind, in_call);
  } else {
    if (setjmp(stretch_out) == 0) ArmBelow(kind, in_call);
  }
}

// "KIND/WHERE", or "call-KIND/WHERE" for a stretch inside a protected call: a stretch left by
// a jump of KIND, then a fault WHERE: "caller", here, outside any stretch, which ends the
// program with the report; or "enclosing", inside a stretch open around the jump, which
// resumes there.
int JumpOut(const char *argument) {
  const bool in_call = std::strncmp(argument, "call-", 5) == 0;
  std::string kind(argument + (in_call ? 5 : 0));
  const bool enclosing = kind.ends_with("/enclosing");
  kind.resize(kind.find('/'));
  if (enclosing) {
    volatile int resumed = 0;
    FarProcedure armed = nullptr;
    ArmTrap();
    armed = TrapAddress;
    LeaveByJump(kind.c_str(), in_call);
    Say("jumped back: trap is the enclosing stretch's %d\n", TrapAddress == armed);
    sink = Divide32(one32, zero32);
    resumed = -1;
    RecoveryPoint();
    InstallHandler();
    Say("resumed in the enclosing stretch %d\n", resumed == 0);
    Halt(0);
  }
  LeaveByJump(kind.c_str(), in_call);
  Say("jumped back: trap nil %d\n", TrapAddress == nullptr);
  sink = Divide32(one32, zero32);
  Say("not ended\n");
  Halt(3);
}

// Whether longjmp is __longjmp_chk in this build.
int Fortified(const char *) {
  Say("fortified %d\n", __USE_FORTIFY_LEVEL > 0);
  Halt(0);
}

#ifdef KESTRUNE_TEST_LUA
// A Lua host written the natural way: a C function divides in a protected call whose procedure
// checks its arguments with luaL_check* (a Lua error: a longjmp out of the call) and divides
// with Divide32 (a fault, which the call takes and the function turns into a Lua error).
struct Division {
  lua_State *state;
  int32_t quotient;
};

void CheckedDivide(void *argument) {
  auto *division = static_cast<Division *>(argument);
  const auto dividend = static_cast<int32_t>(luaL_checkinteger(division->state, 1));
  const auto divisor = static_cast<int32_t>(luaL_checkinteger(division->state, 2));
  division->quotient = Divide32(dividend, divisor);
}

int LuaDivide(lua_State *state) {
  Division division = {state, 0};
  const TrapResult result = QuietTrapCall(CheckedDivide, &division);
  if (result.Ending != TrapReturned) return luaL_error(state, "runtime error %d", result.Code);
  lua_pushinteger(state, division.quotient);
  return 1;
}

const char kScript[] = R"(
local quotients, faults, bad = 0, 0, 0
for i = 1, 3000 do
  local divisor = ({3, 0, "x"})[i % 3 + 1]
  local ok, answer = pcall(divide, 9, divisor)
  if ok then quotients = quotients + answer
  elseif string.find(answer, "runtime error 200") then faults = faults + 1
  else bad = bad + 1 end
end
return quotients, faults, bad
)";

// The whole script in one protected call, with the C function's own calls inside it.
void RunScript(void *argument) {
  auto *state = static_cast<lua_State *>(argument);
  if (luaL_dostring(state, kScript) != LUA_OK) {
    Say("script failed: %s\n", lua_tostring(state, -1));
    return;
  }
  Say("quotients %lld, faults %lld, bad arguments %lld; trap is the script's call %d\n",
      static_cast<long long>(lua_tointeger(state, -3)),
      static_cast<long long>(lua_tointeger(state, -2)),
      static_cast<long long>(lua_tointeger(state, -1)), TrapAddress != nullptr);
}

int Lua(const char *) {
  lua_State *state = luaL_newstate();
  luaL_openlibs(state);
  lua_register(state, "divide", LuaDivide);
  TellResult("script", TrapCall(RunScript, state));
  lua_close(state);
  TellResult("then a fault", QuietTrapCall(Divide, nullptr));
  Halt(0);
}
#endif

const kestrune_test::Scenario kScenarios[] = {
    {"repeated", Repeated}, {"outer-call", OuterCall}, {"outer-stretch", OuterStretch},
    {"jump-out", JumpOut},  {"fortified", Fortified},
#ifdef KESTRUNE_TEST_LUA
    {"lua", Lua},
#endif
};

} // namespace

int main(int argc, char **argv) {
  return kestrune_test::RunNamedScenario(argc, argv, kScenarios,
                                         "usage: longjmp_scenarios SCENARIO\n");
}
