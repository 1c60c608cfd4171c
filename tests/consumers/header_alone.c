/* SPDX-License-Identifier: MIT */
/* Compiled on its own with KESTRUNE_HEADER naming one public header: each header stands
 * alone, as C17 and as C++20. The declaration keeps the translation unit from being empty in
 * ISO C when the header only defines macros. */
#include KESTRUNE_HEADER

typedef int HeaderAloneDeclaration;
