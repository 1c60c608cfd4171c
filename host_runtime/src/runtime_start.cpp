// SPDX-License-Identifier: MIT
// The runtime's state and its start-up, which runs before the trap library's and before
// any of the program's own initialisation.
#include "runtime_internal.h"

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

extern "C" {
FarProcedure ExitProcedure = nullptr;
int16_t ExitCode = 0;
uint32_t ErrorAddress = 0;
__thread int16_t IoResult __attribute__((tls_model("initial-exec"))) = 0;
unsigned char TerminatedByExit = 0;

// Which copy of Kestrune serves the process: the one whose definition of this symbol the
// loader binds the public names to. A copy's own definition has a hidden alias to tell it by.
// The serving copy sets it to 1, for a copy that the loader's lookup does not show it to.
__attribute__((visibility("default"))) char KestruneServingCopy = 0;
extern char ThisKestruneCopy __attribute__((alias("KestruneServingCopy"), visibility("hidden")));
}

namespace kestrune {
namespace {

// exit(), and so a return from main, ends the program as a halt with its status. The hook
// is registered before any of the program's own exit handlers, so it runs after them and
// after the destructors of the program's static objects; the C library then finishes its
// exit, with the destructors of the executable and the shared objects.
void OnExit(int status, void *) {
  TerminateForExit(status);
}

// Registered before OnExit, so it runs after it. An exit() called while a termination runs
// (from an exit or trap procedure) goes on with the handlers registered before the one that
// is running, so it never comes back to finish that termination: this flushes the text it
// left in the buffer, and what destructors write from then on goes out at once.
void AfterExit(int, void *) {
  CloseTextFiles();
  WriteThroughFromNow();
}

bool serving = false;
// Another copy serves that the loader's lookup does not show (see HiddenServingCopy).
bool hidden_copy_serves = false;

// The signals whose handler tells which copy serves.
constexpr int kHandlerSignals[] = {SIGFPE, SIGSEGV};

// dlopen, looked up: a static program has no modules to open, and naming it there draws the
// linker's warning for nothing.
using OpenModule = void *(*)(const char *file, int mode);
OpenModule Opener() {
  return reinterpret_cast<OpenModule>(dlsym(RTLD_DEFAULT, "dlopen"));
}

// The module that holds `address`, or null.
const link_map *ModuleOf(const void *address) {
  Dl_info info;
  void *map = nullptr;
  if (dladdr1(address, &info, &map, RTLD_DL_LINKMAP) == 0) return nullptr;
  return static_cast<const link_map *>(map);
}

// A serving copy in a shared object stays loaded until the process ends: its exit hook, its
// handlers, the threads' signal stacks and the keys that give them back all point into it,
// and a dlclose must leave none of them dangling.
void StayLoaded() {
  const link_map *own = ModuleOf(&ThisKestruneCopy);
  if (own == nullptr || own->l_name == nullptr || own->l_name[0] == '\0') return; // the program
  OpenModule open_module = Opener();
  if (open_module == nullptr) return;
  if (void *self = open_module(own->l_name, RTLD_NOLOAD | RTLD_NODELETE | RTLD_LAZY)) dlclose(self);
}

void Say(const char *text) {
  size_t length = 0;
  while (text[length] != '\0')
    ++length;
  (void)!write(2, text, length);
}

// The module of a serving copy of the runtime that the loader's lookup does not see: one in a
// shared object loaded with RTLD_LOCAL (the lookup from this copy, in a module loaded so too,
// finds its own marker). Its fault handlers are installed, and its marker, in the module that
// holds them, is set. Null when there is none.
const char *HiddenServingCopy() {
  OpenModule open_module = Opener();
  if (open_module == nullptr) return nullptr;
  const link_map *own_module = ModuleOf(&ThisKestruneCopy);
  for (int signal : kHandlerSignals) {
    struct sigaction installed;
    if (sigaction(signal, nullptr, &installed) != 0) continue;
    const void *handler = (installed.sa_flags & SA_SIGINFO) != 0
                              ? reinterpret_cast<const void *>(installed.sa_sigaction)
                              : reinterpret_cast<const void *>(installed.sa_handler);
    if (handler == reinterpret_cast<const void *>(SIG_DFL) ||
        handler == reinterpret_cast<const void *>(SIG_IGN))
      continue;
    const link_map *module = ModuleOf(handler);
    if (module == nullptr || module == own_module || module->l_name == nullptr) continue;
    void *handle =
        open_module(module->l_name[0] == '\0' ? nullptr : module->l_name, RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) continue;
    const auto *marker = static_cast<const char *>(dlsym(handle, "KestruneServingCopy"));
    bool serves = marker != nullptr && *marker != 0;
    dlclose(handle);
    if (serves) return module->l_name[0] != '\0' ? module->l_name : "the program";
  }
  return nullptr;
}

__attribute__((constructor(101))) void StartRuntime() {
  serving = ServesTheProcess("KestruneServingCopy", &ThisKestruneCopy);
  const char *other = serving ? HiddenServingCopy() : nullptr;
  if (other != nullptr) {
    serving = false;
    hidden_copy_serves = true;
  }
  if (!serving) {
    if (other != nullptr) {
      // Two copies that cannot see each other's names (each in a shared object loaded with
      // RTLD_LOCAL): the one that came first keeps serving, and this one's own module is told
      // that it has no Kestrune of its own.
      const link_map *own = ModuleOf(&ThisKestruneCopy);
      Say("kestrune: the copy of Kestrune in ");
      Say(own != nullptr && own->l_name != nullptr ? own->l_name : "a module");
      Say(" cannot serve: the one in ");
      Say(other);
      Say(" serves the process; the traps and protected calls of the code that uses this copy "
          "are not taken (load the first with RTLD_GLOBAL)\n");
    }
    return;
  }
  ThisKestruneCopy = 1; // tells a copy out of sight that this one serves
  StayLoaded();
  RememberMainModule();
  OpenTextFiles();
  InstallSignalHandlers();
  on_exit(AfterExit, nullptr);
  on_exit(OnExit, nullptr);
}

} // namespace

bool ServesTheProcess(const char *marker, const void *own) {
  // A copy of the runtime out of sight serves: this module's trap library defers to it too.
  if (hidden_copy_serves) return false;
  // The program exports the public names (a static link has no loader to ask); a copy in a
  // shared object whose names are bound to another module's defers to that one.
  void *bound = dlsym(RTLD_DEFAULT, marker);
  return bound == nullptr || bound == own;
}

} // namespace kestrune
