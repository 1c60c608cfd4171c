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

namespace kestrune_detail {
// The C call's procedure and argument for a callable: a function that calls it, and its address.
template <typename Callable> void Invoke(void *callable) {
  (*static_cast<Callable *>(callable))();
}
template <typename Callable> void *AddressOf(Callable &callable) {
  return const_cast<void *>(static_cast<const volatile void *>(std::addressof(callable)));
}
} // namespace kestrune_detail

template <typename Procedure> inline TrapResult TrapCall(Procedure &&procedure) {
  using Callable = std::remove_reference_t<Procedure>;
  return TrapCall(&kestrune_detail::Invoke<Callable>, kestrune_detail::AddressOf(procedure));
}

template <typename Procedure> inline TrapResult QuietTrapCall(Procedure &&procedure) {
  using Callable = std::remove_reference_t<Procedure>;
  return QuietTrapCall(&kestrune_detail::Invoke<Callable>, kestrune_detail::AddressOf(procedure));
}

#endif
