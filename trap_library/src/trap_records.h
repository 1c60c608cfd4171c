// Telling a trap record in the code from bytes that only look like one.
#ifndef KESTRUNE_TRAP_RECORDS_H
#define KESTRUNE_TRAP_RECORDS_H

#include "code_modules.h"
#include "kestrune_trap_record.h"

namespace kestrune {

// The state of the record that begins at `at`, when one does: its whole head is there before
// `end`, and its state lies in the module's writable data, of the kind asked for (0 takes
// either kind). Null otherwise.
const TrapStateHeader *TrapStateAt(const unsigned char *at, const unsigned char *end,
                                   const CodeModule &module, uint32_t kind);

} // namespace kestrune

#endif
