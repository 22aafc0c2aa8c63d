// The compiled constraint: one record per compiled, linked or loaded
// grammar-and-vocabulary pair, handed to runtime preparation and then shared
// read-only by every state started from it.
//
// Fields are held in role groups, each behind its own header:
//   core             constraint_core.hpp            (inline base)
//   template parser  constraint_template_parser.hpp (inline base)
//   composition      constraint_composition.hpp     (inline base)
//   dynamic mask     constraint_dynamic_mask.hpp    (out of line: dynamic_mask())
//   static road      constraint_static_road.hpp     (out of line: static_road())
// Every field carries its declaration position in the saved record (1..111),
// which the saved core record and the debug listing follow whatever group
// holds it. A file that only names the record includes constraint_fwd.hpp.
//
// Copying. The copy constructor (and `clone`) gives a copy that shares
// caches: every reference-counted handle is shared, owned lists and maps are
// duplicated, a once-initialised cell is copied only when complete, and the
// mutable memos (the dynamic-mask vocabulary's mask cache and memo tables,
// the seed exclusion memo, the recursive virtual tokenizer states) are one
// object for the copy and its source. `detached` gives a copy with its own
// empty memos; `detach_caches` does the same in place. A copy whose parser
// changes must be detached, or it would answer masks from the source's cache
// (installing a template parser detaches).
//
// After preparation the record is read-only except for its once-initialised
// cells and its shared memos; reading it from many threads needs no lock.
//
// Three id spaces: original token ids (the caller's vocabulary, bit
// positions of its mask), internal token ids (classes of original tokens,
// dense from 0) and tokenizer states with their internal TSIDs. In every
// forward map 0xFFFFFFFF means unmapped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/constraint/constraint_composition.hpp"
#include "zorvane/runtime/constraint/constraint_core.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_template_parser.hpp"
#include "zorvane/runtime/constraint/role_box.hpp"

namespace zorvane::weight {
class RangeSet;
class Weight;
}

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::runtime {

// Types of the static mask tables (runtime/static_tables/); include their
// headers to call the members that name them.
struct InternalDenseToBufStats;
struct InternalDenseDeltaStats;
struct InternalDenseDeltaEstimate;
class RuntimeTokenSetRef;
class RuntimeWeightRef;
struct IndexedDagDenseMask;
struct IndexedDagDenseTransitionMasks;

class Constraint : public ConstraintCoreFields,
                   public ConstraintTemplateParserFields,
                   public ConstraintCompositionFields {
 public:
  // The special members are defined where every role group is complete
  // (constraint.cpp). Copies share caches (see the file comment).
  Constraint();
  ~Constraint();
  Constraint(const Constraint&);
  Constraint& operator=(const Constraint&);
  Constraint(Constraint&&) noexcept;
  Constraint& operator=(Constraint&&) noexcept;
  // A copy that shares caches with this record.
  Constraint clone() const { return *this; }
  // A copy with its own, empty memos (mask cache, memo tables, seed
  // exclusion memo, recursive virtual tokenizer states); children of a
  // composition stay shared.
  Constraint detached() const;
  // Gives this record its own, empty memos; copies made before keep the old
  // ones. Needs the record exclusively.
  void detach_caches();

  // ---- Role groups held out of line (constraint_dynamic_mask.hpp,
  // constraint_static_road.hpp); include the group's header to read it.
  ConstraintDynamicMaskFields& dynamic_mask() { return *dynamic_mask_; }
  const ConstraintDynamicMaskFields& dynamic_mask() const { return *dynamic_mask_; }
  ConstraintStaticRoadFields& static_road() { return *static_road_; }
  const ConstraintStaticRoadFields& static_road() const { return *static_road_; }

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

  // ---- Static mask tables (defined in runtime/static_tables/) ----
  // The token ids of `special_token_terminals` entries, in order, that bind
  // a late grammar slot's terminal, have no bytes, and whose token is bound
  // to no terminal outside the late grammar slots (placeholder_tokens.cpp).
  std::vector<uint32_t> placeholder_only_special_tokens() const;

  // Internal dense set: u64 words, bit i of word w = internal token 64·w + i,
  // no bit at or above the internal token count n. Buffers: the caller's
  // mask words (u32), at least mask_len() long. Work is counted in units:
  // one per sparse entry applied, one per buffer word written by a row.

  // Internal-to-vocabulary expansion (mask_expansion.cpp): ORs the
  // vocabulary masks of the set's internal tokens into `buf` (a clear
  // buffer, `buf_is_clear`, may be copied into and lets the complement
  // routes run). Counts its work; with a populated final mask mapping the
  // mapping does the work.
  InternalDenseToBufStats or_internal_dense_to_buf(std::span<const uint64_t> dense, std::span<uint32_t> buf,
                                                   bool buf_is_clear) const;
  // The kernel; kStats = false counts nothing (returns an all-zero record)
  // and may use `scratch` (a caller-owned list) to fill the complement of a
  // nearly full set when the buffer is not clear.
  template <bool kStats>
  InternalDenseToBufStats or_internal_dense_to_buf_impl(std::span<const uint64_t> dense, std::span<uint32_t> buf,
                                                        bool buf_is_clear, std::vector<uint32_t>* scratch) const;
  // Copies the all-tokens mask into `buf`, then clears the tokens missing
  // from the first n tokens of `dense`.
  template <bool kStats>
  void fill_internal_dense_complement_to_buf(std::span<const uint64_t> dense, size_t n, std::span<uint32_t> buf,
                                             InternalDenseToBufStats& stats) const;
  // Clears the vocabulary bits of the internal tokens 64·w + i for the set
  // bits i of `clear`, by byte and nibble groups first; `valid` is the
  // word's valid mask.
  template <bool kStats>
  void andnot_internal_bits_from_buf_grouped(size_t w, uint64_t clear, uint64_t valid, std::span<uint32_t> buf,
                                             InternalDenseToBufStats& stats) const;

  // Cost model and delta replay (expansion_cost.cpp).
  size_t estimate_internal_dense_to_buf_cost(std::span<const uint64_t> dense) const;
  // Work of the expansion kernel's own route choices for the OR fill
  // (complement false) or the clearing part of the complement fill.
  // InternalInvariant "dense mask row index out of bounds" (aborts).
  uint64_t internal_dense_buf_replay_cost(std::span<const uint64_t> dense, size_t n, size_t buf_len,
                                          bool complement) const;
  // `buf` holds the expansion of `prev` at the vocabulary bits of internal
  // tokens; afterwards it holds that of `cur` there (other bits unchanged).
  InternalDenseDeltaStats apply_internal_dense_delta_to_buf(std::span<const uint64_t> prev,
                                                            std::span<const uint64_t> cur,
                                                            std::span<uint32_t> buf) const;
  // The estimated cost of the set bits `bits` of word w (heavy tokens
  // priced at the body's word count), as the delta decision prices them.
  uint64_t internal_dense_word_cost(size_t w, uint64_t bits) const;
  // The mask fill's delta decision from a seed set to `cur`.
  InternalDenseDeltaEstimate estimate_internal_dense_delta(std::span<const uint64_t> seed,
                                                           std::span<const uint64_t> cur) const;
  // P[0] = 0, P[i+1] = P[i] + direct work of internal token i (its entry
  // count, or L when that exceeds L/4).
  std::vector<uint64_t> direct_sparse_work_prefix_current(size_t buf_len) const;
  // (within `limit`, work so far): one unit per token plus its direct work.
  static std::pair<bool, uint64_t> direct_sparse_expanded_work_at_most(const weight::RangeSet& set,
                                                                       std::span<const uint64_t> prefix,
                                                                       uint64_t limit);
  static std::pair<bool, uint64_t> direct_sparse_expanded_work_at_most(const RuntimeTokenSetRef& set,
                                                                       std::span<const uint64_t> prefix,
                                                                       uint64_t limit);
  // Whether the ranges touch at least `b` dense words among the first `a`
  // (a word touched by two ranges counts twice).
  static bool token_set_dense_word_spans_at_least(const weight::RangeSet& set, size_t a, size_t b);
  static bool token_set_dense_word_spans_at_least(const RuntimeTokenSetRef& set, size_t a, size_t b);

  // Runtime views (runtime_views.cpp): ORs into `buf` the vocabulary masks
  // of the set's internal tokens that are also in `filter`; sets `touched`
  // when some token was reached. Returns the set's token count (saturating).
  size_t or_runtime_token_set_to_buf_sparse(const RuntimeTokenSetRef& set, std::span<const uint64_t> filter,
                                            std::span<uint32_t> buf, bool& touched) const;

  // Dense word conversions (dense_words.cpp).
  std::shared_ptr<const std::vector<uint64_t>> dense_words_from_runtime_token_set(
      const RuntimeTokenSetRef& set) const;
  static void fill_dense_words_from_runtime_token_set(std::span<uint64_t> words, const RuntimeTokenSetRef& set);
  static std::shared_ptr<const std::vector<uint64_t>> dense_words_from_internal_set_with_words(
      const weight::RangeSet& set, size_t words);
  // `Dense` (with its non-zero word window) or `Empty`; reuses the array of
  // `weight_token_dense_masks` for this very shared set.
  IndexedDagDenseMask indexed_dag_dense_mask_for_tokens(const weight::RangeSet& set) const;
  // The masks of an indexed-DAG transition or final weight: `Full` for the
  // full weight, else one mask per covered TSID; `memo` shares the mask of
  // a token set among all entries that use it.
  IndexedDagDenseTransitionMasks indexed_dag_dense_masks_for_weight(
      const weight::Weight& w, std::unordered_map<const void*, IndexedDagDenseMask>& memo) const;

  // Possible-match original tokens (possible_match_tokens.cpp).
  // Calls visit(t) with every original token id that may still match
  // `terminal` from tokenizer state `state`; false (nothing visited) when
  // the possible-match table is incomplete.
  template <class F>
  bool visit_possible_match_original_tokens(uint32_t state, uint32_t terminal, F&& visit) const {
    return visit_possible_match_original_tokens_erased(
        state, terminal, [](void* ctx, uint32_t t) { (*static_cast<std::remove_reference_t<F>*>(ctx))(t); },
        static_cast<void*>(&visit));
  }
  bool visit_possible_match_original_tokens_erased(uint32_t state, uint32_t terminal,
                                                   void (*visit)(void*, uint32_t), void* ctx) const;
  // true: no token can match; false: some token with a public mask may;
  // nothing: cannot tell.
  std::optional<bool> possible_match_original_tokens_definitely_empty(uint32_t state, uint32_t terminal) const;
  // The possible-match weight of `terminal` (packed pool first), or nothing.
  std::optional<RuntimeWeightRef> runtime_possible_match_weight_ref(uint32_t terminal) const;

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
  [[nodiscard]] Result<std::vector<std::pair<uint32_t, std::shared_ptr<const std::vector<uint32_t>>>>>
  build_dynamic_terminal_observation_classes() const;
  // The same with each lexer state tested in the reference order.
  [[nodiscard]] Result<std::vector<std::pair<uint32_t, std::shared_ptr<const std::vector<uint32_t>>>>>
  build_dynamic_terminal_observation_classes_filtered() const;

 private:
  RoleBox<ConstraintDynamicMaskFields> dynamic_mask_;
  RoleBox<ConstraintStaticRoadFields> static_road_;

  bool special_is_late_placeholder(const SpecialTokenTerminal& s) const;
  std::optional<std::string> bind_vocab_checked(const vocab::Vocab& vocab) const;
};

}  // namespace zorvane::runtime
