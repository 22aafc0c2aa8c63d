#include "zorvane/weight/op_memo.hpp"

#include <algorithm>

namespace zorvane::weight {

namespace {

constexpr uint64_t kPruneAfterStores = 1024;

thread_local bool t_memos_enabled = true;

// Ordered identities for commutative kinds; (left, right) for difference.
WeightOpKey make_key(OpKind kind, uint64_t a, uint64_t b) {
  if (kind != OpKind::kDifference && b < a) std::swap(a, b);
  return WeightOpKey{static_cast<uint8_t>(kind), a, b};
}

}  // namespace

std::atomic<uint64_t>& weight_op_memo_generation() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

namespace detail {
void set_thread_op_memos_enabled(bool enabled) { t_memos_enabled = enabled; }
bool thread_op_memos_enabled() { return t_memos_enabled; }
}  // namespace detail

// ---- WeightOpMemo ----

std::optional<Weight> WeightOpMemo::lookup(const WeightOpKey& key) {
  if (weight_ops_.empty()) return std::nullopt;
  auto it = weight_ops_.find(key);
  if (it == weight_ops_.end()) return std::nullopt;
  if (it->second.left.alive() && it->second.right.alive()) {
    Rc<RunMap> r = it->second.result.upgrade();
    if (!r) return std::nullopt;  // the entry stays until pruned
    return Weight(std::move(r));
  }
  weight_ops_.erase(it);
  return std::nullopt;
}

std::optional<SharedTokenSet> WeightOpMemo::lookup_token_set(const TokenSetOpKey& key) {
  if (token_set_ops_.empty()) return std::nullopt;
  auto it = token_set_ops_.find(key);
  if (it == token_set_ops_.end()) return std::nullopt;
  if (it->second.left.alive() && it->second.right.alive()) {
    SharedTokenSet r = it->second.result.upgrade();
    if (!r) return std::nullopt;
    return r;
  }
  token_set_ops_.erase(it);
  return std::nullopt;
}

// A prune visits every entry, so it waits for as many stores as the last one
// kept (at least 1024): with a fixed period a memo holding many live results
// was rescanned over and over, quadratic in its size.
void WeightOpMemo::prune_if_due() {
  if (stores_ < prune_after_) return;
  absl::erase_if(weight_ops_, [](const auto& kv) { return !kv.second.result.alive(); });
  absl::erase_if(token_set_ops_, [](const auto& kv) { return !kv.second.result.alive(); });
  stores_ = 0;
  prune_after_ = std::max<uint64_t>(kPruneAfterStores, weight_ops_.size() + token_set_ops_.size());
}

void WeightOpMemo::store(const WeightOpKey& key, const Weight& left, const Weight& right,
                         const Weight& result) {
  prune_if_due();
  weight_ops_.insert_or_assign(
      key, WeightOpMemoEntry{result.downgrade(), left.downgrade(), right.downgrade()});
  ++stores_;
}

void WeightOpMemo::store_token_set(const TokenSetOpKey& key, const SharedTokenSet& left,
                                   const SharedTokenSet& right, const SharedTokenSet& result) {
  prune_if_due();
  token_set_ops_.insert_or_assign(
      key, TokenSetOpMemoEntry{result.downgrade(), left.downgrade(), right.downgrade()});
  ++stores_;
}

void WeightOpMemo::clear_all() {
  weight_ops_.clear();
  token_set_ops_.clear();
  stores_ = 0;
  prune_after_ = kPruneAfterStores;
}

// ---- PublicWeightIntersectionMemo ----

std::optional<Weight> PublicWeightIntersectionMemo::lookup(const Weight& a, const Weight& b) {
  const Weight& lo = a.identity() <= b.identity() ? a : b;
  const Weight& hi = a.identity() <= b.identity() ? b : a;
  auto it = table_.find({lo.identity(), hi.identity()});
  if (it == table_.end()) return std::nullopt;
  const PublicWeightIntersectionMemoEntry& e = it->second;
  // A live weak handle pins its address, so a live operand at the key's
  // identity is that very operand.
  if (e.lower.alive() && e.higher.alive() && e.lower.refers_to(lo.handle()) &&
      e.higher.refers_to(hi.handle())) {
    if (Rc<RunMap> r = e.result.upgrade()) return Weight(std::move(r));
  }
  table_.erase(it);
  return std::nullopt;
}

void PublicWeightIntersectionMemo::store(const Weight& a, const Weight& b, const Weight& result) {
  if (table_.size() >= kMaxEntries) table_.clear();
  const Weight& lo = a.identity() <= b.identity() ? a : b;
  const Weight& hi = a.identity() <= b.identity() ? b : a;
  table_.insert_or_assign(std::pair{lo.identity(), hi.identity()},
                          PublicWeightIntersectionMemoEntry{lo.downgrade(), hi.downgrade(),
                                                            result.downgrade()});
}

// ---- per-thread slots ----

WeightOpMemo& detail::this_thread_weight_op_memo() {
  thread_local WeightOpMemo memo;
  return memo;
}

PublicWeightIntersectionMemo& detail::this_thread_public_intersection_memo() {
  thread_local PublicWeightIntersectionMemo memo;
  return memo;
}

WeightOpMemo& weight_op_memo_checked() {
  WeightOpMemo& memo = detail::this_thread_weight_op_memo();
  uint64_t g = weight_op_memo_generation().load(std::memory_order_acquire);
  if (g != memo.generation) {
    memo.clear_all();
    memo.generation = g;
  }
  return memo;
}

PublicWeightIntersectionMemo& public_weight_intersection_memo_checked() {
  PublicWeightIntersectionMemo& memo = detail::this_thread_public_intersection_memo();
  uint64_t g = weight_op_memo_generation().load(std::memory_order_acquire);
  if (g != memo.generation) {
    memo.clear();
    memo.generation = g;
  }
  return memo;
}

std::optional<Weight> lookup_memoized_weight_op(OpKind kind, const Weight& a, const Weight& b) {
  if (!t_memos_enabled) return std::nullopt;
  return weight_op_memo_checked().lookup(make_key(kind, a.identity(), b.identity()));
}

void store_memoized_weight_op(OpKind kind, const Weight& a, const Weight& b,
                              const Weight& result) {
  if (!t_memos_enabled) return;
  weight_op_memo_checked().store(make_key(kind, a.identity(), b.identity()), a, b, result);
}

std::optional<SharedTokenSet> lookup_memoized_token_set_op(OpKind kind, const SharedTokenSet& a,
                                                           const SharedTokenSet& b) {
  if (!t_memos_enabled) return std::nullopt;
  // Token-set keys are always ordered, whatever the kind.
  uint64_t x = std::min(a.identity(), b.identity());
  uint64_t y = std::max(a.identity(), b.identity());
  return weight_op_memo_checked().lookup_token_set(
      WeightOpKey{static_cast<uint8_t>(kind), x, y});
}

void store_memoized_token_set_op(OpKind kind, const SharedTokenSet& a, const SharedTokenSet& b,
                                 const SharedTokenSet& result) {
  if (!t_memos_enabled) return;
  uint64_t x = std::min(a.identity(), b.identity());
  uint64_t y = std::max(a.identity(), b.identity());
  weight_op_memo_checked().store_token_set(WeightOpKey{static_cast<uint8_t>(kind), x, y}, a, b,
                                           result);
}

}  // namespace zorvane::weight
