// Terminal ownership of a scoped boundary build: which component of a
// composed constraint owns each terminal id.
//
// Only the owner table is read so far (by the crossing filters of the L2P
// post-processing passes); the validating constructors belong with the rest
// of the boundary scope. A terminal id at or beyond the table has no owner.
//
// Invariant: every owner is below `component_count`. The table is immutable
// and shared by reference count; copies of the record share it and may be
// read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zorvane::terminal_dwa::scope {

// Index of an immediate component of a composed constraint.
using ImmediateComponentId = uint32_t;

struct BoundaryOwnership {
  // One owner per terminal id (length = terminal count); null reads as empty.
  std::shared_ptr<const std::vector<ImmediateComponentId>> terminal_owner;
  uint32_t component_count = 0;

  std::span<const ImmediateComponentId> owners() const {
    if (!terminal_owner) return {};
    return {terminal_owner->data(), terminal_owner->size()};
  }
};

}  // namespace zorvane::terminal_dwa::scope
