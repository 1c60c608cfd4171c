// SPDX-License-Identifier: MIT
// A program with Kestrune that loads a plugin which arms a trap and returns, closes it, and
// loads another plugin, which lands where the first was: then halts. Leaving the stretch left
// nothing of the first plugin in TrapAddress, so nothing of the other one is called.
// argv[1] and argv[2]: the two plugins' paths.
#include "kestrune.h"
#include "scenarios.h"

#include <dlfcn.h>
#include <link.h>

namespace {

using kestrune_test::Say;

void *Open(const char *path) {
  void *module = dlopen(path, RTLD_NOW);
  if (module == nullptr) {
    Say("%s\n", dlerror());
    Halt(2);
  }
  return module;
}

uintptr_t Base(void *module) {
  link_map *map = nullptr;
  dlinfo(module, RTLD_DI_LINKMAP, &map);
  return map->l_addr;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) Halt(2);
  void *armer = Open(argv[1]);
  reinterpret_cast<void (*)()>(dlsym(armer, "PluginArmAndReturn"))();
  Say("armed in the plugin; trap set %d\n", TrapAddress != nullptr);
  const uintptr_t first = Base(armer);
  dlclose(armer);
  void *other = Open(argv[2]);
  Say("the other plugin at the same place %d\n", Base(other) == first);
  Halt(0);
}
