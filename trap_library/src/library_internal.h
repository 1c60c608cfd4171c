// Internal pieces of the trap library. Not installed.
#ifndef KESTRUNE_LIBRARY_INTERNAL_H
#define KESTRUNE_LIBRARY_INTERNAL_H

#include "kestrune.h"

#include <cstddef>

extern "C" FarProcedure PreviousExitProcedure; // written only by InstallHandler

namespace kestrune {

// The console output service: each character straight to descriptor 1, outside the
// runtime's buffer.
void ConsoleWrite(char c);
void ConsoleWrite(const char *text);

// The one-line report of the runtime error in ExitCode and ErrorAddress.
void WriteReport();

// The arming scan: the first TrapSignature from signature + 11 up to signature + 16,393,
// never reading at or past `code_end`. Returns the record it belongs to, or null.
TrapRecord *ScanForRecord(const unsigned char *signature, const unsigned char *code_end);

// Start-up: binds every arming sequence and makes the recovery records writable.
void PrepareTrapRecords();

} // namespace kestrune

#endif
