// SPDX-License-Identifier: MIT
// Standard output as a text file: the runtime's own 128-byte buffer on descriptor 1. On a
// terminal every write statement ends with a flush; otherwise the buffer goes out when it is
// full and when the files are closed at the termination. After a termination that lets the C
// library finish its exit, every statement ends with a flush too: nothing would flush the
// text that destructors write then.
#include "runtime_internal.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kestrune {
namespace {

constexpr size_t kBufferSize = 128;
char buffer[kBufferSize];
size_t buffered = 0;
bool output_is_terminal = false;
// Set by a termination, on whichever thread it runs, and read by every write statement.
std::atomic<bool> write_through{false};

// Writes the buffer out. A failure sets IoResult and drops what could not be written: a
// device that refuses it will not take it later either. `written` keeps the progress, so a
// halt for Ctrl-C in the middle of a flush, whose termination flushes again, writes no byte
// twice. A Ctrl-C that interrupts the wait for room, in write or in poll, is acted on.
size_t written = 0;

bool WriteBuffer() {
  while (written < buffered) {
    ssize_t n = write(1, buffer + written, buffered - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      ActOnBreak();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out = {1, POLLOUT, 0}; // a non-blocking descriptor inherited from the parent
      if (poll(&out, 1, -1) < 0 && errno == EINTR) ActOnBreak();
    } else {
      buffered = written = 0;
      IoResult = IoErrorCode(n < 0 ? errno : EIO, IoDirection::Output);
      return false;
    }
  }
  buffered = written = 0;
  return true;
}

void EndStatement() {
  if ((output_is_terminal || write_through.load(std::memory_order_relaxed)) && IoResult == 0)
    WriteBuffer();
}

// Adds text to the buffer, writing it out whenever it is full. After a failure the rest of
// the statement is dropped too, so that no part of it (a line end) comes out later.
void Put(const char *text, size_t length) {
  while (length > 0 && IoResult == 0) {
    if (buffered == kBufferSize && !WriteBuffer()) return;
    size_t room = kBufferSize - buffered;
    size_t n = length < room ? length : room;
    for (size_t i = 0; i < n; ++i)
      buffer[buffered + i] = text[i];
    buffered += n;
    text += n;
    length -= n;
  }
}

void PutString(const char *text) {
  size_t length = 0;
  while (text[length] != '\0')
    ++length;
  Put(text, length);
}

void PutInteger(int32_t value) {
  char digits[12];
  size_t at = sizeof digits;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--at] = '-';
  Put(digits + at, sizeof digits - at);
}

} // namespace

void OpenTextFiles() {
  output_is_terminal = isatty(1) == 1;
  buffered = written = 0;
}

void WriteThroughFromNow() {
  write_through.store(true, std::memory_order_relaxed);
}

bool CloseTextFiles() {
  if (buffered == 0) return true;
  int16_t saved = IoResult;
  IoResult = 0;
  bool ok = WriteBuffer();
  if (ok) IoResult = saved;
  return ok;
}

} // namespace kestrune

using namespace kestrune;

extern "C" void WriteString(const char *text) {
  if (!BeginStatement()) return;
  PutString(text);
  EndStatement();
}

extern "C" void WriteInteger(int32_t value) {
  if (!BeginStatement()) return;
  PutInteger(value);
  EndStatement();
}

extern "C" void WriteLineEnd(void) {
  if (!BeginStatement()) return;
  Put("\r\n", 2);
  EndStatement();
}

extern "C" void WriteLine(const char *text) {
  if (!BeginStatement()) return;
  PutString(text);
  Put("\r\n", 2);
  EndStatement();
}

extern "C" void Flush(void) {
  if (!BeginStatement()) return;
  WriteBuffer();
}
