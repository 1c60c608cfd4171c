// SPDX-License-Identifier: MIT
// The entry points that GCC and Clang call when a check compiled in by -fsanitize=... fails.
// Each one raises the runtime error of its kind, with the error address at the failed check:
// the call of the entry point, which lies on the checked source line. None of them returns.
//
// The compilers call them in up to four forms, all defined here for each kind:
//   __ubsan_handle_KIND(data, values...)          the check may continue (-fsanitize-recover)
//   __ubsan_handle_KIND_abort(data, values...)    it may not (-fno-sanitize-recover)
//   __ubsan_handle_MINIMAL_minimal()              the same under Clang's
//   __ubsan_handle_MINIMAL_minimal_abort()        -fsanitize-minimal-runtime
// `data` describes the place and the types for a diagnostic; a runtime error needs neither, so
// it is never read. Only the null-pointer test of type_mismatch looks at a value.
#include "runtime_internal.h"

#include <cstdint>
#include <dlfcn.h>
#include <unistd.h>

namespace kestrune {
namespace {

// The kinds of check and their runtime errors; one line a kind.
//   KIND:    the name in the full forms.
//   MINIMAL: the name in the minimal-runtime forms.
//   ABORT:   1 when the compilers have the _abort forms of the kind.
//   CODE:    the runtime error.
//   NULL_CODE: the runtime error when the checked pointer (the first value) is null; 0: CODE.
// clang-format off
#define KESTRUNE_CHECK_KINDS(X)                                                                 \
  /* KIND                   MINIMAL                 ABORT CODE NULL_CODE */                     \
  X(divrem_overflow,        divrem_overflow,        1,    200, 0)   /* x / 0, x % 0, INT_MIN / -1 */ \
  X(add_overflow,           add_overflow,           1,    215, 0)   /* signed +                  */ \
  X(sub_overflow,           sub_overflow,           1,    215, 0)   /* signed -                  */ \
  X(mul_overflow,           mul_overflow,           1,    215, 0)   /* signed *                  */ \
  X(negate_overflow,        negate_overflow,        1,    215, 0)   /* -INT_MIN                  */ \
  X(shift_out_of_bounds,    shift_out_of_bounds,    1,    215, 0)   /* count < 0 or >= width; bits shifted out of a signed value */ \
  X(out_of_bounds,          out_of_bounds,          1,    201, 0)   /* array index               */ \
  X(load_invalid_value,     load_invalid_value,     1,    201, 0)   /* bool or enum not of its type */ \
  X(vla_bound_not_positive, vla_bound_not_positive, 1,    201, 0)   /* int a[n] with n <= 0      */ \
  X(invalid_builtin,        invalid_builtin,        1,    201, 0)   /* __builtin_clz(0), _ctz(0) */ \
  X(implicit_conversion,    implicit_conversion,    1,    201, 0)   /* a conversion changed the value */ \
  X(float_cast_overflow,    float_cast_overflow,    1,    207, 0)   /* (int)1e30, (int)NaN       */ \
  X(type_mismatch_v1,       type_mismatch,          1,    204, 216) /* null or misaligned pointer */ \
  X(alignment_assumption,   alignment_assumption,   1,    204, 0)   /* __builtin_assume_aligned  */ \
  X(pointer_overflow,       pointer_overflow,       1,    204, 0)   /* p + n wraps around         */ \
  X(nonnull_arg,            nonnull_arg,            1,    216, 0)   /* null to a nonnull parameter */ \
  X(nonnull_return_v1,      nonnull_return,         1,    216, 0)   /* null from returns_nonnull */ \
  X(nullability_arg,        nullability_arg,        1,    216, 0)   /* null to a _Nonnull parameter */ \
  X(nullability_return_v1,  nullability_return,     1,    216, 0)   /* null from a _Nonnull result */ \
  X(builtin_unreachable,    builtin_unreachable,    0,    216, 0)   /* __builtin_unreachable()   */ \
  X(missing_return,         missing_return,         0,    216, 0)   /* C++: end of a function with a result */
// clang-format on

// The failed check is the call that entered the handler: the byte before its return address is
// the call instruction's last, on the checked line. The return address itself can already be
// the next line's code, or, after a call that the compiler knows never returns, another
// function's. The error's stack pointer is the caller's at the call: the handler's frame
// address (its frame pointer, which taking it gives the handler) and the two words above it.
[[noreturn]] __attribute__((always_inline)) inline void Raise(int code,
                                                              const void *return_address) {
  ErrorStackPointer = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) + 16;
  RaiseAt(code, reinterpret_cast<uintptr_t>(return_address) - 1);
}

} // namespace
} // namespace kestrune

// The handlers are never inlined, so that each one's return address names the check that
// called it; they lie in a section of their own, kestrune_noreturn.
#define KESTRUNE_NEVER_RETURNS __attribute__((noinline, section("kestrune_noreturn")))

#define KESTRUNE_FULL_FORM(NAME, CODE, NULL_CODE)                                                  \
  extern "C" [[noreturn]] void NAME(const void *data, uintptr_t value);                            \
  extern "C" KESTRUNE_NEVER_RETURNS void NAME(const void *, uintptr_t value) {                     \
    kestrune::Raise((NULL_CODE) != 0 && value == 0 ? (NULL_CODE) : (CODE),                         \
                    __builtin_return_address(0));                                                  \
  }
#define KESTRUNE_MINIMAL_FORM(NAME, CODE)                                                          \
  extern "C" [[noreturn]] void NAME();                                                             \
  extern "C" KESTRUNE_NEVER_RETURNS void NAME() {                                                  \
    kestrune::Raise(CODE, __builtin_return_address(0));                                            \
  }
#define KESTRUNE_ABORT_FORMS_1(KIND, MINIMAL, CODE, NULL_CODE)                                     \
  KESTRUNE_FULL_FORM(__ubsan_handle_##KIND##_abort, CODE, NULL_CODE)                               \
  KESTRUNE_MINIMAL_FORM(__ubsan_handle_##MINIMAL##_minimal_abort, CODE)
#define KESTRUNE_ABORT_FORMS_0(KIND, MINIMAL, CODE, NULL_CODE)
#define KESTRUNE_HANDLERS(KIND, MINIMAL, ABORT, CODE, NULL_CODE)                                   \
  KESTRUNE_FULL_FORM(__ubsan_handle_##KIND, CODE, NULL_CODE)                                       \
  KESTRUNE_MINIMAL_FORM(__ubsan_handle_##MINIMAL##_minimal, CODE)                                  \
  KESTRUNE_ABORT_FORMS_##ABORT(KIND, MINIMAL, CODE, NULL_CODE)

KESTRUNE_CHECK_KINDS(KESTRUNE_HANDLERS)

// What a checked program's link names with --undefined, so that this object, with every
// handler, is in it ahead of any sanitizer runtime's: a runtime linked as well then clashes
// with it at the link ("multiple definition of __ubsan_handle_..."), never takes its place.
extern "C" __attribute__((visibility("default"), used)) const char KestruneCheckHandlers = 1;

namespace kestrune {
namespace {

// The program's own checks call these handlers, which the link bound; code that finds them by
// name at run time (a checked shared object) gets the process's first definition, which a
// sanitizer runtime loaded as well would give. Start-up tells so on standard error, once, and
// names that runtime: its checks end in its messages, not in runtime errors.
__attribute__((constructor(102))) void CheckHandlersServe() {
  void *own = reinterpret_cast<void *>(&__ubsan_handle_divrem_overflow_abort);
  void *found = dlsym(RTLD_DEFAULT, "__ubsan_handle_divrem_overflow_abort");
  if (found == nullptr || found == own) return;
  Dl_info where = {};
  const char *path = dladdr(found, &where) != 0 && where.dli_fname != nullptr ? where.dli_fname
                                                                              : "an unknown module";
  static const char head[] = "kestrune: the checks' handlers that the process finds by name "
                             "are another runtime's, in ";
  static const char tail[] = ": checks that call them are not Kestrune runtime errors (build "
                             "the checked code with the options of kestrune-checks-gcc or "
                             "kestrune-checks-clang, for its compiler)\n";
  size_t length = 0;
  while (path[length] != '\0')
    ++length;
  if (write(2, head, sizeof head - 1) < 0 || write(2, path, length) < 0 ||
      write(2, tail, sizeof tail - 1) < 0)
    return;
}

} // namespace
} // namespace kestrune

// A call of a pure virtual function: runtime error 211 "Call to abstract method" at the call.
// The compilers fill the vtable slots of pure virtual functions with __cxa_pure_virtual, which
// the C++ runtime defines (it writes a message and aborts). GCC refers to it weakly, which
// pulls no member out of an archive, so it stands here, in the object that every checked
// program links. It changes nothing for a program whose pure virtual functions are never
// called. The definition is weak, so that a C++ runtime linked statically that brings its own
// keeps that one rather than clash with it.
extern "C" [[noreturn]] void __cxa_pure_virtual();
extern "C" __attribute__((weak)) KESTRUNE_NEVER_RETURNS void __cxa_pure_virtual() {
  // The return address leads back to the virtual call.
  kestrune::Raise(211, __builtin_return_address(0));
}
