// The dense full-walk kernel's entry for the dynamic-mask router: the
// scalar dispatch. It builds the request's walk pieces as the configuration
// kernel does (roots from the state map, the configuration table, the parser
// cache), names the table's configurations densely (`FullWalkLazyUnion`) and
// walks the trie with the dense kernel.
//
// Outcome: an error of the shared set-up (the configuration kernel would
// return the same one), true (`out` holds the walked mask of the trie's
// tokens; the router then decides the empty-byte tokens and the special
// tokens, as after the configuration kernel), or false (declined, `out`
// unspecified: the router walks with the configuration kernel). It declines
// when the walk tables are inconsistent, a table error was latched, the work
// ceiling was reached, the trie is too deep for its per-depth arrays, or the
// vocabulary holds original tokens outside the trie (the positive mask could
// not name them).
//
// Threads: caller's thread; nothing shared is written.
#pragma once

#include <cstdint>
#include <span>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {
class Constraint;
class ParserStateMap;
class DynamicMaskVocab;
}  // namespace zorvane::runtime

namespace zorvane::runtime::full_walk_dense {

struct DenseWalkStats;

[[nodiscard]] Result<bool> try_scalar_dispatch(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                               const ParserStateMap& state_map, std::span<uint32_t> out,
                                               uint64_t generation, DenseWalkStats* stats = nullptr);

}  // namespace zorvane::runtime::full_walk_dense
