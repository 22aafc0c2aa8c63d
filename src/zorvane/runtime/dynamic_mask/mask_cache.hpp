// The dynamic mask cache: finished masks keyed by the lexer and parser
// situation of a state, shared by every state and clone of a constraint.
//
// Model. `entries` is a ring of slots; `by_hash` lists, per caller-supplied
// key hash, the slots whose entries carry it (oldest first); `values`
// remembers recent payloads by content so equal masks share one payload. An
// entry without a payload is on probation: its key is remembered, its mask
// is stored only when the key comes back. The capacity is computed per store
// from a memory budget counting every mask at its dense size, at least 64 and
// at most 4096 entries, and at most `entry_cap` when that is set.
//
// Invariants: every index in `by_hash` names an occupied slot whose entry
// carries that hash; no hash has an empty list; payloads never change.
//
// Exceptions: an operation that throws (allocation failure, a throwing
// predicate, a broken invariant) leaves the cache consistent and usable: all
// allocation happens before the first change, and the lock is released on
// unwinding. This is the one rule for the dynamic-mask vocabulary's locks.
//
// Thread-safety: none here; the vocabulary guards the cache with its mutex
// (dynamic_mask_vocab.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"

namespace zorvane::runtime {

// ---- Keys

struct ExactLexerKey {
  uint32_t state = 0;
  friend bool operator==(const ExactLexerKey&, const ExactLexerKey&) = default;
};
struct RecursiveExactLexerKey {
  uint32_t state = 0;
  friend bool operator==(const RecursiveExactLexerKey&, const RecursiveExactLexerKey&) = default;
};
struct MaskProjectionLexerKey {
  uint32_t state = 0;
  bool initial = false;
  friend bool operator==(const MaskProjectionLexerKey&, const MaskProjectionLexerKey&) = default;
};
struct TerminalObservationLexerKey {
  uint32_t terminal = 0;
  uint32_t class_ = 0;
  bool initial = false;
  friend bool operator==(const TerminalObservationLexerKey&,
                         const TerminalObservationLexerKey&) = default;
};
struct VirtualDenseProjectionLexerKey {
  uint32_t runtime = 0;
  uint32_t state = 0;
  bool initial = false;
  friend bool operator==(const VirtualDenseProjectionLexerKey&,
                         const VirtualDenseProjectionLexerKey&) = default;
};
using DynamicMaskLexerStateKey =
    std::variant<ExactLexerKey, RecursiveExactLexerKey, MaskProjectionLexerKey,
                 TerminalObservationLexerKey, VirtualDenseProjectionLexerKey>;

// One item of a key's parser part: stack words and disallowed-terminal sets.
// Built and interpreted by the dynamic mask driver; compared here only for
// equality.
struct DynamicMaskParserPartItem {
  std::vector<uint32_t> words;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> disallowed;
  friend bool operator==(const DynamicMaskParserPartItem&, const DynamicMaskParserPartItem&) =
      default;
};
using DynamicMaskParserPart = std::vector<DynamicMaskParserPartItem>;
using DynamicMaskOwnedStateKey =
    std::vector<std::pair<DynamicMaskLexerStateKey, DynamicMaskParserPart>>;

// ---- Payloads

using MaskWordPairs = std::vector<std::pair<uint32_t, uint32_t>>;  // ascending word index
struct ProbationPayload {};
struct DensePayload {
  std::shared_ptr<const std::vector<uint32_t>> words;
};
struct SparseZeroPayload {
  MaskWordPairs pairs;  // every other word is zero
};
struct SparseAllOriginalPayload {
  MaskWordPairs pairs;  // every other word equals `all_original_token_words`
};
using DynamicMaskCachePayload =
    std::variant<ProbationPayload, DensePayload, SparseZeroPayload, SparseAllOriginalPayload>;

// Recently stored payloads by content hash (at most 64, held weakly, ring
// replacement). The least form of the token-space index the cache needs.
class MaskValueIndex {
 public:
  static constexpr size_t kCapacity = 64;
  // Newest position first: a live payload with this hash and word count whose
  // decoded words equal `words`.
  std::shared_ptr<const DynamicMaskCachePayload> get(
      uint64_t content_hash, std::span<const uint32_t> words,
      std::span<const uint32_t> all_original_words) const;
  void insert(uint64_t content_hash, size_t word_count,
              const std::shared_ptr<const DynamicMaskCachePayload>& payload);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t hash;
    size_t word_count;
    std::weak_ptr<const DynamicMaskCachePayload> payload;
  };
  std::vector<Entry> entries_;
  size_t ring_ = 0;
};

// ---- The cache

struct DynamicMaskCacheEntry {
  uint64_t hash = 0;
  DynamicMaskOwnedStateKey state;
  std::shared_ptr<const DynamicMaskCachePayload> mask;  // null: probation
};

struct DynamicMaskCache {
  std::optional<size_t> entry_cap;
  std::vector<std::optional<DynamicMaskCacheEntry>> entries;
  std::unordered_map<uint64_t, absl::InlinedVector<size_t, 1>, FxIntHash> by_hash;
  size_t next_slot = 0;
  MaskValueIndex values;
};

// A borrowed predicate over an entry's owned key (the driver's lookup query).
class MaskKeyPredicate {
 public:
  template <class F>
  MaskKeyPredicate(const F& f)  // NOLINT: implicit by design, like a function_ref
      : context_(&f), call_([](const void* c, const DynamicMaskOwnedStateKey& key) {
          return (*static_cast<const F*>(c))(key);
        }) {}
  bool operator()(const DynamicMaskOwnedStateKey& key) const { return call_(context_, key); }

 private:
  const void* context_;
  bool (*call_)(const void*, const DynamicMaskOwnedStateKey&);
};

inline constexpr size_t kMaskCacheMinEntries = 64;
inline constexpr size_t kMaskCacheMaxEntries = 4096;

// The content hash of mask words (eight lanes over 64-byte blocks, then the
// count, the lanes and the tail words).
uint64_t mask_content_hash(std::span<const uint32_t> words);
// The entry capacity for masks of `word_count` words.
size_t mask_cache_capacity(size_t word_count, uint64_t budget_mib, std::optional<size_t> entry_cap);
// ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_BUDGET_MIB: an untrimmed unsigned
// decimal with an optional '+', taken from 1 to 64; anything else gives 32.
uint64_t mask_cache_budget_mib_from(std::optional<std::string_view> value);
uint64_t mask_cache_budget_mib();  // read once per process
// ZORVANE_EXPERIMENT_DYNAMIC_MASK_CACHE_DENSE_ONLY, by presence, read once.
bool mask_cache_dense_only();

// The payload to store: the smallest of dense, sparse-over-zero and
// sparse-over-all-original (ties to sparse-over-zero); dense only when asked.
DynamicMaskCachePayload mask_cache_payload_from_words(std::span<const uint32_t> words,
                                                      std::span<const uint32_t> all_original,
                                                      bool dense_only);

// The operations, on a cache the caller has locked.
void cache_mask_locked(DynamicMaskCache& cache, DynamicMaskOwnedStateKey state, uint64_t hash,
                       std::span<const uint32_t> mask_words, bool cheap_to_recompute,
                       std::span<const uint32_t> all_original, uint64_t budget_mib,
                       bool dense_only);
bool has_cached_mask_locked(const DynamicMaskCache& cache, uint64_t hash,
                            MaskKeyPredicate query);
bool copy_cached_mask_locked(const DynamicMaskCache& cache, uint64_t hash, MaskKeyPredicate query,
                             std::span<const uint32_t> all_original, std::span<uint32_t> out);
// 0 becomes 1, above 4096 becomes 4096; a cache with entries is an internal
// invariant failure.
void set_mask_cache_entry_cap_locked(DynamicMaskCache& cache, size_t cap);

}  // namespace zorvane::runtime
