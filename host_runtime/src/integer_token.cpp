// SPDX-License-Identifier: MIT
// The conversion of one input token into a 32-bit integer: an optional sign, then decimal
// digits, or "$" and hexadecimal digits. Decimal text must lie in the 32-bit signed range;
// hexadecimal text is a 32-bit pattern (at most 8 significant digits), which a minus sign
// negates in two's complement.
#include "runtime_internal.h"

namespace kestrune {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

} // namespace

bool ParseIntegerToken(const char *text, size_t length, int32_t *value) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i < length && text[i] == '$') {
    if (++i == length) return false;
    uint64_t pattern = 0;
    for (; i < length; ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return false;
      pattern = pattern * 16 + static_cast<uint64_t>(digit);
      if (pattern > 0xFFFFFFFFu) return false;
    }
    uint32_t bits = static_cast<uint32_t>(pattern);
    *value = static_cast<int32_t>(negative ? 0u - bits : bits);
    return true;
  }
  if (i == length) return false;
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t magnitude = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude > limit) return false;
  }
  *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                         : static_cast<int64_t>(magnitude));
  return true;
}

} // namespace kestrune
