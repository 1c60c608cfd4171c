/* SPDX-License-Identifier: MIT */
/* What the C scenario files write: a formatted line straight to descriptor 1, which the report
 * line also uses, so that the two keep their order. */
#ifndef KESTRUNE_TEST_TELL_H
#define KESTRUNE_TEST_TELL_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static __attribute__((format(printf, 1, 2), unused)) void Tell(const char *format, ...) {
  static char text[256];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0 || length >= (int)sizeof text) abort();
  if (write(1, text, (size_t)length) != length) abort();
}

#endif
