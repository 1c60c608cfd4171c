// Kestrune for C++: everything in kestrune.h, and protected calls of any callable.
//
//   TrapResult result = TrapCall([&] { ... });
//
// Objects created inside a call that is cut short by a runtime error or a halt are not
// destroyed (as with longjmp); a C++ exception thrown inside passes through unchanged.
#ifndef KESTRUNE_HPP
#define KESTRUNE_HPP

#include "kestrune.h"

#include <memory>
#include <type_traits>

template <typename Procedure> inline TrapResult TrapCall(Procedure &&procedure) {
  using Callable = std::remove_reference_t<Procedure>;
  return TrapCall(
      [](void *p) { (*static_cast<Callable *>(p))(); },
      const_cast<void *>(static_cast<const volatile void *>(std::addressof(procedure))));
}

template <typename Procedure> inline TrapResult QuietTrapCall(Procedure &&procedure) {
  using Callable = std::remove_reference_t<Procedure>;
  return QuietTrapCall(
      [](void *p) { (*static_cast<Callable *>(p))(); },
      const_cast<void *>(static_cast<const volatile void *>(std::addressof(procedure))));
}

#endif
