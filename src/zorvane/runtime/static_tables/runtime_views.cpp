#include "zorvane/runtime/static_tables/runtime_views.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::runtime {

std::optional<weight::PackedRuntimePoolTokenSetRef> pool_token_set(const weight::PackedRuntimeWeightPool& pool,
                                                                   uint32_t index) {
  if (index >= pool.token_spans.size() || !pool.wire) return std::nullopt;
  const weight::PackedRuntimeTokenSpan& ts = pool.token_spans[index];
  if (uint64_t{ts.start} + ts.len > pool.wire->size()) return std::nullopt;
  return weight::PackedRuntimePoolTokenSetRef{{pool.wire->data() + ts.start, ts.len}, index};
}

RuntimeTokenSetRef RuntimeTokenSetRef::packed_dwa(const PackedDwa& ref) {
  if (const auto* m = std::get_if<PackedDwa::Materialized>(&ref.payload)) {
    if (m->set != nullptr) return shared(*m->set);
  }
  return {ref};
}

bool RuntimeTokenSetRef::is_empty() const {
  switch (form.index()) {
    case 0: {
      const weight::TokenSet* set = std::get<SharedSet>(form).set;
      return set == nullptr || set->is_empty();
    }
    case 1: {
      const PackedDwa& p = std::get<PackedDwa>(form);
      using K = PackedDwa::Kind;
      switch (p.kind()) {
        case K::Ranges:
          return std::get<PackedDwa::Ranges>(p.payload).pairs.empty();
        case K::RangesU16:
          return std::get<PackedDwa::RangesU16>(p.payload).units.size() < 2;
        case K::RangeBytesU16:
          return std::get<PackedDwa::RangeBytesU16>(p.payload).bytes.size() < 4;
        case K::Compact:
          return std::get<PackedDwa::Compact>(p.payload).codes.empty();
        case K::CompactBytes:
          return std::get<PackedDwa::CompactBytes>(p.payload).codes.size() < 2;
        case K::Varint:
          return std::get<PackedDwa::Varint>(p.payload).count == 0;
        case K::Materialized: {
          const weight::TokenSet* set = std::get<PackedDwa::Materialized>(p.payload).set;
          return set == nullptr || set->is_empty();
        }
      }
      return true;
    }
    default: {
      // The range count leads the body; an unreadable count is an empty set.
      size_t pos = 0;
      uint64_t count = 0;
      if (!weight::detail::pool_read_var(std::get<Pooled>(form).body, pos, count, false)) return true;
      return count == 0;
    }
  }
}

weight::RangeSet RuntimeTokenSetRef::to_range_set() const {
  if (const auto* s = std::get_if<SharedSet>(&form)) return s->set == nullptr ? weight::RangeSet() : *s->set;
  std::vector<weight::TokenRange> ranges;
  for_each_range([&](uint32_t lo, uint32_t hi) {
    if (lo <= hi) ranges.push_back({lo, hi});
  });
  return weight::RangeSet::from_ranges(ranges);
}

RuntimeTokenSetKey RuntimeTokenSetRef::key() const {
  switch (form.index()) {
    case 0:
      return {RuntimeTokenSetKey::Kind::Shared, reinterpret_cast<uintptr_t>(std::get<SharedSet>(form).set)};
    case 1:
      return {RuntimeTokenSetKey::Kind::PackedDwa, std::get<PackedDwa>(form).id};
    default:
      return {RuntimeTokenSetKey::Kind::Pooled, std::get<Pooled>(form).index};
  }
}

std::optional<RuntimeTokenSetRef> RuntimeWeightRef::token_set_for_tsid(uint32_t tsid) const {
  switch (form.index()) {
    case 0: {
      const weight::Weight* w = std::get<Interned>(form).weight;
      if (w == nullptr) return std::nullopt;
      const weight::SharedTokenSet* set = w->token_set_for_tsid_ref(tsid);
      if (set == nullptr) return std::nullopt;
      return RuntimeTokenSetRef::shared(**set);
    }
    case 1: {
      std::optional<weighted_automata::PackedRuntimeDwaTokenSetRef> t = std::get<PackedDwa>(form).token_set_for_tsid(tsid);
      if (!t) return std::nullopt;
      return RuntimeTokenSetRef::packed_dwa(*t);
    }
    case 2: {
      std::optional<weight::PackedRuntimePoolTokenSetRef> t = std::get<Pool>(form).token_set_for_tsid(tsid);
      if (!t) return std::nullopt;
      return RuntimeTokenSetRef::pooled(*t);
    }
    default: {
      const PackedWeightIndex* index = std::get<Indexed>(form).index;
      if (index == nullptr || !index->pool) return std::nullopt;
      const auto& e = index->entries;
      auto it = std::lower_bound(e.begin(), e.end(), tsid,
                                 [](const PackedWeightIndexEntry& x, uint32_t t) { return x.last < t; });
      if (it == e.end() || it->first > tsid) return std::nullopt;
      std::optional<weight::PackedRuntimePoolTokenSetRef> set = pool_token_set(*index->pool, it->token_set);
      if (!set) return std::nullopt;
      return RuntimeTokenSetRef::pooled(*set);
    }
  }
}

bool RuntimeWeightRef::is_full() const {
  switch (form.index()) {
    case 0: {
      const weight::Weight* w = std::get<Interned>(form).weight;
      return w != nullptr && w->is_full();
    }
    case 1: {
      const PackedDwa& p = std::get<PackedDwa>(form);
      if (p.view == nullptr) return false;
      std::optional<weighted_automata::PackedRuntimeWeight> rec = p.view->weight_record(p.weight_id);
      return rec && rec->full != 0;
    }
    case 2: {
      const Pool& p = std::get<Pool>(form);
      ZORVANE_ASSERT(p.pool != nullptr && p.index < p.pool->weight_count(),
                     "packed Weight-pool weight {} is out of range", p.index);
      return p.pool->weight_spans[p.index].full;
    }
    default:
      return false;
  }
}

weight::Weight RuntimeWeightRef::to_weight() const {
  if (is_full()) return weight::Weight::all();
  std::vector<std::pair<uint32_t, weight::TokenSet>> items;
  for_each_entry([&](uint32_t first, uint32_t last, const RuntimeTokenSetRef& set) {
    weight::TokenSet tokens = set.to_range_set();
    for (uint64_t t = first; t <= last; ++t) items.emplace_back(static_cast<uint32_t>(t), tokens);
  });
  if (items.empty()) return weight::Weight::empty();
  // Entries come in TSID order from every form; sorting keeps the builder's
  // precondition even for an index assembled out of order.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return weight::Weight::from_per_tsid_token_sets(items);
}

size_t Constraint::or_runtime_token_set_to_buf_sparse(const RuntimeTokenSetRef& set, std::span<const uint64_t> filter,
                                                      std::span<uint32_t> buf, bool& touched) const {
  size_t total = 0;
  set.for_each_range([&](uint32_t lo, uint32_t hi) {
    const size_t size = size_t{hi} - lo + 1;
    total = total > SIZE_MAX - size ? SIZE_MAX : total + size;
  });
  const size_t n = internal_token_count();
  if (n == 0) return total;
  const ConstraintStaticRoadFields& sr = static_road();
  const auto& offsets = sr.internal_token_buf_offsets;
  const auto& flat = sr.internal_token_buf_flat;
  set.for_each_range([&](uint32_t lo, uint32_t hi_in) {
    const size_t hi = std::min<size_t>(hi_in, n - 1);
    for (size_t i = lo; i <= hi; ++i) {
      const size_t wi = i / 64;
      if (wi >= filter.size() || ((filter[wi] >> (i % 64)) & 1) == 0) continue;
      if (i < sr.heavy_token_dense_masks.size() && sr.heavy_token_dense_masks[i]) {
        const std::vector<uint32_t>& row = *sr.heavy_token_dense_masks[i];
        const size_t k = std::min(row.size(), buf.size());
        for (size_t j = 0; j < k; ++j) buf[j] |= row[j];
      } else if (i + 1 < offsets.size()) {
        const size_t a = offsets[i], b = offsets[i + 1];
        if (a <= b && b <= flat.size()) {
          for (size_t j = a; j < b; ++j) buf[flat[j].word_idx] |= flat[j].mask;
        } else if (sr.backed_internal_token_buf_flat && a <= b && b <= sr.backed_internal_token_buf_flat->size()) {
          for (size_t j = a; j < b; ++j) {
            const PackedInternalTokenBufMask e = sr.backed_internal_token_buf_flat->entry(j);
            buf[e.word_idx] |= e.mask;
          }
        }
      } else {
        ZORVANE_ASSERT(false, "internal token {} has no buffer-mask offsets ({} offsets)", i, offsets.size());
      }
      touched = true;
    }
  });
  return total;
}

}  // namespace zorvane::runtime
