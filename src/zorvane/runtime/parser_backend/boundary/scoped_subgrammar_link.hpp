// A CALL link from a grammar slot of a parent parser component to a child
// component, as a composition's recursive parser layout lists it.
#pragma once

#include <cstdint>

namespace zorvane::runtime::parser_backend::boundary {

struct ScopedSubgrammarLink {
  uint32_t parent_component = 0;
  uint32_t slot_terminal = 0;  // local to the parent
  uint32_t child_component = 0;
  uint32_t child_start = 0;  // local to the child
  uint32_t return_pop = 0;
  bool child_start_nullable = false;
  bool operator==(const ScopedSubgrammarLink&) const = default;
};

}  // namespace zorvane::runtime::parser_backend::boundary
