// mimalloc is loaded into a link group of its own (dlopen with RTLD_LOCAL)
// instead of being linked: a linked mimalloc exports malloc/free and the C++
// operators, and the dynamic linker would then bind libraries loaded later in
// the process (NumPy among them) half to mimalloc and half to libc. In its own
// group it serves only the calls made through these pointers.
#include "allocator.hpp"

#include <dlfcn.h>
#include <mimalloc.h>

#include <cstdlib>

namespace zorvane::python {
namespace {

Mimalloc load() {
  Mimalloc m;
  void* handle = dlopen(ZORVANE_MIMALLOC_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) handle = dlopen(ZORVANE_MIMALLOC_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return m;
  m.option_set = reinterpret_cast<void (*)(int, long)>(dlsym(handle, "mi_option_set"));
  m.collect = reinterpret_cast<void (*)(bool)>(dlsym(handle, "mi_collect"));
  m.version = reinterpret_cast<int (*)()>(dlsym(handle, "mi_version"));
  m.option_get = reinterpret_cast<long (*)(int)>(dlsym(handle, "mi_option_get"));
  m.option_is_enabled = reinterpret_cast<bool (*)(int)>(dlsym(handle, "mi_option_is_enabled"));
  return m;
}

}  // namespace

const Mimalloc& mimalloc() {
  static const Mimalloc m = load();
  return m;
}

void configure_allocator() {
  const Mimalloc& m = mimalloc();
  if (m.option_set == nullptr) return;
  // Decommitting purged pages costs a page fault on every re-use; keep them
  // committed unless the user chose a policy through mimalloc's own variables.
  if (std::getenv("MIMALLOC_PURGE_DECOMMITS") == nullptr &&
      std::getenv("MIMALLOC_RESET_DECOMMITS") == nullptr) {
    m.option_set(mi_option_allow_decommit, 0);
  }
}

}  // namespace zorvane::python
