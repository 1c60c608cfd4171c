/* SPDX-License-Identifier: MIT */
// Internal pieces of the trap library. Not installed.
#ifndef KESTRUNE_LIBRARY_INTERNAL_H
#define KESTRUNE_LIBRARY_INTERNAL_H

#include "kestrune.h"

#include <cstddef>
#include <cstdint>

namespace kestrune {

// Written only by InstallHandler: what ExitProcedure held before it.
extern FarProcedure PreviousExitProcedure;

// Finds the module that holds this library's code, for the dispatch; at start-up.
void RememberOwnModule();

// The library's handler goes back into the exit chain, unless it is there.
void PutHandlerBack();

// The console output service: the bytes straight to descriptor 1, outside the runtime's
// buffer, in one write where the descriptor takes them.
void ConsoleWrite(const char *text, size_t length);

// The one-line report of the runtime error in ExitCode and ErrorAddress.
void WriteReport();

// With KESTRUNE_LIST_UNBOUND=1 in the environment, writes to standard error a line for
// every arming in the process that binds nothing (one without a recovery point), and for every trap
// the termination finds gone. Both do nothing otherwise.
void ListUnboundArmings();
void TellTrapGone(const TrapRecord *record, const char *why);

} // namespace kestrune

#endif
