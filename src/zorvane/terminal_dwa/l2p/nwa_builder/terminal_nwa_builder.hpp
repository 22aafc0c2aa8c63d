// TerminalNwaBuilder: the ordinary L2P terminal NWA builder. It walks the
// vocabulary prefix tree through the lexer from a set of open nodes and
// records what the lexer does on the token bytes as buffered edges:
//   - a boundary node stands for one byte offset inside one segment (a
//     child's bytes after its parent's prefix) at which a terminal has just
//     been completed; every match ending at that offset shares it;
//   - a terminal edge a -t-> b says the lexer completes t from a's position
//     exactly at b's position; its weight (uniform over all TSIDs) holds the
//     tokens passing b's position for which that boundary is real;
//   - a leaf edge a -t-> final holds the tokens that end while t is their
//     last terminal (completed exactly at the end, or still possible from the
//     state the token ends in);
//   - an ignore-terminal edge keeps its label only when it leaves a root node;
//     elsewhere it becomes an epsilon edge.
// No edge reaches the NWA before `flush_transition_buffer`, which writes the
// buffers in a fixed order (sorted by node ids), so the result never depends
// on hash order. The walk only adds states (boundary nodes).
//
// Single-threaded: the builder, its caches and its possible-matches computer
// belong to one thread. Parallel root groups use one builder each and merge
// their `RootFragmentBuffers` before one flush.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/build_profile.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/nfa_trie_scan_cache.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/trie_walk.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::compiler::possible_matches {
class PossibleMatchesComputer;
}

namespace zorvane::terminal_dwa::l2p::nwa_builder {

using TokenList = std::vector<uint32_t>;

struct BufferedLeafTransition {
  absl::InlinedVector<uint32_t, 8> tokens;
  std::optional<weight::Weight> weight;
};

// The five edge buffers of one builder.
struct RootFragmentBuffers {
  // source node -> terminal -> tokens
  std::vector<std::map<uint32_t, TokenList>> leaf_tokens;
  // source node -> (end lexer state, tokens), one entry per end state
  std::vector<std::vector<std::pair<uint32_t, TokenList>>> deferred_future_groups;
  // (source node, end lexer state, colour)
  absl::flat_hash_map<std::tuple<uint32_t, uint32_t, uint32_t>, BufferedLeafTransition> colored_leaf_transitions;
  // (source node, terminal, target node)
  absl::flat_hash_map<std::tuple<uint32_t, int32_t, uint32_t>, weight::Weight> buffered_transitions;
  // (source node, target node)
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, weight::Weight> buffered_epsilons;

  bool empty() const;
};

class TerminalNwaBuilder {
 public:
  // Reads ZORVANE_DISABLE_L2P_DEFER_UNCOLORED_FUTURE_LEAVES,
  // ZORVANE_ENABLE_L2P_SELF_LOOP_SUBTREE_SKIP, ZORVANE_PROFILE_L2P_TIMING and
  // ZORVANE_L2P_NWA_DFA_SCAN_STRICT_REFERENCE (presence, once per builder).
  TerminalNwaBuilder(const lexer::Tokenizer& tokenizer, classify::TerminalColoring coloring,
                     compiler::possible_matches::PossibleMatchesComputer& possible_matches,
                     weighted_automata::NWA& nwa, uint32_t num_tsids, uint32_t final_state,
                     std::optional<uint32_t> ignore_terminal, std::vector<bool> is_root, bool coloring_active,
                     std::optional<std::vector<uint8_t>> active_terminals, uint32_t num_lexer_states,
                     std::optional<std::span<const uint32_t>> flat_table);

  void build_from_trie(const vocab::VocabPrefixTreeNode& node, const NodesByTokenizerState& open);
  NodesByTokenizerState process_child_segment(std::span<const uint8_t> segment,
                                              const vocab::VocabPrefixTreeNode& child,
                                              const NodesByTokenizerState& open);
  std::optional<weight::Weight> continuation_weight_for_match(const vocab::VocabPrefixTreeNode& child,
                                                              std::optional<uint32_t> token, uint32_t terminal,
                                                              uint32_t match_state,
                                                              std::span<const uint8_t> suffix);
  weight::Weight cached_reachable_weight(const vocab::VocabPrefixTreeNode& node);

  // Buffers and leaves.
  void add_match_from_sources(std::span<const uint32_t> sources, uint32_t terminal, uint32_t target,
                              const weight::Weight& w);
  void add_leaf_token_from_sources(std::span<const uint32_t> sources, uint32_t terminal, uint32_t token);
  void add_leaves_at_end_state(std::span<const uint32_t> sources, uint32_t end_state, uint32_t token);
  void add_future_weighted_match_from_sources(std::span<const uint32_t> sources, uint32_t end_state,
                                              const weight::Weight& w);
  std::vector<uint32_t> possible_future_terminals_for_state(uint32_t state);
  void populate_future_terminal_color_cache(uint32_t state);
  weight::Weight cached_leaf_weight(TokenList tokens);
  void flush_transition_buffer();

  RootFragmentBuffers take_buffers();
  void replace_buffers(RootFragmentBuffers buffers);
  TerminalDwaBuildProfile& profile() { return profile_; }
  const TerminalDwaBuildProfile& profile() const { return profile_; }

 private:
  struct ColorGroups {
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> groups;  // by colour, ascending
    std::vector<uint32_t> colors;                                     // first-seen order
    bool ignore_in_future = false;
  };

  bool terminal_active(uint32_t t) const;
  uint32_t color_of(uint32_t t) const;
  bool deterministic() const { return !epsilon_tokenizer_ || scalar_dispatch_; }
  weight::Weight uniform(const vocab::TokenIdRangeSet& tokens) const;
  weight::Weight uniform_values(std::span<const uint32_t> sorted_tokens) const;
  ScanStateList dfa_scan(std::span<const uint8_t> bytes, uint32_t start, std::vector<lexer::TokenizerMatch>& out);
  const ColorGroups& color_groups(uint32_t state);
  bool subtree_loops_on(const vocab::VocabPrefixTreeNode& node, uint32_t state);
  // Splits `open` for the self-loop skip; keeps the groups that stay and
  // tells whether any did.
  bool classify_self_loops(const vocab::VocabPrefixTreeNode& node, NodesByTokenizerState& open);

  const lexer::Tokenizer* tokenizer_;
  classify::TerminalColoring coloring_;
  compiler::possible_matches::PossibleMatchesComputer* possible_matches_;
  weighted_automata::NWA* nwa_;
  uint32_t num_tsids_;
  uint32_t final_state_;
  std::optional<uint32_t> ignore_terminal_;
  std::vector<bool> is_root_;
  bool coloring_active_;
  std::optional<std::vector<uint8_t>> active_terminals_;
  uint32_t num_lexer_states_;
  std::vector<std::unique_ptr<lexer::TransitionRow>> transition_rows_;
  std::optional<std::span<const uint32_t>> flat_table_;
  std::unique_ptr<NfaTrieScanCache> scan_cache_;
  absl::flat_hash_map<uint32_t, lexer::U8Set> self_loop_bytes_by_state_;
  absl::flat_hash_map<const vocab::VocabPrefixTreeNode*, weight::Weight> reachable_weights_;
  absl::flat_hash_map<std::tuple<const vocab::VocabPrefixTreeNode*, size_t, uint32_t, uint32_t>, weight::Weight>
      continuation_weights_;
  RootFragmentBuffers buffers_;
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> future_terminals_by_state_;
  absl::flat_hash_map<uint32_t, ColorGroups> future_color_cache_;
  absl::flat_hash_map<TokenList, weight::Weight> leaf_weights_;
  TerminalDwaBuildProfile profile_;
  bool defer_uncolored_future_leaves_;
  bool self_loop_subtree_skip_;
  bool timing_;
  bool strict_dfa_reference_;
  bool epsilon_tokenizer_;
  bool scalar_dispatch_;
};

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
