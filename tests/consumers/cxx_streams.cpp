// SPDX-License-Identifier: MIT
// A C++ program whose std::cout and std::clog keep buffers of their own (sync_with_stdio(false))
// ends, with text still in them, by Halt(7) or by RunError(201) (argv[1] "error"). Their text
// comes out at the end after the runtime's own, as C stdio's does. Expected output through a
// pipe:
//   [the report line, for the error] text of the runtime CR LF  text of std::cout LF
// and on standard error "text of std::clog" LF; return code 7, or 201.
#include <kestrune.h>

#include <cstring>
#include <iostream>

int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  std::cout << "text of std::cout\n";
  std::clog << "text of std::clog\n";
  WriteLine("text of the runtime");
  if (argc > 1 && std::strcmp(argv[1], "error") == 0) RunError(201);
  Halt(7);
}
