// The weighted-automata module's error: one kind, Compilation, with a message
// ("Compilation error: {}" when displayed, Compilation("...") in debug form).
// Algorithms that refuse their input return it; building automata never
// fails.
#pragma once

#include <string>

#include "zorvane/error/error.hpp"

namespace zorvane::weighted_automata {

using zorvane::Error;
template <class T>
using Result = zorvane::Result<T>;

inline Error compilation_error(std::string message) {
  return Error::compilation(std::move(message));
}

}  // namespace zorvane::weighted_automata
