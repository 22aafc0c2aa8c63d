// The ordinary L2P terminal NWA build: root seeding and the trie-walk driver.
//
// For one vocabulary partition the caller prepares an NWA with a final state
// (final weight: the full weight) and a start state, seeds one root node per
// tokenizer-state class (TSID) with `seed_root_nodes_inner` or
// `seed_root_nodes_filtered`, then calls `build_nwa_via_trie_walk`, which
// walks the vocabulary prefix tree from the roots through the lexer and adds
// every boundary node and edge to the NWA. The path weight through the root of
// class i is TSID i with the tokens that, lexed from a state of that class,
// produce exactly the path's terminals.
//
// The walk is sequential, or (at least 512 reachable tokens, two root
// children and two pool threads, or when forced) split into groups of root
// subtrees that run on the current TBB arena, each with its own builder and
// possible-matches computer; their fragments are merged in group order and
// flushed once. Both walks give the same automaton up to the numbering of
// boundary nodes.
//
// Switches (presence, read on every call): ZORVANE_L2P_PARALLEL_ROOT_TRIE,
// ZORVANE_DISABLE_L2P_PARALLEL_ROOT_TRIE,
// ZORVANE_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP; ZORVANE_L2P_ROOT_TRIE_TASKS
// (unsigned decimal, the group count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/terminal_dwa/l2p/nwa_builder/build_profile.hpp"

namespace zorvane::lexer {
class Tokenizer;
}
namespace zorvane::vocab {
struct VocabPrefixTreeNode;
}
namespace zorvane::weighted_automata {
class NWA;
}
namespace zorvane::artifact {
struct InternalIdMap;
}
namespace zorvane::terminal_dwa::classify {
struct TerminalColoring;
}
namespace zorvane::compiler::possible_matches {
class PossibleMatchesComputer;
}

namespace zorvane::terminal_dwa::l2p::nwa_builder {

// Lexer state -> the NWA nodes open at one trie position with the lexer in
// that state. Ordered, so that walks never depend on hash order.
using NodesByTokenizerState = std::map<uint32_t, std::vector<uint32_t>>;

// Adds one root node per tokenizer-state class (in class order) with an
// epsilon edge from `start_state` holding every internal token on that TSID
// alone, and returns the roots indexed by the lexer state their walk starts
// in. Without a filter a class starts in its representative; with one, in its
// first member (member-list order) inside the filter and flagged, and a class
// without such a member gets no root. Lexer state 0 on a tokenizer with
// deterministic dispatch roots registers the node under every dispatch root.
NodesByTokenizerState seed_root_nodes_inner(const lexer::Tokenizer& tokenizer, weighted_automata::NWA& nwa,
                                            uint32_t start_state, const artifact::InternalIdMap& id_map,
                                            std::optional<std::span<const uint8_t>> filter);

// `seed_root_nodes_inner` with a filter over every raw lexer state; a filter
// of another length fails the internal invariant "seed filter must cover the
// raw tokenizer-state domain".
NodesByTokenizerState seed_root_nodes_filtered(const lexer::Tokenizer& tokenizer, weighted_automata::NWA& nwa,
                                               uint32_t start_state, const artifact::InternalIdMap& id_map,
                                               std::span<const uint8_t> filter);

// Walks the prefix tree below `root` from the seeded `roots` and adds every
// node and edge to `nwa`; returns the build profile. `flat_table` is used only
// when it holds exactly 256 entries per lexer state. `active_terminals` flags
// the terminals that take part (an id past its end takes no part).
// `possible_matches` serves the sequential walk; parallel workers make their
// own. Never fails on valid inputs; broken inputs are internal invariant
// failures.
TerminalDwaBuildProfile build_nwa_via_trie_walk(
    const lexer::Tokenizer& tokenizer, const classify::TerminalColoring& coloring, bool coloring_active,
    std::optional<uint32_t> ignore_terminal, weighted_automata::NWA& nwa, uint32_t final_state, uint32_t num_tsids,
    const vocab::VocabPrefixTreeNode& root, const NodesByTokenizerState& roots,
    compiler::possible_matches::PossibleMatchesComputer& possible_matches,
    std::optional<std::span<const uint32_t>> flat_table, std::span<const uint8_t> active_terminals);

// The root group count of the parallel walk: ZORVANE_L2P_ROOT_TRIE_TASKS
// trimmed, as an unsigned decimal with an optional leading "+"; `threads`
// when it is unset, not a number or 0.
size_t root_trie_task_count(size_t threads);

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
