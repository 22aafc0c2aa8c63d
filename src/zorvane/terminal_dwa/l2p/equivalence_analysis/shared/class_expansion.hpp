// Small steps shared by the combined analyses: carrying token classes found
// over deduplicated token strings back to vocabulary positions, picking one
// string per class, sizing per-terminal tables from a view, and merging
// tokens that no byte-class-respecting analysis can tell apart.
//
// Pure functions; misuse (an index past its table) unwinds as an internal
// invariant failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"

namespace zorvane::terminal_dwa::equivalence {

// Classes ascending inside; the set orders them lexicographically, which for
// disjoint classes is the order of their smallest members.
using VocabClassSet = std::set<std::vector<size_t>>;

// `classes` are over representative indices below `num_representatives`;
// position i belongs to the class of representative_of[i]. Classes that
// cover no position are dropped.
VocabClassSet expand_vocab_classes(const VocabClassSet& classes, std::span<const size_t> representative_of,
                                   size_t num_representatives);

// The bytes of each class's smallest member, in set order.
std::vector<std::string_view> representative_tokens_for_vocab_classes(const VocabClassSet& classes,
                                                                      std::span<const std::string_view> tokens);

// Largest group id named by any state of the view, plus one; 0 without any.
uint64_t tokenizer_group_count(const TokenizerView& view);

// Tokens merged by equal length and equal byte class at every position.
struct TokenDedup {
  std::vector<std::string_view> unique_tokens;    // one per class, in class order
  std::vector<size_t> representative_positions;   // smallest member of each class
  std::vector<size_t> class_of_token;             // per input token
};

// Classes are numbered by first member, or, with `lexical_entry_order` (a
// permutation of the token positions), in the order in which that list meets
// their representatives.
TokenDedup deduplicate_tokens_by_byte_class(std::span<const std::string_view> tokens,
                                            const std::array<uint8_t, 256>& byte_classes,
                                            const std::vector<uint32_t>* lexical_entry_order);

}  // namespace zorvane::terminal_dwa::equivalence
