// The relevant powerset view: a subset construction of a lexer with epsilon
// edges, started from the configuration of every raw state (of every class
// in mapped mode, where each class moves like its representative), that
// follows only the relevant bytes and, under a mask of active terminals,
// drops raw states that can neither match nor still reach one.
//
// A budget on configurations and edges makes an oversized construction stop
// with its work counters instead of a view; that is an ordinary result.
// Broken invariants unwind as internal invariant failures. The construction
// is single-threaded; a finished view is immutable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/config.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

struct RelevantPowersetView {
  std::vector<equivalence::FlatDfaState> states;
  std::vector<uint8_t> relevant_byte_list;  // ascending; position = column
  std::vector<uint32_t> edge_offsets;       // states + 1 entries
  std::vector<std::pair<uint8_t, uint32_t>> edges;
  std::shared_ptr<const std::vector<uint32_t>> raw_to_view;
  std::shared_ptr<const ConfigList> configurations;
  uint32_t start = 0;

  uint32_t num_states() const { return static_cast<uint32_t>(states.size()); }
  // A full 256-entry row per view state; consumes the view.
  equivalence::TokenizerView into_tokenizer_view() &&;
};

struct RelevantPowersetWork {
  uint64_t configurations = 0;
  uint64_t edges = 0;
  bool operator==(const RelevantPowersetWork&) const = default;
  // "RelevantPowersetWork { configurations: 3, edges: 0 }"
  std::string debug() const;
};

struct RelevantPowersetBudget {
  uint64_t max_configurations = 0;
  uint64_t max_edges = 0;
};

std::variant<RelevantPowersetView, RelevantPowersetWork> try_build_relevant_powerset_view(
    const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& relevant_bytes,
    const std::vector<bool>* active_terminals, const artifact::ManyToOneIdMap* state_map,
    const std::optional<RelevantPowersetBudget>& budget);

// Per view state a 256-bit set of bytes, bit b of word b / 64.
using ByteBits = std::array<uint64_t, 4>;

// The breadth-first trie walk over view states from `roots`, without budget:
// marks every view state it reaches and every byte it uses from each state.
void mark_relevant_powerset_trie_trajectories(const RelevantPowersetView& view,
                                              std::span<const uint32_t> column_transitions,
                                              std::span<const uint16_t> byte_columns, size_t column_count,
                                              std::span<const uint32_t> roots, const ByteTrie& trie,
                                              std::vector<bool>& reached, std::vector<ByteBits>& used_bytes);

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
