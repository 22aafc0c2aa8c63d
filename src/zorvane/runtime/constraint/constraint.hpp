// The compiled constraint: one record per compiled, linked or loaded
// grammar-and-vocabulary pair, handed to runtime preparation and then shared
// read-only by every state started from it.
//
// Fields are grouped by role and carry their declaration position (1..111),
// which the saved core record and the debug listing follow. Copying the
// record (`clone`, the copy constructor) shares every reference-counted
// handle, duplicates owned lists and maps, and copies a once-initialised
// cell only when the source cell is complete; the seed exclusion memo
// (field 85) is shared by every copy.
//
// After preparation the record is read-only except for its once-initialised
// cells, the seed exclusion memo and the caches inside the dynamic-mask
// vocabulary; reading it from many threads needs no lock.
//
// Three id spaces: original token ids (the caller's vocabulary, bit
// positions of its mask), internal token ids (classes of original tokens,
// dense from 0) and tokenizer states with their internal TSIDs. In every
// forward map 0xFFFFFFFF means unmapped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/runtime/constraint/packed_original_token_map.hpp"
#include "zorvane/runtime/constraint/packed_token_bytes.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/fast_tokenizer_transitions.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/runtime/dynamic_mask/recursive_virtual_tokenizer_states.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/vocab/vocab.hpp"
#include "zorvane/weight/range_set.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime {

class Constraint;

struct StaticDynamicOverlayMetadata {
  std::vector<uint32_t> terminal_offsets;
  std::vector<uint32_t> tokenizer_state_offsets;
  std::vector<bool> repair_terminals;
  std::vector<bool> non_parent_only_parser_states;
  std::vector<SegmentedParserComponent> segmented_parser_components;
  std::vector<ScopedSubgrammarLink> segmented_parser_links;
  std::vector<uint32_t> segmented_parser_state_offsets;
  util::OnceCell<std::shared_ptr<const RecursiveParserLayout>> recursive_parser_layout;
  util::OnceCell<std::shared_ptr<const std::vector<uint8_t>>> recursive_compiler_table;
  util::OnceCell<std::shared_ptr<const std::vector<std::vector<uint32_t>>>> recursive_tokenizer_internal_tsids;
  std::shared_ptr<const RecursiveStaticObservation> recursive_static_observation;
  std::shared_ptr<RecursiveVirtualTokenizerStates> recursive_virtual_tokenizer_states =
      std::make_shared<RecursiveVirtualTokenizerStates>();
  bool segmented_mask_authoritative = false;
  bool segmented_static_baseline = false;
  std::vector<uint32_t> segmented_component_union_root_dispatch;
  std::vector<SegmentedBoundaryShard> segmented_boundary_shards;
  std::shared_ptr<const SegmentedBoundaryParser> segmented_boundary_parser;
  std::shared_ptr<const SegmentedBoundaryTerminalTrie> segmented_boundary_terminal_trie;
};

// A child of a segmented (composed or recursive) constraint.
struct SegmentedParserComponent {
  std::shared_ptr<Constraint> constraint;
};

using TokenSetKey = const void*;  // address of an interned token set
struct TokenSetKeyHash {
  size_t operator()(TokenSetKey k) const { return std::hash<const void*>()(k); }
};

class Constraint {
 public:
  Constraint() = default;
  Constraint(const Constraint&) = default;
  Constraint& operator=(const Constraint&) = default;
  Constraint(Constraint&&) noexcept = default;
  Constraint& operator=(Constraint&&) noexcept = default;
  Constraint clone() const { return *this; }

  // ---- Token and tokenizer-state spaces ----
  // The largest original token id of the body: token bytes (plain or
  // packed) and special-token terminals not bound to a late grammar slot.
  std::optional<uint32_t> body_max_original_token_id() const;
  // Words of a token mask: m / 32 + 1 with m the larger of the body's
  // largest id and the last end token; 0 when neither exists.
  size_t mask_len() const;
  size_t internal_token_count() const;
  weight::RangeSet internal_token_universe() const;
  // Original id -> internal id (0xFFFFFFFF unmapped); the packed map is
  // materialised once on first use.
  const std::vector<uint32_t>& original_token_map() const;
  // Per internal token its original ids; none when there is no map.
  const std::vector<std::vector<uint32_t>>* internal_token_groups() const;
  std::optional<uint32_t> final_internal_token_for_original(uint32_t token) const;
  const std::vector<std::vector<uint32_t>>& internal_tsid_groups() const;
  std::span<const uint32_t> internal_tsids_for_state(uint32_t state) const;
  std::optional<uint32_t> runtime_product_state_for_source_subset(std::span<const uint32_t> states) const;
  // f(token id, bytes) in ascending id order, packed table first.
  template <class F>
  void for_each_token_bytes(F&& f) const {
    if (packed_token_bytes) {
      packed_token_bytes->for_each(f);
    } else if (token_bytes) {
      for (const vocab::VocabEntry e : *token_bytes) f(e.id, e.bytes);
    }
  }
  bool has_special_token_id(uint32_t token) const;
  bool token_bytes_match_vocab(const vocab::Vocab& vocab) const;
  size_t max_token_byte_len() const;

  // ---- End tokens and vocabulary binding ----
  // Sorted end tokens; Compilation errors "duplicate end-token ID", then
  // "token ID {} is out of range: token IDs must be below 16777216" for the
  // smallest id past the token-id bound (masks are sized by the largest id).
  [[nodiscard]] static Result<std::vector<uint32_t>> sorted_end_tokens(std::span<const uint32_t> ids);
  [[nodiscard]] static Result<Constraint> with_end_tokens(Constraint c, std::span<const uint32_t> ids);
  // Binds the exact vocabulary (children of a composition too). Errors
  // (plain texts): "constraint was not compiled for the supplied exact
  // vocabulary", "constraint was not compiled for the supplied
  // vocabulary". On any error nothing changes, the parent included.
  [[nodiscard]] std::expected<void, std::string> bind_vocab_exact(const vocab::Vocab& vocab);

  // ---- Dynamic mask engine ----
  // A fresh dynamic-mask vocabulary from this constraint's token bytes: one
  // trie string per distinct byte string, in a subtree per character-type
  // partition (`classify`, supplied by the vocabulary classification; the
  // empty string sits on the root), and the packed alias store. Errors: the
  // trie's model limits.
  [[nodiscard]] Result<DynamicMaskVocab> build_dynamic_mask_vocab(const CharTypeClassifier& classify) const;

  // ---- Fast tokenizer transitions for the commit engine ----
  FastTokenizerTransitions compute_tokenizer_fast_transitions() const;

  // ---- Dynamic runtime preparation (dynamic_runtime_finalize.cpp) ----
  // Turns a constraint whose masks come from the dynamic mask engine into its
  // runtime form; the last step of every road that yields such a constraint
  // (dynamic compile, loader, linking). Needs the constraint exclusively.
  // In order: epsilon flag; the LR table's unconditional-advance rows and
  // guarded-shift index (copy-on-write of the shared table); then, with the
  // vocabulary taken out, its construction (or the initialised one kept),
  // the commit engine's fast tokenizer table and the direct-regular support
  // (sequential for small prepared constraints or a one-thread pool, else a
  // fork-join); the JSON-string slices; the eager containment quotients of
  // the terminals that can hold any safe-string byte; the mask walk's
  // runtime artifacts; the terminal observation classes; the hot-frontier
  // list. A vocabulary that arrives initialised keeps its tables. Profile
  // lines under ZORVANE_PROFILE_COMPILE(_SUMMARY).
  // Errors: InternalInvariant "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN:
  // this parser has no retained LR table; route this operation through
  // native parser programs" (no template parser and no table), "safe+ slice
  // prepared before containment quotient construction", and any invariant
  // unwinding inside a phase; Compilation errors of the phases (vocabulary
  // model limits, an over-long safe token) pass through. On error the
  // constraint may be partly prepared and must be discarded.
  [[nodiscard]] Result<void> rebuild_dynamic_runtime_caches();

  // The mask walk's lexer side (dynamic_mask_runtime_artifacts.cpp): the
  // residual / repeat mask tokenizers when the tokenizer has run-time
  // lexers, eager mask execution, the walk tokenizer's flat table and the
  // residual master-slice artifacts. Adds only what is missing.
  void prepare_dynamic_mask_runtime_artifacts(DynamicMaskVocab& vocab) const;
  void prepare_dynamic_virtual_residual_mask_projection(DynamicMaskVocab& vocab) const;
  void prepare_dynamic_virtual_residual_mask_projections_for_artifact();
  // The longest token in bytes as the mask walk sees it: the vocabulary's
  // trie when initialised, else the late-bound vocabulary, else the token
  // table.
  size_t dynamic_mask_max_token_byte_len(const DynamicMaskVocab& vocab) const;

  // Terminal observation classes (terminal_observation_classes.cpp): for at
  // most two structurally chosen terminals, the lexer states grouped by what
  // the terminal can still observe; ascending by terminal, only useful rows.
  // ZORVANE_DYNAMIC_TERMINAL_OBSERVATION_CLASSES (word reader) decides,
  // default: not `grammar_quotiented`.
  static bool dynamic_terminal_observation_classes_enabled(bool grammar_quotiented);
  // Error: InternalInvariant "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: ..."
  // (no template parser and no table), "early future filtering changed exact
  // terminal-observation rows" (assertion switch).
  [[nodiscard]] Result<std::vector<std::pair<uint32_t, SharedU32s>>>
  build_dynamic_terminal_observation_classes() const;
  // The same with each lexer state tested in the reference order.
  [[nodiscard]] Result<std::vector<std::pair<uint32_t, SharedU32s>>>
  build_dynamic_terminal_observation_classes_filtered() const;

  // ---- Fields ----
  // Parser, parse table and parser automaton.
  ConstraintRuntimeBackend runtime_backend = ConstraintRuntimeBackend::Static;  // 2
  weighted_automata::DWA parser_dwa;                                             // 10
  std::shared_ptr<const PackedRuntimeDwa> packed_parser_dwa;                     // 11
  std::optional<weight::Weight> parser_start_final_override;                     // 12
  std::map<int32_t, weight::Weight> parser_top_accept;                           // 13
  std::map<int32_t, std::vector<weight::Weight>> parser_top_accept_parts;        // 14
  std::map<uint32_t, weight::Weight> direct_regular_l1_complete_by_terminal;     // 15
  std::shared_ptr<const PackedNonDwaWeights> packed_non_dwa_weights;             // 16
  std::vector<DirectRegularWideFrontierAcceptance> direct_regular_wide_frontier_acceptance;  // 17
  std::vector<DirectRegularDynamicHotFrontier> direct_regular_dynamic_hot_frontiers;         // 18
  std::vector<DirectRegularParserStateAcceptance> direct_regular_parser_state_acceptance;    // 19
  std::optional<DirectRegularAutomaton> direct_regular_automaton;                            // 20
  ParserTableStorage table;                                                                  // 21
  std::vector<std::string> terminal_display_names;                                           // 22
  std::vector<std::shared_ptr<const CommitTemplateDfas>> template_dfas_by_terminal;          // 49
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast_template_dfas_by_terminal; // 50
  std::shared_ptr<const TemplateParser> template_parser;                                     // 51
  bool parser_runtime_caches_prebuilt = false;                                               // 88
  std::vector<int32_t> parser_state_domain_labels;                                           // 103
  std::optional<DeferredRuleBytes> deferred_table_rules_blob;                                // 110
  util::OnceCell<std::shared_ptr<const std::vector<GrammarRule>>> deferred_table_rules;      // 111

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
  std::map<uint32_t, weight::Weight> possible_matches;                               // 31
  bool possible_matches_complete = false;                                            // 32

  // Tokens, token bytes and vocabulary.
  std::shared_ptr<const std::vector<uint32_t>> end_tokens;                           // 1
  std::shared_ptr<const std::vector<uint32_t>> empty_byte_token_ids;                 // 30
  std::vector<SpecialTokenTerminal> special_token_terminals;                         // 27
  util::OnceCell<vocab::Vocab> late_bind_vocab;                                      // 7
  std::shared_ptr<const vocab::VocabEntries> token_bytes;                            // 57
  std::shared_ptr<const PackedTokenBytes> packed_token_bytes;                        // 58
  std::map<uint32_t, std::vector<uint8_t>> internal_token_bytes;                     // 59
  std::vector<std::optional<std::vector<uint8_t>>> token_bytes_dense;                // 60

  // Dense and sparse mask caches.
  std::vector<std::vector<SparseMaskEntry>> internal_token_buf_masks;                // 61
  std::vector<std::vector<uint32_t>> word_group_buf_masks;                           // 62
  DenseBufMaskRows pair_word_group_buf_masks;                                        // 63
  DenseBufMaskRows quad_word_group_buf_masks;                                        // 64
  DenseBufMaskRows super_word_group_buf_masks;                                       // 65
  DenseBufMaskRows mega_word_group_buf_masks;                                        // 66
  DenseBufMaskRows giga_word_group_buf_masks;                                        // 67
  std::vector<std::vector<SparseMaskEntry>> word_group_sparse_masks;                 // 68
  DenseBufMaskRows word_group_prefix_buf_masks;                                      // 69
  std::vector<size_t> word_group_sparse_prefix_entries;                              // 70
  std::vector<std::vector<SparseMaskEntry>> quad_group_sparse_masks;                 // 71
  std::vector<std::optional<std::vector<uint32_t>>> quad_group_dense_masks;          // 72
  std::vector<std::vector<SparseMaskEntry>> byte_group_sparse_masks;                 // 73
  std::vector<std::optional<std::vector<uint32_t>>> byte_group_dense_masks;          // 74
  size_t word_group_sparse_total_entries = 0;                                        // 75
  size_t word_group_sparse_max_entries = 0;                                          // 76
  std::vector<uint32_t> all_tokens_buf_mask;                                         // 77
  size_t internal_token_dense_words = 0;                                             // 78
  std::vector<std::optional<std::vector<uint32_t>>> heavy_token_dense_masks;         // 92
  std::vector<PackedInternalTokenBufMask> internal_token_buf_flat;                   // 93
  std::optional<BackedInternalTokenBufMasks> backed_internal_token_buf_flat;         // 94
  std::vector<uint32_t> internal_token_buf_offsets;                                  // 95
  size_t total_internal_buf_cost = 0;                                                // 96
  std::vector<size_t> heavy_token_indices;                                           // 97
  size_t heavy_total_cost = 0;                                                       // 98
  size_t light_avg_cost_x256 = 0;                                                    // 99
  std::vector<size_t> internal_token_buf_op_costs;                                   // 100
  std::vector<size_t> word_group_buf_op_costs;                                       // 101
  FinalMaskMapping final_mask_mapping;                                               // 102

  // Weight masks and automaton rows.
  std::unordered_map<TokenSetKey, DenseWords, TokenSetKeyHash> weight_token_dense_masks;  // 79
  PackedDwaDenseWeightMaskCache packed_dwa_token_dense_masks;                             // 80
  std::unordered_map<TokenSetKey, std::vector<uint32_t>, TokenSetKeyHash> weight_token_buf_masks;  // 81
  std::unordered_map<TokenSetKey, std::vector<SparseMaskEntry>, TokenSetKeyHash>
      weight_token_sparse_buf_masks;                                                      // 82
  std::unordered_map<TokenSetKey, bool, TokenSetKeyHash> direct_sparse_weight_token_sets;  // 83 (a set)
  std::unordered_map<std::pair<uint32_t, uint32_t>, DenseWords, FxU32PairHash> seed_terminal_dense;  // 84
  std::shared_ptr<SeedTerminalDenseFallback> seed_terminal_dense_fallback =
      std::make_shared<SeedTerminalDenseFallback>();                                      // 85
  DenseWords seed_universe_dense;                                                         // 86
  FastDwaTransitions dwa_fast_transitions;                                                // 87
  std::vector<IndexedDagDenseTransitionRow> indexed_dag_dense_transitions;                // 89
  std::vector<IndexedDagDenseTransitionMasks> indexed_dag_dense_finals;                   // 90

  // Composition, recursion and boundaries.
  std::optional<StaticDynamicOverlayMetadata> static_dynamic_overlay;                // 3
  BoundaryTrigger boundary_trigger;                                                  // 4
  util::OnceCell<BoundaryCandidateSummary> boundary_candidate_summary;               // 5
  std::vector<LateGrammarSlot> late_grammar_slots;                                   // 6
  std::shared_ptr<const PreparedCompletion> boundary_completion_index;               // 24
  std::vector<std::vector<uint32_t>> composition_reset_tokens_by_terminal;           // 36
  std::map<std::string, uint32_t> unbound_grammar_placeholders;                      // 37
  std::vector<std::optional<LabelDfa>> composition_parser_templates_by_terminal;     // 38
  std::vector<std::optional<TerminalCharacterization>> composition_parser_characterizations_by_terminal;  // 39
  std::optional<CompositionGrammarSummary> composition_grammar_summary;              // 40
  std::optional<DeferredCompositionMetadataBytes> deferred_composition_metadata_blob;  // 108
  bool composition_link_metadata_materialized = false;                               // 109

  // Dynamic mask engine.
  DynamicMaskVocab dynamic_mask_vocab;                                               // 28
  util::OnceCell<DynamicMaskVocab> lazy_dynamic_mask_vocab;                          // 29

  // Saved bytes and deferred payloads.
  SharedBytes serialized_artifact_cache;                                             // 105
  std::optional<DeferredTerminalExprBytes> deferred_terminal_exprs_blob;             // 106
  util::OnceCell<std::shared_ptr<const std::vector<TerminalExpr>>> deferred_terminal_exprs;  // 107

 private:
  bool special_is_late_placeholder(const SpecialTokenTerminal& s) const;
  std::optional<std::string> bind_vocab_checked(const vocab::Vocab& vocab) const;
};

}  // namespace zorvane::runtime
