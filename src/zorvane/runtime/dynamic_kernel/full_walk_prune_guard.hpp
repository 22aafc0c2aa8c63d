// Prune memories: the longest-match obligations a walk branch carries. When a
// branch completes terminal t in lexer coordinate c and the walk lets the
// token end there (the parser advances and the lexer restarts), that restart
// is only valid while the lexer, reading on from c, does not extend t into a
// longer match. A memory records the obligation in the most precise form the
// table gives: the coordinate and the terminal, or the direct coordinates of
// a virtual residual runtime's terminal. The branch operations step memories
// with the branch and prune when one completes its terminal again.
//
// Absent memories and a present empty list are different values; nothing
// here turns absent into an empty list.
//
// The guard keeps no state; operations are generic over the walk's table
// (full_walk_config_transitions.hpp). Only `from_initial` can fail (with the
// scan cache's errors). Single-threaded, one walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::runtime::dynamic_kernel {

// A terminal-residual direct coordinate: (residual table, entry, position).
struct TerminalResidualDirectCoordinate {
  uint32_t table = 0;
  uint32_t entry = 0;
  uint32_t position = 0;
  friend bool operator==(const TerminalResidualDirectCoordinate&,
                         const TerminalResidualDirectCoordinate&) = default;
};

struct FullWalkLexerMemory {  // tag 0
  uint32_t coordinate = 0;
  uint32_t terminal = 0;
  friend bool operator==(const FullWalkLexerMemory&, const FullWalkLexerMemory&) = default;
};
struct FullWalkVirtualResidualMemory {  // tag 1
  uint32_t terminal = 0;
  VirtualResidualDirectCoordinate coordinate;
  friend bool operator==(const FullWalkVirtualResidualMemory&,
                         const FullWalkVirtualResidualMemory&) = default;
};
struct FullWalkTerminalResidualMemory {  // tag 2
  TerminalResidualDirectCoordinate coordinate;
  uint32_t carried = 0;  // carried unchanged when the memory is stepped
  friend bool operator==(const FullWalkTerminalResidualMemory&,
                         const FullWalkTerminalResidualMemory&) = default;
};

// The variant index is the tag.
using FullWalkPruneMemory =
    std::variant<FullWalkLexerMemory, FullWalkVirtualResidualMemory, FullWalkTerminalResidualMemory>;
using FullWalkPruneMemoryList = absl::InlinedVector<FullWalkPruneMemory, 2>;
// Absent, or a (possibly empty) list.
using FullWalkPruneMemories = std::optional<FullWalkPruneMemoryList>;

// Feeds the tag and the compared fields into the hasher.
void hash_prune_memory(util::FxHasher& h, const FullWalkPruneMemory& m);
// Memory after memory; an absent list and an empty list hash differently.
void hash_prune_memories(util::FxHasher& h, const FullWalkPruneMemories& m);

// A pending root memory from earlier commits: (mask_state, source_state,
// terminal); only mask_state and terminal are used here.
using PendingRootMemory = std::tuple<uint32_t, uint32_t, uint32_t>;
using PendingRootMemories = std::shared_ptr<const std::vector<PendingRootMemory>>;

struct FullWalkPruneGuard {
  // Converts a root's pending memories; absent when nothing is left.
  template <FullWalkTransitionTable T>
  [[nodiscard]] static ScanResult<FullWalkPruneMemories> from_initial(
      const PendingRootMemories& pending, T& table);

  // A new list: `existing` copied (never changed) plus the obligation of
  // terminal t completed at coordinate c, when t can still be extended.
  template <FullWalkTransitionTable T>
  static FullWalkPruneMemories remember_terminal_match(const FullWalkPruneMemories& existing,
                                                       T& table, uint32_t coordinate,
                                                       uint32_t terminal);
};

namespace detail {
inline bool contains_memory(const FullWalkPruneMemoryList& list, const FullWalkPruneMemory& m) {
  for (const auto& x : list) {
    if (x == m) return true;
  }
  return false;
}
}  // namespace detail

template <FullWalkTransitionTable T>
ScanResult<FullWalkPruneMemories> FullWalkPruneGuard::from_initial(
    const PendingRootMemories& pending, T& table) {
  if (!pending) return FullWalkPruneMemories{};
  FullWalkPruneMemoryList list;
  for (const auto& [mask_state, source_state, terminal] : *pending) {
    (void)source_state;
    auto c = table.root_state(mask_state);
    if (!c) return std::unexpected(std::move(c.error()));
    auto d = table.direct_prune_coordinates(*c, terminal);
    if (!d) {
      // No duplicate test on this path: each pending memory stands alone.
      list.push_back(FullWalkLexerMemory{*c, terminal});
      continue;
    }
    for (const auto& coord : *d) {
      FullWalkPruneMemory m = FullWalkVirtualResidualMemory{terminal, coord};
      if (!detail::contains_memory(list, m)) list.push_back(std::move(m));
    }
  }
  if (list.empty()) return FullWalkPruneMemories{};
  return FullWalkPruneMemories{std::move(list)};
}

template <FullWalkTransitionTable T>
FullWalkPruneMemories FullWalkPruneGuard::remember_terminal_match(
    const FullWalkPruneMemories& existing, T& table, uint32_t coordinate, uint32_t terminal) {
  auto d = table.direct_prune_coordinates(coordinate, terminal);
  if (!d) {
    if (!table.future_contains(coordinate, terminal)) return existing;
    FullWalkPruneMemoryList out = existing ? *existing : FullWalkPruneMemoryList{};
    FullWalkPruneMemory m = FullWalkLexerMemory{coordinate, terminal};
    if (!detail::contains_memory(out, m)) out.push_back(std::move(m));
    return out;
  }
  if (d->empty()) return existing;
  FullWalkPruneMemoryList out = existing ? *existing : FullWalkPruneMemoryList{};
  for (const auto& coord : *d) {
    FullWalkPruneMemory m = FullWalkVirtualResidualMemory{terminal, coord};
    if (!detail::contains_memory(out, m)) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zorvane::runtime::dynamic_kernel
