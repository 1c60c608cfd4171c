// SPDX-License-Identifier: MIT
// The report line, through the console output service:
//   "Turbo runtime error " code " (" text ") at " SSSS:OOOO "." CR LF
// laid out in a buffer on the stack and written in one piece, so that no other thread's output
// lands inside it (a pipe takes a write of up to 4 KiB whole). It allocates nothing and takes
// no lock, so it is safe wherever the termination runs.
#include "library_internal.h"
#include "runtime_internal.h"

namespace kestrune {
namespace {

const char kLead[] = "Turbo runtime error ";
const char kOpen[] = " (";
const char kAt[] = ") at ";
const char kClose[] = ".\r\n";

struct Line {
  char text[192];
  size_t length = 0;
  void Add(char c) {
    if (length < sizeof text) text[length++] = c;
  }
  void Add(const char *s) {
    while (*s != '\0')
      Add(*s++);
  }
  // Decimal without leading zeros: hundreds only when not zero, tens when hundreds were
  // written or when not zero, units always.
  void AddCode(unsigned code) {
    unsigned hundreds = code / 100, tens = code / 10 % 10, units = code % 10;
    if (hundreds != 0) Add(static_cast<char>('0' + hundreds));
    if (hundreds != 0 || tens != 0) Add(static_cast<char>('0' + tens));
    Add(static_cast<char>('0' + units));
  }
};

} // namespace

void WriteReport() {
  unsigned code = static_cast<uint16_t>(ExitCode) & 0xFF;
  Line line;
  line.Add(kLead);
  line.AddCode(code);
  line.Add(kOpen);
  line.Add(ErrorMessageTable[code]);
  line.Add(kAt);
  char address[10];
  FormatErrorAddress(ErrorAddress, address);
  line.Add(address);
  line.Add(kClose);
  ConsoleWrite(line.text, line.length);
}

} // namespace kestrune
