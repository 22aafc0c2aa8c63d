// DynamicMaskVocab: the vocabulary side of the dynamic mask engine. It holds
// the tokens' byte trie (over canonical tokens: one per distinct byte string,
// or per class of a vocabulary partition), the original tokens of each
// canonical token with their mask words and per-node markers, slice tries,
// the mask tokenizer with its state projections, and the guarded memo tables
// (mask cache, dense subsets, lazy unions, ...) that make repeated fills
// cheap.
//
// Sharing. "Shared" fields are immutable values behind shared pointers;
// "guarded" fields are shared pointers to a mutex and a mutable value. Copying
// a vocabulary (the copy constructor) takes a new reference to every shared
// and guarded field, so a copy and its source use one mask cache and one of
// every memo; only the flat transition table's small wrapper, the projection
// lists and the scalars are duplicated. `fresh_runtime_instance` shares the
// built token tables (fields 1 to 14) and starts every runtime table and memo
// anew. Default records share no lock with each other.
//
// Lifecycle: default (uninitialised) -> built by a constructor, or carrying a
// pending source built on first use -> prepared (mask tokenizer installed)
// -> in use (caches fill). Constructors and setters need exclusive access;
// a built vocabulary is then read from any thread.
//
// Locks: each guarded field is locked around one lookup or update and never
// together with another. An operation that throws leaves the guarded value
// consistent and usable (C++ locks release on unwinding; see mask_cache.hpp).
//
// Stand-ins while their subsystems are not built: the prepared master
// provers and projected repeat radii answer "undecided" (their fields stay
// empty; the raw repeat radius, repeat_radius.cpp, is built); direct-regular
// support, frontier records, self-loop projections and the virtual
// repeat-intersection and residual projections are empty placeholder types
// whose lists stay empty; the horizon determinisation of an epsilon
// tokenizer gives nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/runtime_repeat_product/binary_repeat_mask_projection.hpp"
#include "zorvane/lexer/runtime_residual/mask_projection.hpp"
#include "zorvane/lexer/runtime_unit_repeat/unit_repeat_runtime.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"
#include "zorvane/runtime/dynamic_mask/fast_tokenizer_transitions.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/runtime/dynamic_mask/mask_cache.hpp"
#include "zorvane/runtime/dynamic_mask/slice_trie.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::lexer {
class Tokenizer;
struct TerminalProjectedQuotient;  // lexer/quotient/terminal_projected_quotient.hpp
}
namespace zorvane::vocab {
struct VocabPrefixTree;
}

namespace zorvane::runtime::full_walk_dense {
struct LazyUnionWalkState;  // full_walk_dense/lazy_union_table.hpp
}

namespace zorvane::runtime {

template <class T>
using Shared = std::shared_ptr<const T>;
using SharedU32s = Shared<std::vector<uint32_t>>;

// A mutex and the value it guards.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};
template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

// ---- Alias stores: the original tokens of each canonical token.

struct OrderedAliases {
  Shared<std::vector<std::vector<uint32_t>>> lists;  // entry c: group c
};
struct FlatAliases {
  SharedU32s offsets;  // group c: originals[offsets[c] .. offsets[c + 1])
  SharedU32s originals;
};
// `Single` (one token) or `Many`.
using PackedDynamicMaskTokenAliases = std::variant<uint32_t, std::vector<uint32_t>>;
struct PackedAliases {
  Shared<std::vector<std::optional<PackedDynamicMaskTokenAliases>>> entries;  // absent: none
};
using DynamicMaskAliasStore = std::variant<OrderedAliases, FlatAliases, PackedAliases>;

struct DynamicMaskVocabSource {
  Shared<vocab::VocabPrefixTree> trie;
  Shared<std::vector<std::vector<uint32_t>>> token_aliases;
};

struct DynamicBoundedObservationSets {
  Shared<std::vector<U8Set>> pool = std::make_shared<const std::vector<U8Set>>();
  SharedU32s horizon16 = std::make_shared<const std::vector<uint32_t>>();
  SharedU32s horizon64 = std::make_shared<const std::vector<uint32_t>>();
};

// Placeholders for records whose subsystems are not built yet (see the file
// comment): they hold nothing and no step fills them.
struct DirectRegularTerminalSupport {};
struct DirectRegularDynamicFrontierCacheEntry {};
struct DynamicSelfLoopProjection {};
using lexer::TerminalProjectedQuotient;

// The arithmetic projection of a zero-minimum unit-repeat runtime's virtual
// states (lexer/runtime_unit_repeat), and the residual-keyed projection of a
// repeat-intersection runtime (lexer/runtime_repeat_product).
using lexer::VirtualZeroMinUnitRepeatMaskProjection;
using lexer::VirtualBinaryRepeatIntersectionMaskProjection;
// The coordinate-folding projection of a residual runtime (lexer/runtime_residual).
using lexer::VirtualResidualMaskProjection;

// A cached 16-bit subset table of the dense kernels (built by
// `full_walk_dense::FullWalkSubset16::build`, full_walk_dense/subset16.hpp):
// a subset construction over the mask tokenizer's flat 16-bit rows from one
// list of root states. State ids below `base_state_count` are physical
// tokenizer states (their rows stay in the tokenizer's flat record); id
// base_state_count + k is subset k, a set of two or more physical states
// (`subsets[k]`, ascending). Row entries of a subset are u32: 0xFFFFFFFF
// dead, bit 31 set when the target matches a terminal, low 31 bits the
// target id. Per subset: finaliser code (0xFFFFFFFF none, 0xFFFFFFFE several,
// else the one terminal), continue flag, and the unions of the members'
// matched and possible future terminal sets. Immutable once stored; shared
// by the vocabulary's cache and every walk that uses it.
struct DynamicDenseSubset16 {
  uint32_t root_state = 0;
  uint32_t base_state_count = 0;
  std::vector<std::array<uint32_t, 256>> rows;
  std::vector<uint32_t> finalizer_code;
  std::vector<uint8_t> single_finalizer_continues;
  std::vector<lexer::BitSet> matched;
  std::vector<lexer::BitSet> futures;
  std::vector<std::vector<uint32_t>> subsets;
};

struct DynamicLazyUnionMetadata {
  uint32_t finalizer_code = kNoFinalizer;
  bool single_finalizer_continues = false;
  std::vector<uint32_t> matched;
  std::vector<uint32_t> futures;
};
using DynamicLazyUnionRow =
    std::variant<std::array<uint32_t, 256>, std::vector<std::pair<uint8_t, uint32_t>>>;
// Built and read by the dense kernels; this vocabulary only owns the lock.
struct DynamicLazyUnionCache {
  uint32_t base_state_count = 0;
  std::vector<std::optional<std::array<uint32_t, 256>>> base_rows;
  std::optional<std::unordered_map<uint64_t, uint32_t, FxIntHash>> state_by_pair;
  std::optional<std::unordered_map<uint64_t, uint32_t, FxIntHash>> state_by_union_pair;
  std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash> state_by_subset;
  std::vector<std::vector<uint32_t>> subsets;
  std::vector<DynamicLazyUnionRow> rows;
  std::vector<std::optional<DynamicLazyUnionMetadata>> metadata;
  std::unordered_map<uint32_t, uint8_t, FxIntHash> dense_output_hints;
  // The dense kernel's walk tables kept between masks (its configuration
  // table and dense rows); null until the first dense walk, dropped when it
  // grows past its bound or meets an error. Not part of the debug text.
  std::shared_ptr<full_walk_dense::LazyUnionWalkState> dense_walk;
};

using DenseSubset16Map =
    std::unordered_map<std::vector<uint32_t>, Shared<DynamicDenseSubset16>, FxU32ListHash>;
using PendingGuardBlockedMap =
    std::unordered_map<std::vector<std::pair<uint32_t, uint32_t>>, SharedU32s, FxU32PairListHash>;
using QuotientList = std::vector<std::pair<uint32_t, Shared<TerminalProjectedQuotient>>>;

// One entry handed to `set_qlp_slice_leftovers`.
struct SliceLeftoverEntry {
  uint32_t cache_id = 0;
  Shared<VocabPartitionDfa> dfa;
  Shared<DynamicMaskTrie> trie;
  SharedU32s slice_original_token_words;
  U8Set token_bytes;
  uint32_t max_token_byte_len = 0;
};

// The classifier the root-layout restore uses (the vocabulary partition class
// of a token's bytes); supplied by the vocabulary classification.
using CharTypeClassifier = std::function<uint8_t(std::span<const uint8_t>)>;

class DynamicMaskVocab {
 public:
  // ---- Record (fields in declared order; numbers as in the design notes)
  Shared<DynamicMaskTrie> trie;                                   // 1
  DynamicMaskAliasStore token_aliases;                            // 2
  SharedU32s canonical_original_token_offsets;                    // 3
  SharedU32s canonical_original_tokens;                           // 4
  SharedU32s canonical_original_word_offsets;                     // 5
  Shared<std::vector<std::pair<uint32_t, uint32_t>>> canonical_original_word_masks;  // 6
  Shared<std::vector<uint64_t>> node_token_markers;               // 7
  Shared<std::vector<uint64_t>> full_walk_token_markers;          // 8
  SharedU32s subtree_original_token_offsets;                      // 9
  SharedU32s subtree_original_tokens;                             // 10
  SharedU32s all_original_token_words;                            // 11
  Shared<std::vector<Shared<DynamicMaskSliceTrie>>> qlp_slice_leftovers;  // 12
  Shared<std::vector<std::vector<uint32_t>>> qlp_master_admitted_words;   // 13
  SharedU32s qlp_master_residual_ops;                             // 14
  uint16_t qlp_master_max_safe_chars = 0;                         // 15
  SharedU32s prepared_master_prover_row_ids;                      // 16
  SharedU32s prepared_master_prover_offsets;                      // 17
  SharedU32s prepared_master_prover_terminals;                    // 18
  SharedU32s prepared_master_coverage_row_ids;                    // 19
  SharedU32s prepared_master_coverage_offsets;                    // 20
  SharedU32s prepared_master_coverage_terminals;                  // 21
  SharedU32s prepared_safe_plus_complete_terminals;               // 22
  SharedU32s prepared_safe_radius_row_ids;                        // 23
  SharedU32s prepared_safe_radius_offsets;                        // 24
  Shared<std::vector<std::pair<uint32_t, uint16_t>>> prepared_safe_radius_entries;  // 25
  std::optional<DynamicMaskVocabSource> pending_source;           // 26
  bool initialized = false;                                       // 27
  bool grammar_quotiented = false;                                // 28
  std::optional<std::array<uint8_t, 32>> source_vocab_digest;     // 29
  SharedGuarded<DynamicMaskCache> mask_cache;                     // 30
  SharedGuarded<DenseSubset16Map> dense_subset16_cache;           // 31
  SharedGuarded<DynamicLazyUnionCache> lazy_union_cache;          // 32
  SharedGuarded<std::unordered_map<size_t, DirectRegularDynamicFrontierCacheEntry, FxIntHash>>
      direct_regular_frontier_cache;                              // 33
  SharedGuarded<std::unordered_map<size_t, size_t, FxIntHash>>
      direct_regular_wide_frontier_index_cache;                   // 34
  Shared<DirectRegularTerminalSupport> direct_regular_terminal_support;  // 35
  Shared<std::vector<DynamicSelfLoopProjection>> self_loop_projections;  // 36
  SharedU32s projection_by_source;                                // 37
  SharedU32s projection_alias_vocab;                              // 38
  SharedU32s projection_alias_h64;                                // 39
  Shared<DynamicBoundedObservationSets> bounded_observation_sets;  // 40
  Shared<std::vector<std::pair<uint32_t, SharedU32s>>> terminal_observation_classes;  // 41
  Shared<QuotientList> projected_terminal_quotients;              // 42
  std::shared_ptr<util::OnceCell<QuotientList>> runtime_projected_terminal_quotients;  // 43
  SharedGuarded<std::unordered_map<uint32_t, Shared<TerminalProjectedQuotient>, FxIntHash>>
      runtime_projected_terminal_quotient_cache;                  // 44
  bool projected_terminal_quotients_prepared = false;             // 45
  SharedGuarded<std::map<std::tuple<uint32_t, uint32_t, std::array<uint64_t, 4>, bool>, bool>>
      projected_terminal_text_cache;                              // 46
  SharedGuarded<std::map<std::tuple<uint32_t, uint32_t, uint32_t>, bool>>
      projected_terminal_partition_cache;                         // 47
  SharedGuarded<std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, uint32_t>>
      projected_terminal_radius_cache;                            // 48
  SharedGuarded<std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, size_t>, uint32_t>>
      raw_terminal_radius_cache;                                  // 49
  SharedGuarded<PendingGuardBlockedMap> pending_guard_blocked_mask_cache;  // 50
  Shared<lexer::Tokenizer> mask_tokenizer;                        // 51 (null: absent)
  Shared<lexer::Tokenizer> mask_determinized_tokenizer;           // 52 (null: absent)
  SharedU32s mask_projection_to_determinized;                     // 53
  std::optional<FastTokenizerTransitions> mask_tokenizer_fast_transitions;  // 54
  SharedU32s full_to_mask_state;                                  // 55
  Shared<std::vector<SharedU32s>> mask_state_source_subsets;      // 56
  Shared<std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash>>
      mask_source_subset_to_state;                                // 57
  std::optional<VirtualZeroMinUnitRepeatMaskProjection> virtual_unit_repeat_projection;  // 58
  std::vector<VirtualBinaryRepeatIntersectionMaskProjection>
      virtual_repeat_intersection_projections;                    // 59
  std::vector<VirtualResidualMaskProjection> virtual_residual_projections;  // 60

  // ---- The record (dynamic_mask_vocab.cpp)

  // The default record: a root-only trie, [0] for the offsets and markers,
  // an empty `Packed` store, `initialized` false, fresh guarded values.
  DynamicMaskVocab();
  // Copying shares every shared and guarded field (see the file comment).
  DynamicMaskVocab(const DynamicMaskVocab&) = default;
  DynamicMaskVocab& operator=(const DynamicMaskVocab&) = default;
  DynamicMaskVocab(DynamicMaskVocab&&) noexcept = default;
  DynamicMaskVocab& operator=(DynamicMaskVocab&&) noexcept = default;
  DynamicMaskVocab clone() const { return *this; }

  // Shares fields 1 to 14, copies 15, 28 and 29, sets `initialized`, and
  // gives every other field its default (new guarded values, no cap).
  DynamicMaskVocab fresh_runtime_instance() const;
  // Sets the mask cache's entry cap (0 -> 1, above 4096 -> 4096) for every
  // copy sharing the cache. A cache with entries is an internal invariant
  // failure (unwinds).
  DynamicMaskVocab with_mask_cache_entry_cap(size_t cap) &&;
  // Replaces every guarded memo (fields 30 to 34, 44, 46 to 50) by a new,
  // empty one, keeping the mask cache's entry cap; copies made before keep
  // the old ones. The shared immutable tables stay shared.
  void detach_memo_caches();

  // ---- Trie and token bytes (vocab_token_bytes.cpp)

  // From the offsets when they have two or more entries, else from the store.
  size_t canonical_token_count() const;
  // Whether the vocabulary describes exactly this token-id-to-bytes map.
  bool matches_token_bytes_exact(const std::map<uint32_t, std::vector<uint8_t>>& token_bytes) const;
  // Replaces the root layout vectors (copy-on-write) when every root subtree
  // has one class; otherwise changes nothing.
  void restore_root_layout_metadata_from_token_bytes(
      const std::map<uint32_t, std::vector<uint8_t>>& token_bytes,
      const CharTypeClassifier& classify);

  // ---- Construction (vocab_construction.cpp). Errors: InternalInvariant
  // for inconsistent group tables and for counts that do not fit u32.

  [[nodiscard]] static Result<DynamicMaskVocab> from_alias_store_with_slices(
      Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore token_aliases,
      std::optional<std::vector<Shared<DynamicMaskSliceTrie>>> slices);
  // Groups must be ascending.
  [[nodiscard]] static Result<DynamicMaskVocab> from_ordered_alias_parts(
      Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore token_aliases, SharedU32s offsets,
      SharedU32s originals, SharedU32s all_original_token_words);
  [[nodiscard]] static Result<DynamicMaskVocab> from_materialized_flat_ordered(
      Shared<DynamicMaskTrie> trie, SharedU32s offsets, SharedU32s originals);
  // Concatenates the groups in place when this call holds the only reference
  // and the first group (of 4096 tokens or more) has room for all.
  [[nodiscard]] static Result<DynamicMaskVocab> from_materialized_ordered_with_all_original_token_words(
      Shared<DynamicMaskTrie> trie, std::shared_ptr<std::vector<std::vector<uint32_t>>> aliases,
      SharedU32s all_original_token_words);
  static DynamicMaskVocab from_materialized_ordered_for_transfer(
      Shared<DynamicMaskTrie> trie, Shared<std::vector<std::vector<uint32_t>>> aliases);
  // A vocabulary that builds its tables from the source on first use.
  static DynamicMaskVocab from_pending_source(DynamicMaskVocabSource source);

  // Builds everything from `pending_source`; false when none was pending.
  [[nodiscard]] Result<bool> materialize_pending_source();
  [[nodiscard]] Result<void> set_qlp_slice_leftovers(std::vector<SliceLeftoverEntry> entries);
  void set_qlp_master_admitted_words(uint16_t max_safe_chars,
                                     std::vector<std::vector<uint32_t>> words);
  void inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& other);
  void inherit_qlp_vocab_acceleration_without_master_from(const DynamicMaskVocab& other);
  // How many slice tokens, read one after another along `slice` from the raw
  // tokenizer state `source`, are safe inside `terminal`: the least number of
  // completed slice tokens after which a byte could leave the terminal, minus
  // one, capped by `max_radius`. None for a zero cap, a slice holding the
  // empty token, or a source that is not a physical epsilon-free state. A
  // search that meets a run-time or epsilon state, or passes `max_work` byte
  // steps, answers 0. Memoised in `raw_terminal_radius_cache`.
  std::optional<uint32_t> raw_terminal_slice_repeat_radius(const lexer::Tokenizer& tokenizer, uint32_t terminal,
                                                           uint32_t source, uint32_t slice_key,
                                                           const VocabPartitionDfa& slice, uint32_t max_radius,
                                                           size_t max_work) const;
  // Residual operations of the master slice trie; the master provers are not
  // built yet, so this leaves them empty ("undecided").
  void rebuild_qlp_master_residual_ops_from_master_trie();

  // Table builders (pure).
  [[nodiscard]] static Result<std::pair<SharedU32s, SharedU32s>> flatten_canonical_original_tokens(
      const DynamicMaskAliasStore& store);
  [[nodiscard]] static Result<
      std::pair<SharedU32s, Shared<std::vector<std::pair<uint32_t, uint32_t>>>>>
  build_canonical_original_word_masks(const std::vector<uint32_t>& offsets,
                                      const std::vector<uint32_t>& originals);
  [[nodiscard]] static Result<
      std::pair<SharedU32s, Shared<std::vector<std::pair<uint32_t, uint32_t>>>>>
  build_canonical_original_word_masks_sorted(const std::vector<uint32_t>& offsets,
                                             const std::vector<uint32_t>& originals);
  [[nodiscard]] static Result<Shared<std::vector<uint64_t>>> build_node_token_markers(
      const DynamicMaskTrie& trie, const std::vector<uint32_t>& offsets,
      const std::vector<uint32_t>& originals);
  [[nodiscard]] static Result<Shared<std::vector<uint64_t>>> build_full_walk_token_markers(
      const DynamicMaskTrie& trie, const std::vector<uint64_t>& node_markers);
  [[nodiscard]] static Result<std::pair<SharedU32s, SharedU32s>> flatten_subtree_original_tokens(
      const DynamicMaskTrie& trie, const std::vector<uint32_t>& offsets,
      const std::vector<uint32_t>& originals);
  static SharedU32s build_all_original_token_words(const std::vector<uint32_t>& token_ids);

  // ---- Mask tokenizer and projections (mask_tokenizer.cpp)

  void set_mask_tokenizer_quotient(lexer::Tokenizer tokenizer,
                                   std::vector<uint32_t> full_to_mask_state);
  // Installs a mask tokenizer whose states the residual projections give.
  void set_virtual_residuals_mask_projection(lexer::Tokenizer tokenizer,
                                             std::vector<VirtualResidualMaskProjection> projections);
  void prepare_mask_execution(const lexer::Tokenizer& tokenizer, size_t horizon);
  void set_mask_tokenizer_source_subsets(std::vector<std::vector<uint32_t>> subsets);
  void set_terminal_observation_classes(std::vector<std::pair<uint32_t, SharedU32s>> classes);
  static std::optional<FastTokenizerTransitions> build_full_walk_fast_transitions(
      const lexer::Tokenizer& tokenizer);

  std::optional<std::pair<lexer::Tokenizer, std::vector<uint32_t>>>
  mask_tokenizer_quotient_for_transfer() const;
  // Unwinds (internal invariant) for a virtual state no projection owns.
  uint32_t mask_projection_state(uint32_t state) const;
  uint32_t mask_runtime_state(uint32_t state) const;
  std::optional<uint32_t> mask_runtime_state_for_source_states(
      const lexer::Tokenizer& tokenizer, std::span<const uint32_t> states) const;
  std::optional<uint32_t> mask_projection_state_for_projection_states(
      std::span<const uint32_t> states) const;

  // ---- Shared caches (shared_caches.cpp). No operation reports an error.

  void cache_mask(DynamicMaskOwnedStateKey state, uint64_t hash,
                  std::span<const uint32_t> mask_words, bool cheap_to_recompute) const;
  DynamicMaskCachePayload dynamic_mask_cache_payload(std::span<const uint32_t> mask_words) const;
  bool has_cached_mask_with_predicate(uint64_t hash, MaskKeyPredicate query) const;
  bool copy_cached_mask_with_predicate(uint64_t hash, MaskKeyPredicate query,
                                       std::span<uint32_t> out) const;
  Shared<DynamicDenseSubset16> cache_dense_subset16(std::vector<uint32_t> roots,
                                                    DynamicDenseSubset16 table) const;
  Shared<DynamicDenseSubset16> cached_dense_subset16(const std::vector<uint32_t>& roots) const;
  std::optional<std::pair<Shared<DynamicDenseSubset16>, uint32_t>>
  cached_dense_subset16_state_for_subset(std::span<const uint32_t> subset) const;
  std::unique_lock<std::mutex> lock_lazy_union_cache() const;
  std::optional<std::unique_lock<std::mutex>> try_lock_lazy_union_cache() const;
  SharedU32s cache_pending_guard_blocked_mask(
      const std::vector<std::pair<uint32_t, uint32_t>>& memories,
      std::vector<uint32_t> blocked) const;
  SharedU32s cached_pending_guard_blocked_mask(
      const std::vector<std::pair<uint32_t, uint32_t>>& memories) const;
  void cache_direct_regular_wide_frontier_index(size_t key, size_t index) const;
  std::optional<size_t> cached_direct_regular_wide_frontier_index(size_t key) const;
  // The original tokens under a trie node (unwinds on tables that disagree).
  std::span<const uint32_t> subtree_original_tokens_of(uint32_t node) const;

  // The number of occupied mask-cache slots, probation entries included.
  size_t mask_cache_entry_count_for_testing() const;
};

// Dense subset tables and pending-guard lists: at most this many per map; a
// miss on a full map empties it first.
inline constexpr size_t kSharedTableMapLimit = 256;

}  // namespace zorvane::runtime
