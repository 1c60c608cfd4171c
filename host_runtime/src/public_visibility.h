// SPDX-License-Identifier: MIT
// Read first in every source of Kestrune's two libraries (-include), which are compiled with
// -fvisibility=hidden. The public headers' declarations, read here under default visibility,
// give the public names default visibility, and their definitions keep it; every other name
// of the libraries is hidden. So a shared object that carries its own copy exports only the
// public names, its calls of its own internal functions are direct, and no other module can
// take their place. (A definition that has to be seen by name besides says so itself.)
#pragma GCC visibility push(default)
#include "kestrune_runtime.h"
#if __has_include("kestrune.h")
#include "kestrune.h"
#endif
#pragma GCC visibility pop
