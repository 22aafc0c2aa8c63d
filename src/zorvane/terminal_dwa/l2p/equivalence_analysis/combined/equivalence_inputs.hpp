// The inputs every combined analysis of a vocabulary partition starts from
// (tokens by position, the states to analyse, the cached lexical order) and
// the builders that turn classes of token positions into vocabulary id maps.
//
// Token positions index `token_ids`; only the map builders translate them to
// ids. Misuse (a position or id past its table) unwinds as an internal
// invariant failure. Pure, sequential functions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::equivalence {

// The token positions of a vocabulary listed in byte order of their tokens,
// kept in the vocabulary's derived-data cache by whoever builds it.
struct VocabLexicalEntryOrder {
  std::vector<uint32_t> positions;
};

struct PreparedEquivalenceInputs {
  std::vector<uint32_t> token_ids;             // ascending
  std::vector<std::string_view> token_bytes;   // borrowed from the vocabulary
  std::vector<size_t> states;                  // grouping representatives in class order, or all states
  std::shared_ptr<const VocabLexicalEntryOrder> lexical_entry_order;
  uint32_t max_token_id = 0;
};

PreparedEquivalenceInputs prepare_equivalence_inputs(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                     const artifact::ManyToOneIdMap* state_group_map);

// Classes numbered by their smallest token id; ids in no class are unmapped.
artifact::ManyToOneIdMap build_vocab_map(const VocabClassSet& classes, std::span<const uint32_t> token_ids,
                                         uint32_t max_token_id);
// Member lists only (sorted, keyed by smallest member); no dense table.
artifact::ManyToOneIdMap build_vocab_group_map(const VocabClassSet& classes, std::span<const uint32_t> ids);
// Every distinct id its own class, in ascending order.
artifact::ManyToOneIdMap build_identity_vocab_map(std::span<const uint32_t> ids, uint32_t max_token_id);

}  // namespace zorvane::terminal_dwa::equivalence
