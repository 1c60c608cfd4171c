/* Compiled on its own with KESTRUNE_HEADER naming one public header: each header stands
 * alone, as C17 and as C++20. */
#include KESTRUNE_HEADER
