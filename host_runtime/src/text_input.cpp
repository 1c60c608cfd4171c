// SPDX-License-Identifier: MIT
// Standard input as a text file: a small buffer over descriptor 0, an integer reader and a
// line skipper. Both read through the buffer, so any length of input takes bounded memory.
// Blanks and line ends before a token, and the rest of a line, are passed over however many
// there are, so that a number after them is still read. Only a token is bounded, to
// kTokenTakeLimit characters: input whose token never ends (/dev/zero, a stream of digits)
// fails the read at once rather than holding it. Input that is blank without end, or a line
// without end for SkipLine, holds the statement as it would any reader; each refill is a
// safe point, so a Ctrl-C still ends it.
#include "runtime_internal.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kestrune {
namespace {

constexpr size_t kBufferSize = 128;
constexpr size_t kTokenLimit = 32;
// The most characters a read takes of one token: the rest of a longer one stays in place.
constexpr size_t kTokenTakeLimit = 65536;
unsigned char buffer[kBufferSize];
size_t position = 0;
size_t filled = 0;
bool at_end = false;

// Refills the buffer; false at the end of input or after a failure (which sets IoResult).
// The wait for input is a ppoll that lets SIGINT in only while it waits, so a Ctrl-C either
// was pending before the wait or interrupts it: it cannot slip in between the test and a
// blocking read.
bool Fill() {
  while (!at_end) {
    sigset_t wait_mask;
    if (BlockBreak(&wait_mask)) {
      UnblockBreak(&wait_mask);
      ActOnBreak();
    }
    pollfd in = {0, POLLIN, 0};
    int ready = ppoll(&in, 1, nullptr, &wait_mask);
    int wait_error = errno;
    UnblockBreak(&wait_mask);
    if (ready < 0) {
      if (wait_error == EINTR) {
        ActOnBreak();
        continue;
      }
      if (wait_error != EAGAIN) {
        IoResult = IoErrorCode(wait_error, IoDirection::Input);
        return false;
      }
    }
    ssize_t n = read(0, buffer, kBufferSize);
    if (n > 0) {
      position = 0;
      filled = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      at_end = true;
    } else if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      ActOnBreak();
    } else {
      IoResult = IoErrorCode(errno, IoDirection::Input);
      return false;
    }
  }
  return false;
}

// The next character without taking it, or -1 at the end of input or after a failure.
int Peek() {
  if (position == filled && !Fill()) return -1;
  return buffer[position];
}

bool IsBlank(int c) {
  return c == ' ' || c == '\t';
}
bool IsLineEnd(int c) {
  return c == '\r' || c == '\n';
}

bool IsTokenCharacter(int c) {
  return c >= 0 && !IsBlank(c) && !IsLineEnd(c);
}

// Skips blanks and line ends, however many; gives the next character, or -1 at the end of
// input or after a failure.
int SkipToToken() {
  int c;
  while ((c = Peek()) >= 0 && (IsBlank(c) || IsLineEnd(c)))
    ++position;
  return c;
}

} // namespace

void ResetTextInput() {
  position = filled = 0;
  at_end = false;
}

} // namespace kestrune

using namespace kestrune;

extern "C" int32_t ReadInteger(void) {
  if (!BeginStatement()) return 0;
  if (SkipToToken() < 0) return 0; // end of input before any character: 0 and no error
  char token[kTokenLimit];
  size_t length = 0;
  while (IsTokenCharacter(Peek())) {
    if (length == kTokenLimit) {
      // No number. The rest of a token too long to read is taken up to kTokenTakeLimit
      // characters in all, so that the next read starts after it; beyond that it is left in
      // place, so that a token without end cannot hold the read.
      for (size_t taken = length; taken < kTokenTakeLimit && IsTokenCharacter(Peek()); ++taken)
        ++position;
      if (IoResult == 0) IoResult = 106;
      return 0;
    }
    token[length++] = static_cast<char>(buffer[position++]);
  }
  if (IoResult != 0) return 0;
  int32_t value = 0;
  if (!ParseIntegerToken(token, length, &value)) {
    IoResult = 106;
    return 0;
  }
  return value;
}

extern "C" void SkipLine(void) {
  if (!BeginStatement()) return;
  int c;
  while ((c = Peek()) >= 0) {
    ++position;
    if (c == '\n') return;
  }
}

extern "C" int EndOfInput(void) {
  if (!BeginStatement()) return 1;
  return SkipToToken() < 0 ? 1 : 0;
}
