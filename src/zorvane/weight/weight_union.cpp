// Pairwise union and the union of many weights.
#include <algorithm>
#include <map>

#include "zorvane/weight/multiway_merge.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weight/weight_internal.hpp"

namespace zorvane::weight {

namespace {

void push_all(CompactRangeBuilder& b, const Weight& w) {
  for (const Run& r : w.runs()) b.push(r.first, r.last, r.tokens);
}

// A run of an operand whose first TSID may have been raised.
struct Cursor {
  std::span<const Run> runs;
  size_t i = 0;
  uint32_t first = 0;

  explicit Cursor(std::span<const Run> r) : runs(r) {
    if (!runs.empty()) first = runs[0].first;
  }
  bool done() const { return i >= runs.size(); }
  uint32_t last() const { return runs[i].last; }
  const SharedTokenSet& tokens() const { return runs[i].tokens; }
  void advance() {
    if (++i < runs.size()) first = runs[i].first;
  }
};

}  // namespace

Weight Weight::union_(const Weight& a, const Weight& b) {
  if (a.is_full() || b.is_full()) return Weight::all();
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  if (a.same(b)) return a;
  if (auto hit = lookup_memoized_weight_op(OpKind::kUnion, a, b)) return *std::move(hit);
  Weight out = union_uncached(a, b);
  store_memoized_weight_op(OpKind::kUnion, a, b, out);
  return out;
}

Weight Weight::union_uncached(const Weight& a, const Weight& b) {
  auto ar = a.runs();
  auto br = b.runs();
  if (!ar.empty() && !br.empty()) {
    if (ar.back().last < br.front().first) {
      CompactRangeBuilder builder;
      push_all(builder, a);
      push_all(builder, b);
      return std::move(builder).finish();
    }
    if (br.back().last < ar.front().first) {
      CompactRangeBuilder builder;
      push_all(builder, b);
      push_all(builder, a);
      return std::move(builder).finish();
    }
  }
  if (ar.size() == 1 && br.size() == 1) {
    const Run& x = ar[0];
    const Run& y = br[0];
    CompactRangeBuilder builder;
    detail::for_each_two_run_piece(x, y, [&](uint32_t lo, uint32_t hi, bool in_x, bool in_y) {
      if (in_x && in_y)
        builder.push(lo, hi, shared_token_union(x.tokens, y.tokens));
      else if (in_x)
        builder.push(lo, hi, x.tokens);
      else if (in_y)
        builder.push(lo, hi, y.tokens);
    });
    return std::move(builder).finish();
  }
  if (ar.empty()) return b;
  if (br.empty()) return a;

  CompactRangeBuilder builder;
  Cursor ca(ar), cb(br);
  while (true) {
    if (ca.done() && cb.done()) break;
    if (ca.done()) {
      builder.push(cb.first, cb.last(), cb.tokens());
      cb.advance();
      continue;
    }
    if (cb.done()) {
      builder.push(ca.first, ca.last(), ca.tokens());
      ca.advance();
      continue;
    }
    if (ca.last() < cb.first) {
      builder.push(ca.first, ca.last(), ca.tokens());
      ca.advance();
      continue;
    }
    if (cb.last() < ca.first) {
      builder.push(cb.first, cb.last(), cb.tokens());
      cb.advance();
      continue;
    }
    if (ca.first < cb.first) {
      builder.push(ca.first, cb.first - 1, ca.tokens());
      ca.first = cb.first;
    } else if (cb.first < ca.first) {
      builder.push(cb.first, ca.first - 1, cb.tokens());
      cb.first = ca.first;
    }
    uint32_t end = std::min(ca.last(), cb.last());
    builder.push(ca.first, end, shared_token_union(ca.tokens(), cb.tokens()));
    bool a_ends = ca.last() == end;
    bool b_ends = cb.last() == end;
    if (a_ends && b_ends) {
      ca.advance();
      cb.advance();
    } else if (a_ends) {
      cb.first = end + 1;
      ca.advance();
    } else {
      ca.first = end + 1;
      cb.advance();
    }
  }
  return std::move(builder).finish();
}

// ---- many weights ----

namespace {

void accumulate(std::map<uint32_t, SharedTokenSet>& acc, uint32_t tsid,
                const SharedTokenSet& tokens) {
  auto [it, fresh] = acc.try_emplace(tsid, tokens);
  if (!fresh) it->second = shared_token_union(it->second, tokens);
}

Weight finish_accumulator(const std::map<uint32_t, SharedTokenSet>& acc) {
  CompactRangeBuilder builder;
  for (const auto& [tsid, tokens] : acc)
    // An entry can only be empty when every set given for its TSID was
    // empty; such a run would break the no-empty-run invariant.
    if (!tokens->is_empty()) builder.push(tsid, tsid, tokens);
  return std::move(builder).finish();
}

Weight fold(std::span<const Weight* const> list) {
  Weight acc = *list[0];
  for (size_t i = 1; i < list.size(); ++i) acc = Weight::union_(acc, *list[i]);
  return acc;
}

}  // namespace

std::optional<Weight> union_all_single_tsid_entries(std::span<const Weight* const> weights) {
  std::map<uint32_t, SharedTokenSet> acc;
  for (const Weight* w : weights) {
    if (w->run_count() != 1) return std::nullopt;
    const Run& r = w->runs()[0];
    if (r.first != r.last || r.first == kReservedId) return std::nullopt;
    accumulate(acc, r.first, r.tokens);
  }
  return finish_accumulator(acc);
}

Weight Weight::union_single_tsid_shared_entries(std::span<const PointEntry> entries) {
  std::map<uint32_t, SharedTokenSet> acc;
  for (const PointEntry& e : entries) accumulate(acc, e.tsid, e.tokens);
  return finish_accumulator(acc);
}

Weight Weight::union_sorted_point_entries(std::span<const PointEntry> entries) {
  CompactRangeBuilder builder;
  std::optional<PointEntry> pending;
  for (const PointEntry& e : entries) {
    if (e.tokens->is_empty()) continue;
    if (!pending) {
      pending = e;
    } else if (pending->tsid == e.tsid) {
      pending->tokens = shared_token_union(pending->tokens, e.tokens);
    } else {
      builder.push(pending->tsid, pending->tsid, std::move(pending->tokens));
      pending = e;
    }
  }
  if (pending) builder.push(pending->tsid, pending->tsid, std::move(pending->tokens));
  return std::move(builder).finish();
}

Weight detail::union_all_refs(std::span<const Weight* const> weights, UnionAllMode mode) {
  absl::InlinedVector<const Weight*, 8> list;
  for (const Weight* w : weights) {
    if (w->is_full()) return Weight::all();
    if (w->is_empty()) continue;
    list.push_back(w);
  }
  auto dedup = [&list] {
    std::sort(list.begin(), list.end(),
              [](const Weight* a, const Weight* b) { return a->identity() < b->identity(); });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const Weight* a, const Weight* b) { return a->same(*b); }),
               list.end());
  };
  if (mode == UnionAllMode::kDirect) {
    if (list.size() >= 2) dedup();
    if (list.empty()) return Weight::empty();
    if (list.size() == 1) return *list[0];
    if (auto single = union_all_single_tsid_entries(list)) return *std::move(single);
    return union_all_multiway(list);
  }
  if (list.empty()) return Weight::empty();
  if (list.size() == 1) return *list[0];
  if (list.size() <= 4) {
    if (auto single = union_all_single_tsid_entries(list)) return *std::move(single);
    return fold(list);
  }
  dedup();
  if (list.size() == 1) return *list[0];
  if (auto single = union_all_single_tsid_entries(list)) return *std::move(single);
  if (list.size() <= 4) return fold(list);
  return union_all_multiway_impl(list, mode == UnionAllMode::kReconstruction);
}

}  // namespace zorvane::weight
