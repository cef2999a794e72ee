// Runs code that may fault (a mail client's Simple MAPI entry point) so that
// neither a C++ exception nor a structured exception (access violation, a
// RaiseException of any code) raised inside it and left unhandled there
// reaches the caller. MinGW has no __try/__except; this is its equivalent.
#pragma once

#include <type_traits>

namespace vx {

// Runs body(context). Returns body's result when it returns, or 0 when an
// exception that body did not handle itself left it.
int CallGuarded(int (*body)(void*), void* context);

// The same for a callable returning int.
template <typename Body>
int CallGuarded(Body& body) {
  return CallGuarded([](void* p) -> int { return (*static_cast<Body*>(p))(); }, &body);
}

}  // namespace vx
