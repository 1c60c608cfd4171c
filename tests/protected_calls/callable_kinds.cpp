// SPDX-License-Identifier: MIT
// Every kind of callable that kestrune.hpp's protected calls take, each called once to return
// and once to fail with a division by zero; built as C++14 and as C++20. Writes one line a
// kind and a call: "KIND returned|quiet CODE VALUE", where VALUE shows the callable ran (and,
// for a function object, that it ran as itself, not as a copy).
#include "kestrune.hpp"

#include <cstdio>
#include <functional>

namespace {

volatile int32_t divisor = 1;
int32_t value = 0;

void PlainFunction() {
  value = Divide32(100, divisor);
}

struct Counter {
  int32_t calls = 0;
  void operator()() { calls = Divide32(calls + 1, divisor); }
};

struct ConstCounter {
  void operator()() const { value = Divide32(7, divisor); }
};

void Tell(const char *kind, const char *how, const TrapResult &result, int32_t seen) {
  std::printf("%s %s %d %d\n", kind, how, static_cast<int>(result.Code), static_cast<int>(seen));
}

// Runs `run` twice: with a divisor of 1 and a call that reports, then with 0 and a quiet one.
template <typename Run> void Both(const char *kind, Run run) {
  divisor = 1;
  value = 0;
  int32_t seen = 0;
  TrapResult returned = run(false, &seen);
  Tell(kind, "returned", returned, seen);
  divisor = 0;
  value = 0;
  seen = 0;
  TrapResult quiet = run(true, &seen);
  Tell(kind, "quiet", quiet, seen);
}

} // namespace

int main() {
  Both("function-name", [](bool quiet, int32_t *seen) {
    TrapResult result = quiet ? QuietTrapCall(PlainFunction) : TrapCall(PlainFunction);
    *seen = value;
    return result;
  });
  Both("function-pointer", [](bool quiet, int32_t *seen) {
    void (*pointer)() = PlainFunction;
    TrapResult result = quiet ? QuietTrapCall(pointer) : TrapCall(pointer);
    *seen = value;
    return result;
  });
  Both("function-pointer-value", [](bool quiet, int32_t *seen) {
    TrapResult result = quiet ? QuietTrapCall(&PlainFunction) : TrapCall(&PlainFunction);
    *seen = value;
    return result;
  });
  Both("function-reference", [](bool quiet, int32_t *seen) {
    void (&reference)() = PlainFunction;
    TrapResult result = quiet ? QuietTrapCall(reference) : TrapCall(reference);
    *seen = value;
    return result;
  });
  Both("lambda", [](bool quiet, int32_t *seen) {
    int32_t local = 0;
    auto lambda = [&local] { local = Divide32(42, divisor); };
    TrapResult result = quiet ? QuietTrapCall(lambda) : TrapCall(lambda);
    *seen = local;
    return result;
  });
  Both("temporary-lambda", [](bool quiet, int32_t *seen) {
    int32_t local = 0;
    TrapResult result = quiet ? QuietTrapCall([&local] { local = Divide32(43, divisor); })
                              : TrapCall([&local] { local = Divide32(43, divisor); });
    *seen = local;
    return result;
  });
  Both("mutable-lambda", [](bool quiet, int32_t *seen) {
    auto lambda = [seen, count = 4]() mutable { *seen = Divide32(++count, divisor); };
    return quiet ? QuietTrapCall(lambda) : TrapCall(lambda);
  });
  Both("function-object", [](bool quiet, int32_t *seen) {
    Counter counter;
    TrapResult result = quiet ? QuietTrapCall(counter) : TrapCall(counter);
    *seen = counter.calls;
    return result;
  });
  Both("const-function-object", [](bool quiet, int32_t *seen) {
    const ConstCounter counter{};
    TrapResult result = quiet ? QuietTrapCall(counter) : TrapCall(counter);
    *seen = value;
    return result;
  });
  Both("std-function", [](bool quiet, int32_t *seen) {
    std::function<void()> function = PlainFunction;
    TrapResult result = quiet ? QuietTrapCall(function) : TrapCall(function);
    *seen = value;
    return result;
  });
  std::fflush(stdout);
  Halt(0);
}
