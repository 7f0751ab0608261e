#pragma once
// Shared by the libraries the client opens on first use (curl_on_demand.cpp, zip_on_demand.cpp,
// crypto_on_demand.cpp): one function of an opened library into its slot.

#include <dlfcn.h>

namespace launcher::on_demand {

// Fills `slot` with the library's function `name`; false when the library has none by that name.
template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

}  // namespace launcher::on_demand
