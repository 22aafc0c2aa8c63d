// PossibleMatchesComputer: for a node of a vocabulary prefix tree and a set of
// lexer states, which terminals each token below the node may match while its
// bytes are lexed from those states. The answer (a possible-match map) gives,
// per terminal, the token ids (as ranges) that may match it: a token may match
// terminal T when T is matched at one of the state sets entered after one of
// its bytes; a token ending exactly at the node collects the terminals matched
// at the node's own states.
//
// Memos: (node, sorted state list) -> map, node -> reachable ids, state ->
// self-loop bytes, state -> transition row. They only grow, so one computer
// serves a whole build. Node identity is the node's address: the computer
// must not outlive the tree it is asked about.
//
// Thread-safety: none. The memos are unsynchronised and the returned maps are
// shared with them, so a computer stays on one thread; parallel callers make
// one each. Returned maps must not be changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::compiler::possible_matches {

// Terminal -> token ids that may match it. A terminal absent from the map has
// no possible match.
using PossibleMatchMap = std::map<uint32_t, vocab::TokenIdRangeSet>;
using SharedPossibleMatchMap = std::shared_ptr<const PossibleMatchMap>;
using SharedTokenIdRangeSet = std::shared_ptr<const vocab::TokenIdRangeSet>;

class PossibleMatchesComputer {
 public:
  // Borrows the tokenizer for the computer's lifetime. `canonical_map`, when
  // given, replaces every state below its length by its entry before a
  // recursion into a child (the span must outlive the computer).
  explicit PossibleMatchesComputer(const lexer::Tokenizer& tokenizer,
                                   std::optional<std::span<const uint32_t>> canonical_map = std::nullopt);
  ~PossibleMatchesComputer();
  PossibleMatchesComputer(PossibleMatchesComputer&&) noexcept;
  PossibleMatchesComputer& operator=(PossibleMatchesComputer&&) noexcept;
  PossibleMatchesComputer(const PossibleMatchesComputer&) = delete;
  PossibleMatchesComputer& operator=(const PossibleMatchesComputer&) = delete;

  const lexer::Tokenizer& tokenizer() const { return *tokenizer_; }

  // The token ids at and below the node (memoised per node).
  SharedTokenIdRangeSet reachable_for_node(const vocab::VocabPrefixTreeNode& node);
  // The map for the epsilon closure of one state.
  SharedPossibleMatchMap possible_matches_for_node(const vocab::VocabPrefixTreeNode& node, uint32_t state);
  // The map for a set of states (any order, repeats allowed); memoised.
  SharedPossibleMatchMap possible_matches_for_node_states(const vocab::VocabPrefixTreeNode& node,
                                                          std::vector<uint32_t> states);
  // The map for tokens whose bytes continue `suffix` into the subtree of
  // `node`, lexed from the epsilon closure of `state`. Every token below the
  // node counts for a terminal matched inside the suffix.
  SharedPossibleMatchMap possible_matches_for_suffix_and_node(std::span<const uint8_t> suffix,
                                                              const vocab::VocabPrefixTreeNode& node,
                                                              uint32_t state);

  // Adds every terminal's range set of `source` into `target`.
  static void merge_possible_match_maps(PossibleMatchMap& target, const PossibleMatchMap& source);

 private:
  struct Memos;

  const lexer::Tokenizer* tokenizer_;
  std::optional<std::span<const uint32_t>> canonical_map_;
  bool single_state_rows_;
  std::unique_ptr<Memos> memos_;
};

}  // namespace zorvane::compiler::possible_matches
