// The process allocator's controls, reached through a private handle on
// mimalloc (see allocator.cpp for why it is not linked directly).
#pragma once

namespace zorvane::python {

struct Mimalloc {
  void (*option_set)(int option, long value) = nullptr;
  void (*collect)(bool force) = nullptr;
  int (*version)() = nullptr;
  long (*option_get)(int option) = nullptr;
  bool (*option_is_enabled)(int option) = nullptr;
};

// Loads mimalloc once; members stay null when it cannot be loaded.
const Mimalloc& mimalloc();

// Start-up settings of the allocator.
void configure_allocator();

}  // namespace zorvane::python
