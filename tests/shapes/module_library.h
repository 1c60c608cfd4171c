/* SPDX-License-Identifier: MIT */
// A shared library with trap pairs, built twice: once relying on the Kestrune of the program
// that loads it, once with a copy of its own linked in.
#ifndef KESTRUNE_TEST_SHAPES_MODULE_LIBRARY_H
#define KESTRUNE_TEST_SHAPES_MODULE_LIBRARY_H

#include <stdint.h>

extern "C" {
// dividend / divisor, or -1 when the division faulted (trapped inside the library).
int32_t ModuleQuotient(int32_t dividend, int32_t divisor);
// Arms a trap that has no recovery point, and returns.
void ModuleLoneArming(void);
}

#endif
