// Per-thread memos of weight operations, keyed by operand identities.
//
// WeightOpMemo remembers pairwise weight union and difference and shared
// token-set union and intersection; PublicWeightIntersectionMemo remembers
// the public weight intersection. Both hold weak handles only (results and
// operands), so they never extend a value's life; the weak operand handles
// keep the operands' addresses allocated, so a key's identities cannot be
// reused by other values while the entry exists, and the liveness test
// rejects entries whose operands died.
//
// Both empty themselves when the process-wide WEIGHT_OP_MEMO_GENERATION
// changes (noticed on the next use). WeightOpMemo prunes entries with dead
// results on the first store after 1024 stores; the public intersection memo
// empties itself on a store at 262144 entries.
//
// Thread-safety: each memo is reached only by its own thread; the generation
// counter is an atomic.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "zorvane/util/fx_hash.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {

enum class OpKind : uint8_t { kUnion = 0, kIntersection = 1, kDifference = 2 };

struct WeightOpKey {
  uint8_t kind = 0;
  uint64_t first = 0;
  uint64_t second = 0;
  friend bool operator==(const WeightOpKey&, const WeightOpKey&) = default;
};
using TokenSetOpKey = WeightOpKey;

struct WeightOpKeyHash {
  size_t operator()(const WeightOpKey& k) const {
    util::FxHasher h;
    h.add(k.kind);
    h.add(k.first);
    h.add(k.second);
    return static_cast<size_t>(h.finish());
  }
};

struct WeightOpMemoEntry {
  WeakWeight result;
  WeakWeight left;
  WeakWeight right;
};
struct TokenSetOpMemoEntry {
  WeakTokenSet result;
  WeakTokenSet left;
  WeakTokenSet right;
};

class WeightOpMemo {
 public:
  std::optional<Weight> lookup(const WeightOpKey& key);
  void store(const WeightOpKey& key, const Weight& left, const Weight& right,
             const Weight& result);
  std::optional<SharedTokenSet> lookup_token_set(const TokenSetOpKey& key);
  void store_token_set(const TokenSetOpKey& key, const SharedTokenSet& left,
                       const SharedTokenSet& right, const SharedTokenSet& result);
  void clear_all();

  size_t weight_op_entries() const { return weight_ops_.size(); }
  size_t token_set_op_entries() const { return token_set_ops_.size(); }

  uint64_t generation = 0;

 private:
  void prune_if_due();

  absl::flat_hash_map<WeightOpKey, WeightOpMemoEntry, WeightOpKeyHash> weight_ops_;
  absl::flat_hash_map<TokenSetOpKey, TokenSetOpMemoEntry, WeightOpKeyHash> token_set_ops_;
  uint64_t stores_ = 0;
  uint64_t prune_after_ = 1024;  // 1024, or the entries the last prune kept when more
};

class PublicWeightIntersectionMemo {
 public:
  static constexpr size_t kMaxEntries = 262144;

  std::optional<Weight> lookup(const Weight& a, const Weight& b);
  void store(const Weight& a, const Weight& b, const Weight& result);
  void clear() { table_.clear(); }
  size_t size() const { return table_.size(); }

  uint64_t generation = 0;

 private:
  struct PublicWeightIntersectionMemoEntry {
    WeakWeight lower;
    WeakWeight higher;
    WeakWeight result;
  };
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return static_cast<size_t>(util::fx_add(util::fx_add(0, k.first), k.second));
    }
  };
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, PublicWeightIntersectionMemoEntry, PairHash>
      table_;
};

// The process-wide generation of both memos (WEIGHT_OP_MEMO_GENERATION).
std::atomic<uint64_t>& weight_op_memo_generation();

// Runs `f(memo)` on this thread's memo after the generation check.
WeightOpMemo& weight_op_memo_checked();
PublicWeightIntersectionMemo& public_weight_intersection_memo_checked();

template <class F>
decltype(auto) with_weight_op_memo(F&& f) {
  return f(weight_op_memo_checked());
}
template <class F>
decltype(auto) with_public_weight_intersection_memo(F&& f) {
  return f(public_weight_intersection_memo_checked());
}

std::optional<Weight> lookup_memoized_weight_op(OpKind kind, const Weight& a, const Weight& b);
void store_memoized_weight_op(OpKind kind, const Weight& a, const Weight& b,
                              const Weight& result);
std::optional<SharedTokenSet> lookup_memoized_token_set_op(OpKind kind, const SharedTokenSet& a,
                                                           const SharedTokenSet& b);
void store_memoized_token_set_op(OpKind kind, const SharedTokenSet& a, const SharedTokenSet& b,
                                 const SharedTokenSet& result);

namespace detail {
// This thread's memos without the generation check (for statistics).
WeightOpMemo& this_thread_weight_op_memo();
PublicWeightIntersectionMemo& this_thread_public_intersection_memo();
// Switches every per-thread operation memo of the calling thread off (or
// back on). Reference checks use it to compare memoised and fresh results.
void set_thread_op_memos_enabled(bool enabled);
bool thread_op_memos_enabled();
}  // namespace detail

}  // namespace zorvane::weight
