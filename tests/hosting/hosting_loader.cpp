// SPDX-License-Identifier: MIT
// A program without Kestrune of its own that loads shared objects carrying a copy each, with
// dlopen's default RTLD_LOCAL. argv[1] names the scenario, the rest are the objects' paths.
// It narrates with direct writes to descriptor 1, which the report line also uses.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using Quotient = int32_t (*)(int32_t dividend, int32_t divisor);

volatile int32_t zero32 = 0;

void Say(const char *text) {
  if (write(1, text, std::strlen(text)) != static_cast<ssize_t>(std::strlen(text))) std::abort();
}

void SayQuotient(const char *who, int32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %d\n", who, static_cast<int>(value));
  Say(text);
}

void *Open(const char *path) {
  void *module = dlopen(path, RTLD_NOW);
  if (module == nullptr) {
    Say(dlerror());
    Say("\n");
    std::exit(2);
  }
  return module;
}

Quotient QuotientOf(void *module) {
  return reinterpret_cast<Quotient>(dlsym(module, "PluginQuotient"));
}

// A division by zero in the program's own code, which no trap covers.
void DivideByZero() {
  int32_t quotient = 7;
  int32_t remainder = 0;
  __asm__ __volatile__("cltd\n\tidivl %2" : "+a"(quotient), "=&d"(remainder) : "r"(zero32));
  SayQuotient("quotient", quotient);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const char *scenario = argv[1];
  if (std::strcmp(scenario, "dlclose-return") == 0 || std::strcmp(scenario, "dlclose-fault") == 0) {
    // The object that carries the serving copy is closed; the program goes on and ends.
    void *module = Open(argv[2]);
    SayQuotient("quotient", QuotientOf(module)(7, zero32));
    dlclose(module);
    Say("closed\n");
    if (std::strcmp(scenario, "dlclose-fault") == 0) DivideByZero();
    return 0;
  }
  if (std::strcmp(scenario, "two-copies") == 0 && argc >= 4) {
    // The second copy's message goes where the narration goes.
    dup2(1, 2);
    Quotient first = QuotientOf(Open(argv[2]));
    SayQuotient("first", first(7, zero32));
    Quotient second = QuotientOf(Open(argv[3]));
    SayQuotient("first", first(7, zero32));
    SayQuotient("second", second(8, 2));
    SayQuotient("first", first(9, zero32));
    return 0;
  }
  return 2;
}
