// The report line, written one character at a time through the console output service:
//   "Turbo runtime error " code " (" text ") at " SSSS:OOOO "." CR LF
// It allocates nothing and takes no lock, so it is safe wherever the termination runs.
#include "library_internal.h"
#include "runtime_internal.h"

namespace kestrune {
namespace {

const char kLead[] = "Turbo runtime error ";
const char kOpen[] = " (";
const char kAt[] = ") at ";
const char kClose[] = ".\r\n";

// Decimal without leading zeros: hundreds only when not zero, tens when hundreds were
// written or when not zero, units always.
void WriteCode(unsigned code) {
  unsigned hundreds = code / 100, tens = code / 10 % 10, units = code % 10;
  if (hundreds != 0) ConsoleWrite(static_cast<char>('0' + hundreds));
  if (hundreds != 0 || tens != 0) ConsoleWrite(static_cast<char>('0' + tens));
  ConsoleWrite(static_cast<char>('0' + units));
}

} // namespace

void WriteReport() {
  unsigned code = static_cast<uint16_t>(ExitCode) & 0xFF;
  ConsoleWrite(kLead);
  WriteCode(code);
  ConsoleWrite(kOpen);
  ConsoleWrite(ErrorMessageTable[code]);
  ConsoleWrite(kAt);
  char address[10];
  FormatErrorAddress(ErrorAddress, address);
  ConsoleWrite(address);
  ConsoleWrite(kClose);
}

} // namespace kestrune
