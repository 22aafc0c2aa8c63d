#include "zorvane/weight/scoped_op_cache.hpp"

#include <algorithm>

#include "zorvane/util/fx_hash.hpp"

namespace zorvane::weight {

bool ScopedWeightOpEntry::matches(const Weight& a, const Weight& b) const {
  return first.alive() && second.alive() && first.refers_to(a.handle()) &&
         second.refers_to(b.handle());
}

size_t ScopedWeightOpCache::KeyHash::operator()(const Key& k) const {
  return static_cast<size_t>(util::fx_add(util::fx_add(0, k.first), k.second));
}

template <class Compute>
Weight ScopedWeightOpCache::lookup_or_compute(Table& table, const Weight& first,
                                              const Weight& second, Compute&& compute) {
  Key key{first.identity(), second.identity()};
  auto it = table.find(key);
  if (it != table.end()) {
    if (it->second.matches(first, second)) return it->second.result;
    table.erase(it);
  }
  Weight out = compute();
  table.insert_or_assign(key, ScopedWeightOpEntry{first.downgrade(), second.downgrade(), out});
  return out;
}

Weight ScopedWeightOpCache::union_(const Weight& a, const Weight& b) {
  if (a.is_full() || b.is_full()) return Weight::all();
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  if (a.same(b)) return a;
  const Weight& lo = a.identity() < b.identity() ? a : b;
  const Weight& hi = a.identity() < b.identity() ? b : a;
  return lookup_or_compute(unions_, lo, hi, [&] { return Weight::union_uncached(a, b); });
}

Weight ScopedWeightOpCache::intersection(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.same(b)) return a;
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  const Weight& lo = a.identity() < b.identity() ? a : b;
  const Weight& hi = a.identity() < b.identity() ? b : a;
  return lookup_or_compute(intersections_, lo, hi,
                           [&] { return Weight::intersection_uncached_impl(a, b); });
}

Weight ScopedWeightOpCache::difference(const Weight& a, const Weight& b) {
  if (a.is_empty()) return Weight::empty();
  if (b.is_full()) return Weight::empty();
  if (b.is_empty()) return a;
  if (a.same(b)) return Weight::empty();
  // As Weight::difference: the full weight minus any other weight stays full.
  if (a.is_full()) return Weight::all();
  return lookup_or_compute(differences_, a, b, [&] { return Weight::difference_uncached(a, b); });
}

Weight ScopedWeightOpCache::union_all(std::span<const Weight> weights) {
  absl::InlinedVector<const Weight*, 8> ptrs;
  for (const Weight& w : weights) ptrs.push_back(&w);
  return union_all(std::span<const Weight* const>(ptrs.data(), ptrs.size()));
}

Weight ScopedWeightOpCache::union_all(std::span<const Weight* const> weights) {
  if (weights.empty()) return Weight::empty();
  absl::InlinedVector<const Weight*, 8> list;
  for (const Weight* w : weights) {
    if (w->is_full()) return Weight::all();
    if (w->is_empty()) continue;
    list.push_back(w);
  }
  if (list.empty()) return Weight::empty();
  if (list.size() == 1) return *list[0];
  auto fold = [&] {
    Weight acc = *list[0];
    for (size_t i = 1; i < list.size(); ++i) acc = union_(acc, *list[i]);
    return acc;
  };
  if (list.size() <= 4) {
    if (auto single = union_all_single_tsid_entries(list)) return *std::move(single);
    return fold();
  }
  std::sort(list.begin(), list.end(),
            [](const Weight* a, const Weight* b) { return a->identity() < b->identity(); });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const Weight* a, const Weight* b) { return a->same(*b); }),
             list.end());
  if (list.size() == 1) return *list[0];
  if (auto single = union_all_single_tsid_entries(list)) return *std::move(single);
  if (list.size() < 5) return fold();
  return union_all_multiway_with_token_cache(list, token_cache_);
}

}  // namespace zorvane::weight
