// The token side of the residual kernel: classify the vocabulary's distinct
// tokens by reading each one backwards through the minimised machine, then
// turn every raw lexer state's root row into sparse terminal rows.
//
// A token can be read from a minimised state when every byte has a
// transition; the set of states from which it can be read (its reverse
// subset) is found by starting from all states and taking, byte by byte
// from the last, the preimage under that byte's symbol. Tokens with equal
// reverse subsets form one residual token class (numbered in first-seen
// order over the tokens). A reverse vocabulary trie, when given, shares the
// work of common endings: one preimage per trie node.
//
// A terminal row of a raw state lists (terminal id, token class) pairs:
// terminal t is possible for the tokens of class k when k can be read from
// the state's root configuration of t's group. Terminals ascend, classes
// ascend within a terminal. Raw states with equal behaviour share a row.
//
// Single-threaded; everything belongs to one kernel call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_seeded.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_scanner.hpp"

namespace zorvane::terminal_dwa::l1::projected {

// The reverse vocabulary trie's arrays: nodes numbered level by level (a
// parent before its children), node 0 the root; one token node per token.
struct ReverseTrieView {
  std::span<const uint32_t> parent;
  std::span<const uint8_t> byte;
  std::span<const uint32_t> token_node;
};

struct ResidualClassifyOptions {
  bool source_scan = false;       // preimages by scanning the column's domain
  bool dense_reverse = false;     // complete the reverse automaton first
  uint64_t dense_max_states = 192;  // the dense completion gives up past this many subsets
};

struct ResidualTokenClasses {
  std::vector<uint32_t> token_class;   // per unique token
  std::vector<uint32_t> class_subset;  // reverse subset of each class
  size_t reverse_states = 0;
  size_t reverse_transitions = 0;
  size_t reverse_target_visits = 0;
  size_t reverse_predecessor_visits = 0;
  size_t token_bytes = 0;
  double reverse_complete_ms = 0;
  double reverse_classify_ms = 0;
  double reverse_ms = 0;
  // The reverse automaton, kept for the incidence step.
  std::optional<ReverseSubsets> reverse;
};

// Steps 3 to 5: the reverse automaton over `minimized` and the class of every
// unique token. The trie, when given, must be built over these tokens.
ResidualTokenClasses classify_residual_tokens(const Minimized& minimized,
                                              std::span<const std::span<const uint8_t>> unique_tokens,
                                              const std::optional<ReverseTrieView>& trie,
                                              const ResidualClassifyOptions& options);

struct SparseTerminalRows {
  // One row per distinct behaviour: (terminal id, token class) pairs.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> terminal_rows;
  std::vector<uint32_t> row_of_state;  // per raw state
  size_t root_classes = 0;             // live root states
  size_t root_vectors = 0;
  size_t sparse_pairs = 0;
  double root_vectors_ms = 0;
  double incidence_ms = 0;
  double signature_ms = 0;
};

// Steps 1, 2 and 6 to 10 around a classification. `roots` holds, per raw
// state, (group, minimised state) pairs ascending by group.
SparseTerminalRows sparse_terminal_rows(const SparseRoots& roots, const ResidualTokenClasses& classes,
                                        std::span<const uint32_t> active_terminals,
                                        std::span<const size_t> active_terminal_groups, size_t class_count);

}  // namespace zorvane::terminal_dwa::l1::projected
