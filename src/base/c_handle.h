// One owner for a C library's handle, freed in one place by the library's own free function.
#pragma once

#include <memory>

namespace pelorn {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// Wrap the pointer on the line that obtains it; pass `.get()` to C.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace pelorn
