// SPDX-License-Identifier: MIT
// The C++ standard streams at the end of the process: what std::cout, std::cerr and
// std::clog hold is written out, as C stdio's is. After std::ios::sync_with_stdio(false) they
// have buffers of their own, which the C++ library writes out only at exit(), never at the
// termination's _exit.
//
// The runtime needs no C++ library: the streams and their flush are named by their link
// names, weakly, for libstdc++ and for libc++. Where no C++ library is linked (a C program),
// or its streams are not (a static program that never names them), they are null and there
// is nothing to flush. A flush is basic_ostream<char>::flush, called with the stream as its
// object argument, which is the first argument of an ordinary call on x86-64.
//
// This file is compiled without unwind tables: a C++ exception cannot pass through it (as
// through a noexcept function, it ends the process by std::terminate), so a stream whose
// exceptions() include badbit and whose flush fails cannot throw into the program past the
// termination.
#include "runtime_internal.h"

extern "C" {
// libstdc++: std::cout, std::cerr, std::clog and std::ostream::flush().
extern char _ZSt4cout[] __attribute__((weak));
extern char _ZSt4cerr[] __attribute__((weak));
extern char _ZSt4clog[] __attribute__((weak));
void *_ZNSo5flushEv(void *stream) __attribute__((weak));
// libc++: the same in its namespace std::__1.
extern char _ZNSt3__14coutE[] __attribute__((weak));
extern char _ZNSt3__14cerrE[] __attribute__((weak));
extern char _ZNSt3__14clogE[] __attribute__((weak));
void *_ZNSt3__113basic_ostreamIcNS_11char_traitsIcEEE5flushEv(void *stream) __attribute__((weak));
}

namespace kestrune {

namespace {

// Whether a stream object has been constructed. Both libraries keep the standard streams in
// static storage that the first std::ios_base::Init constructs (a program that includes
// <iostream> has one): zero before, its first word the stream's virtual table pointer after.
bool Constructed(const char *stream) {
  void *first;
  __builtin_memcpy(&first, stream, sizeof first);
  return first != nullptr;
}

// Flushes the three streams of one C++ library, when it is linked and has constructed them.
void FlushStreams(void *(*flush)(void *), char *out, char *error, char *log) {
  if (flush == nullptr) return;
  // In the order the C++ library flushes them at exit().
  char *const streams[] = {out, error, log};
  for (char *stream : streams)
    if (stream != nullptr && Constructed(stream)) flush(stream);
}

} // namespace

void FlushCxxStreams() {
  FlushStreams(&_ZNSo5flushEv, _ZSt4cout, _ZSt4cerr, _ZSt4clog);
  FlushStreams(&_ZNSt3__113basic_ostreamIcNS_11char_traitsIcEEE5flushEv, _ZNSt3__14coutE,
               _ZNSt3__14cerrE, _ZNSt3__14clogE);
}

} // namespace kestrune
