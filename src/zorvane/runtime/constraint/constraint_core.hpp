// The core fields of the constraint record: the parser table, the tokenizer
// and its states, the token and tokenizer-state id spaces, the tokens with
// their bytes and the vocabulary binding, and the saved bytes. Every road
// (static, dynamic, composed) reads these; the other role groups live in
// their own headers (constraint_fwd.hpp lists them).
//
// The trailing numbers are the fields' declaration positions in the saved
// record (1..111 across all role groups); the saved core record and the
// debug listing follow them, not the order of the groups.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/runtime/constraint/packed_original_token_map.hpp"
#include "zorvane/runtime/constraint/packed_token_bytes.hpp"
#include "zorvane/runtime/dynamic_mask/fast_tokenizer_transitions.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime {

struct ConstraintCoreFields {
  // Parser and parse table.
  ConstraintRuntimeBackend runtime_backend = ConstraintRuntimeBackend::Static;  // 2
  ParserTableStorage table;                                                      // 21
  std::vector<std::string> terminal_display_names;                               // 22
  bool parser_runtime_caches_prebuilt = false;                                   // 88
  std::vector<int32_t> parser_state_domain_labels;                               // 103
  std::optional<DeferredRuleBytes> deferred_table_rules_blob;                    // 110
  util::OnceCell<std::shared_ptr<const std::vector<GrammarRule>>> deferred_table_rules;  // 111

  // Tokenizer and tokenizer states.
  std::shared_ptr<const lexer::Tokenizer> tokenizer;                                 // 23
  bool tokenizer_has_epsilon_transitions = false;                                    // 25
  std::optional<uint32_t> ignore_terminal;                                           // 26
  std::optional<TerminalExpr> ignore_expr;                                           // 104
  FastTokenizerTransitions tokenizer_fast_transitions;                               // 91
  std::vector<std::vector<uint32_t>> terminal_live_states;                           // 41
  std::optional<uint32_t> runtime_source_state_offset;                               // 44
  std::vector<uint32_t> runtime_product_source_offsets;                              // 45
  std::vector<uint32_t> runtime_product_source_states;                               // 46
  std::vector<uint32_t> runtime_product_exact_source_states;                         // 47
  std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash>
      runtime_product_state_by_source_subset;                                        // 48
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> scoped_ignore_only_tokens;  // 8
  std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>>>
      scoped_ignore_prefix_fusions;                                                  // 9

  // Token and tokenizer-state spaces.
  std::vector<uint32_t> state_to_internal_tsid;                                      // 33
  std::vector<std::vector<uint32_t>> internal_tsid_to_states;                        // 34
  util::OnceCell<std::vector<std::vector<uint32_t>>> deferred_internal_tsid_to_states;  // 35
  std::vector<uint32_t> state_internal_tsid_offsets;                                 // 42
  std::vector<uint32_t> state_internal_tsids;                                        // 43
  std::vector<uint32_t> original_token_to_internal;                                  // 52
  std::shared_ptr<const PackedOriginalTokenMap> packed_original_token_to_internal;   // 53
  util::OnceCell<std::vector<uint32_t>> deferred_original_token_to_internal;         // 54
  std::vector<std::vector<uint32_t>> internal_token_to_tokens;                       // 55
  util::OnceCell<std::vector<std::vector<uint32_t>>> deferred_internal_token_to_tokens;  // 56

  // Tokens, token bytes and vocabulary.
  std::shared_ptr<const std::vector<uint32_t>> end_tokens;                           // 1
  std::shared_ptr<const std::vector<uint32_t>> empty_byte_token_ids;                 // 30
  std::vector<SpecialTokenTerminal> special_token_terminals;                         // 27
  util::OnceCell<vocab::Vocab> late_bind_vocab;                                      // 7
  std::shared_ptr<const vocab::VocabEntries> token_bytes;                            // 57
  std::shared_ptr<const PackedTokenBytes> packed_token_bytes;                        // 58
  std::map<uint32_t, std::vector<uint8_t>> internal_token_bytes;                     // 59
  std::vector<std::optional<std::vector<uint8_t>>> token_bytes_dense;                // 60

  // Saved bytes and deferred payloads.
  SharedBytes serialized_artifact_cache;                                             // 105
  std::optional<DeferredTerminalExprBytes> deferred_terminal_exprs_blob;             // 106
  util::OnceCell<std::shared_ptr<const std::vector<TerminalExpr>>> deferred_terminal_exprs;  // 107
};

}  // namespace zorvane::runtime
