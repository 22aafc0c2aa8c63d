#include "zorvane/terminal_dwa/l2p/native/pool.hpp"

#include <algorithm>
#include <bit>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l2p::native_detail {
namespace {

constexpr uint64_t kHashMul = 0x517cc1b727220a95ULL;

uint64_t step(uint64_t h, uint64_t x) { return (std::rotl(h, 5) ^ x) * kHashMul; }

// Insertion sort up to 20 values, an unstable sort beyond; then unique.
template <class V>
void sort_unique(V& v) {
  if (v.size() <= 20) {
    for (size_t i = 1; i < v.size(); ++i) {
      auto x = v[i];
      size_t j = i;
      while (j > 0 && v[j - 1] > x) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = x;
    }
  } else {
    std::sort(v.begin(), v.end());
  }
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

TokenBits bits_or(const TokenBits& a, const TokenBits& b) {
  TokenBits r;
  for (size_t i = 0; i < 8; ++i) r.words[i] = a.words[i] | b.words[i];
  return r;
}
TokenBits bits_and(const TokenBits& a, const TokenBits& b) {
  TokenBits r;
  for (size_t i = 0; i < 8; ++i) r.words[i] = a.words[i] & b.words[i];
  return r;
}

}  // namespace

size_t TokenBitsHash::operator()(const TokenBits& b) const {
  uint64_t h = 0;
  for (uint64_t w : b.words) h = step(h, w);
  return static_cast<size_t>(h);
}

PoolCore::PoolCore(Flavor flavor) : flavor_(flavor) {
  if (flavor_ == Flavor::kPipeline) bulk_algebra_ = util::switches::boundary_native_bulk_algebra();
  intern_bits(TokenBits{});
  weights_.emplace_back();
  weights_.emplace_back();
  weight_ids_.emplace(weights_.front(), kEmptyWeight);
  weight_exports_.emplace(kEmptyWeight, weight::Weight::empty());
  weight_exports_.emplace(kFullWeight, weight::Weight::all());
}

uint32_t PoolCore::intern_bits(const TokenBits& bits) {
  if (auto it = token_set_ids_.find(bits); it != token_set_ids_.end()) return it->second;
  if (token_sets_.size() >= kMaxTokenSets) {
    overflowed_ = true;
    return 0;
  }
  const auto id = static_cast<uint32_t>(token_sets_.size());
  token_sets_.push_back(bits);
  token_set_ids_.emplace(bits, id);
  return id;
}

uint32_t PoolCore::intern(RunList runs) {
  if (flavor_ == Flavor::kPipeline && bulk_algebra_ && runs.size() == 1) {
    const Run run = runs[0];
    if (auto it = single_run_ids_.find(run); it != single_run_ids_.end()) return it->second;
    if (weights_.size() >= kMaxWeights || total_runs_ + 1 > kMaxTotalRuns) {
      overflowed_ = true;
      return 0;
    }
    total_runs_ += 1;
    const auto id = static_cast<uint32_t>(weights_.size());
    weights_.push_back(std::move(runs));
    single_run_ids_.emplace(run, id);
    return id;
  }
  if (auto it = weight_ids_.find(runs); it != weight_ids_.end()) return it->second;
  if (weights_.size() >= kMaxWeights || total_runs_ + runs.size() > kMaxTotalRuns) {
    overflowed_ = true;
    return 0;
  }
  total_runs_ += runs.size();
  const auto id = static_cast<uint32_t>(weights_.size());
  weight_ids_.emplace(runs, id);
  weights_.push_back(std::move(runs));
  return id;
}

uint32_t PoolCore::token_join(uint32_t a, uint32_t b) {
  if (a == 0) return b;
  if (b == 0 || a == b) return a;
  if (flavor_ == Flavor::kBoundary) return intern_bits(bits_or(bits(a), bits(b)));
  const PairKey k = key(a, b);
  if (auto it = token_join_memo_.find(k); it != token_join_memo_.end()) return it->second;
  const uint32_t r = intern_bits(bits_or(bits(a), bits(b)));
  if (token_join_memo_.size() < kTokenMemoCap) token_join_memo_.emplace(k, r);
  return r;
}

uint32_t PoolCore::token_meet(uint32_t a, uint32_t b) {
  if (a == b) return a;
  if (a == 0 || b == 0) return 0;
  if (flavor_ == Flavor::kBoundary) return intern_bits(bits_and(bits(a), bits(b)));
  const PairKey k = key(a, b);
  if (auto it = token_meet_memo_.find(k); it != token_meet_memo_.end()) return it->second;
  const uint32_t r = intern_bits(bits_and(bits(a), bits(b)));
  if (token_meet_memo_.size() < kTokenMemoCap) token_meet_memo_.emplace(k, r);
  return r;
}

void PoolCore::emit(RunList& runs, uint32_t start, uint32_t end, uint32_t tokens) {
  if (tokens == 0 || end < start) return;
  if (!runs.empty()) {
    Run& last = runs.back();
    // A run ending at u32::MAX touches nothing after it.
    if (last.end != UINT32_MAX && last.end + 1 == start && last.tokens == tokens) {
      last.end = end;
      return;
    }
  }
  runs.push_back(Run{start, end, tokens});
}

uint32_t PoolCore::join(uint32_t a, uint32_t b) {
  if (a == kFullWeight || b == kFullWeight) return kFullWeight;
  if (b == kEmptyWeight || a == b) return a;
  if (a == kEmptyWeight) return b;
  const PairKey k = key(a, b);
  if (auto it = join_memo_.find(k); it != join_memo_.end()) return it->second;
  const uint32_t r = join_uncached(a, b);
  if (join_memo_.size() < kJoinMemoCap) join_memo_.emplace(k, r);
  return r;
}

uint32_t PoolCore::join_uncached(uint32_t a, uint32_t b) {
  // Copies: interning below may grow `weights_`.
  const RunList x = weights_.at(a);
  const RunList y = weights_.at(b);
  if (flavor_ == Flavor::kPipeline) {
    if (x.size() == 1 && y.size() == 1 && x[0].start == y[0].start && x[0].end == y[0].end) {
      RunList out;
      emit(out, x[0].start, x[0].end, token_join(x[0].tokens, y[0].tokens));
      return intern(std::move(out));
    }
    if (bulk_algebra_) return join_sweep(x, y);
  }
  return join_boundaries(x, y);
}

uint32_t PoolCore::join_sweep(const RunList& x, const RunList& y) {
  RunList out;
  size_t i = 0;
  size_t j = 0;
  // `pos` is the first tsid not yet emitted (64-bit so that u32::MAX + 1 fits).
  uint64_t pos = 0;
  while (i < x.size() || j < y.size()) {
    const Run* rx = i < x.size() ? &x[i] : nullptr;
    const Run* ry = j < y.size() ? &y[j] : nullptr;
    const uint64_t sx = rx ? std::max<uint64_t>(rx->start, pos) : UINT64_MAX;
    const uint64_t sy = ry ? std::max<uint64_t>(ry->start, pos) : UINT64_MAX;
    const uint64_t lo = std::min(sx, sy);
    uint64_t hi;
    uint32_t tokens;
    if (sx == lo && sy == lo) {
      hi = std::min<uint64_t>(rx->end, ry->end);
      tokens = token_join(rx->tokens, ry->tokens);
    } else if (sx == lo) {
      hi = std::min<uint64_t>(rx->end, sy - 1);
      tokens = rx->tokens;
    } else {
      hi = std::min<uint64_t>(ry->end, sx - 1);
      tokens = ry->tokens;
    }
    emit(out, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), tokens);
    pos = hi + 1;
    if (rx && rx->end < pos) ++i;
    if (ry && ry->end < pos) ++j;
  }
  return intern(std::move(out));
}

uint32_t PoolCore::join_boundaries(const RunList& x, const RunList& y) {
  absl::InlinedVector<uint64_t, 20> bounds;
  for (const RunList* list : {&x, &y}) {
    for (const Run& r : *list) {
      bounds.push_back(r.start);
      bounds.push_back(uint64_t{r.end} + 1);
    }
  }
  sort_unique(bounds);
  RunList out;
  size_t i = 0;
  size_t j = 0;
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    const uint64_t lo = bounds[b];
    const uint64_t hi = bounds[b + 1];
    while (i < x.size() && x[i].end < lo) ++i;
    while (j < y.size() && y[j].end < lo) ++j;
    const uint32_t tx = (i < x.size() && x[i].start <= lo) ? x[i].tokens : 0;
    const uint32_t ty = (j < y.size() && y[j].start <= lo) ? y[j].tokens : 0;
    uint32_t u;
    if (tx == 0) u = ty;
    else if (ty == 0 || tx == ty) u = tx;
    else u = token_join(tx, ty);
    if (u != 0) emit(out, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - 1), u);
  }
  return intern(std::move(out));
}

uint32_t PoolCore::meet(uint32_t a, uint32_t b) {
  if (a == kEmptyWeight || b == kEmptyWeight) return kEmptyWeight;
  if (b == kFullWeight || a == b) return a;
  if (a == kFullWeight) return b;
  const PairKey k = key(a, b);
  if (auto it = meet_memo_.find(k); it != meet_memo_.end()) return it->second;
  const RunList x = weights_.at(a);
  const RunList y = weights_.at(b);
  RunList out;
  size_t i = 0;
  size_t j = 0;
  while (i < x.size() && j < y.size()) {
    const uint32_t lo = std::max(x[i].start, y[j].start);
    const uint32_t hi = std::min(x[i].end, y[j].end);
    if (lo <= hi) {
      const uint32_t t = token_meet(x[i].tokens, y[j].tokens);
      if (t != 0) emit(out, lo, hi, t);
    }
    if (x[i].end < y[j].end) {
      ++i;
    } else if (y[j].end < x[i].end) {
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  const uint32_t r = intern(std::move(out));
  if (meet_memo_.size() < kMeetMemoCap) meet_memo_.emplace(k, r);
  return r;
}

uint64_t PoolCore::positions(uint32_t weight_id) const {
  if (weight_id == kFullWeight) return 0;
  uint64_t n = 0;
  for (const Run& r : weights_.at(weight_id)) n += uint64_t{r.end} - r.start + 1;
  return n;
}

uint32_t PoolCore::join_all_reference(std::vector<uint32_t> ids) {
  std::erase(ids, kEmptyWeight);
  sort_unique(ids);
  if (ids.empty()) return kEmptyWeight;
  if (std::binary_search(ids.begin(), ids.end(), kFullWeight)) return kFullWeight;
  if (ids.size() == 1) return ids[0];
  if (ids.size() > 8) {
    uint64_t total = 0;
    for (uint32_t id : ids) total += positions(id);
    if (total <= 16384) {
      std::vector<std::pair<uint32_t, uint32_t>> points;
      points.reserve(total);
      for (uint32_t id : ids) {
        for (const Run& r : weights_.at(id)) {
          for (uint64_t t = r.start; t <= r.end; ++t) points.emplace_back(static_cast<uint32_t>(t), r.tokens);
        }
      }
      std::sort(points.begin(), points.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      RunList out;
      for (size_t p = 0; p < points.size();) {
        const uint32_t t = points[p].first;
        TokenBits u;
        for (; p < points.size() && points[p].first == t; ++p) u = bits_or(u, bits(points[p].second));
        const uint32_t id = intern_bits(u);
        if (id != 0) emit(out, t, t, id);
      }
      return intern(std::move(out));
    }
  }
  while (ids.size() > 1) {
    std::vector<uint32_t> next;
    next.reserve((ids.size() + 1) / 2);
    for (size_t p = 0; p + 1 < ids.size(); p += 2) next.push_back(join(ids[p], ids[p + 1]));
    if (ids.size() % 2 == 1) next.push_back(ids.back());
    ids = std::move(next);
  }
  return ids[0];
}

uint32_t PoolCore::join_terms(std::span<const uint32_t> terms) {
  if (!bulk_algebra_) return join_all_reference(std::vector<uint32_t>(terms.begin(), terms.end()));
  absl::InlinedVector<uint32_t, 8> ids;
  for (uint32_t id : terms) {
    if (id == kFullWeight) return kFullWeight;
    if (id != kEmptyWeight) ids.push_back(id);
  }
  if (ids.empty()) return kEmptyWeight;
  if (ids.size() == 1) return ids[0];
  sort_unique(ids);
  if (ids.size() == 1) return ids[0];
  if (ids.size() == 2) return join(ids[0], ids[1]);
  uint64_t total = 0;
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  for (uint32_t id : ids) {
    for (const Run& r : weights_.at(id)) {
      total += uint64_t{r.end} - r.start + 1;
      lo = std::min(lo, r.start);
      hi = std::max(hi, r.end);
    }
  }
  if (hi >= lo && hi - lo <= 8191 && total <= 1000000 && ids.size() >= 8) {
    std::vector<TokenBits> rows = std::move(row_scratch_);
    rows.assign(size_t{hi} - lo + 1, TokenBits{});
    for (uint32_t id : ids) {
      for (const Run& r : weights_.at(id)) {
        const TokenBits& b = bits(r.tokens);
        for (uint32_t t = r.start; t <= r.end; ++t) rows[t - lo] = bits_or(rows[t - lo], b);
      }
    }
    RunList out;
    for (uint64_t t = lo; t <= hi; ++t) {
      const uint32_t id = intern_bits(rows[t - lo]);
      if (id != 0) emit(out, static_cast<uint32_t>(t), static_cast<uint32_t>(t), id);
    }
    row_scratch_ = std::move(rows);
    return intern(std::move(out));
  }
  return join_all_reference(std::vector<uint32_t>(ids.begin(), ids.end()));
}

weight::SharedTokenSet PoolCore::token_export(uint32_t id) {
  if (auto it = token_set_exports_.find(id); it != token_set_exports_.end()) return it->second;
  const TokenBits b = bits(id);
  weight::RangeSetBuilder builder;
  for (uint32_t t = 0; t < 512;) {
    if (!b.contains(t)) {
      ++t;
      continue;
    }
    uint32_t e = t;
    while (e + 1 < 512 && b.contains(e + 1)) ++e;
    builder.add(t, e);
    t = e + 1;
  }
  weight::SharedTokenSet set = weight::shared_rangeset(std::move(builder).finish());
  token_set_exports_.emplace(id, set);
  return set;
}

uint64_t PoolCore::structural_hash(uint32_t id) {
  if (id == kFullWeight) return step(0, 1);
  if (auto it = structural_hashes_.find(id); it != structural_hashes_.end()) return it->second;
  uint64_t h = 0;
  const RunList runs = weights_.at(id);
  for (const Run& r : runs) {
    h = step(h, r.start);
    h = step(h, r.end);
    h = step(h, 0);
    const weight::SharedTokenSet set = token_export(r.tokens);
    h = step(h, set->len());
    h = step(h, set->range_count());
    for (const weight::TokenRange& range : set->ranges()) {
      h = step(h, range.first);
      h = step(h, range.last);
    }
  }
  structural_hashes_.emplace(id, h);
  return h;
}

std::optional<uint32_t> PoolCore::import_weight(const weight::Weight& w) {
  if (w.is_empty()) return kEmptyWeight;
  if (w.is_full()) return kFullWeight;
  if (auto it = weight_imports_.find(w.identity()); it != weight_imports_.end()) {
    return it->second.second;
  }
  RunList out;
  for (const weight::Run& run : w.runs()) {
    uint32_t set_id;
    const uintptr_t ident = run.tokens.identity();
    if (auto it = token_set_imports_.find(ident); it != token_set_imports_.end()) {
      set_id = it->second.second;
    } else {
      TokenBits b;
      for (const weight::TokenRange& range : run.tokens->ranges()) {
        if (range.last > 511) return std::nullopt;
        for (uint32_t t = range.first; t <= range.last; ++t) b.set(t);
      }
      set_id = intern_bits(b);
      token_set_imports_.emplace(ident, std::make_pair(run.tokens, set_id));
    }
    if (set_id != 0 && run.first <= run.last) emit(out, run.first, run.last, set_id);
  }
  const uint32_t id = intern(std::move(out));
  weight_imports_.emplace(w.identity(), std::make_pair(w, id));
  weight_exports_.try_emplace(id, w);
  return id;
}

weight::Weight PoolCore::export_weight(uint32_t id) {
  if (auto it = weight_exports_.find(id); it != weight_exports_.end()) return it->second;
  std::vector<weight::Run> runs;
  const RunList list = weights_.at(id);
  runs.reserve(list.size());
  for (const Run& r : list) runs.push_back(weight::Run{r.start, r.end, token_export(r.tokens)});
  weight::Weight w = weight::Weight::from_tsid_runs_shared(std::move(runs));
  weight_exports_.emplace(id, w);
  return w;
}

RowMap RowMap::from_entries(bool dense, size_t len, std::span<const Entry> entries) {
  RowMap m;
  m.dense_ = dense;
  if (dense) {
    m.slots_.assign(len, UINT32_MAX);
  } else {
    m.sparse_.reserve(entries.size());
  }
  m.extend(entries);
  return m;
}

void RowMap::extend(std::span<const Entry> entries) {
  for (const auto& [k, v] : entries) {
    if (dense_) {
      ZORVANE_ASSERT(k < slots_.size(), "row map key {} out of range {}", k, slots_.size());
      slots_[k] = v;
    } else {
      sparse_[k] = v;
    }
  }
}

std::optional<uint32_t> RowMap::get(uint64_t key) const {
  if (dense_) {
    if (key < slots_.size() && slots_[key] != UINT32_MAX) return slots_[key];
    return std::nullopt;
  }
  if (auto it = sparse_.find(key); it != sparse_.end()) return it->second;
  return std::nullopt;
}

std::vector<RowMap::Entry> RowMap::sorted_entries() const {
  std::vector<Entry> out;
  if (dense_) {
    for (size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k] != UINT32_MAX) out.emplace_back(k, slots_[k]);
    }
  } else {
    out.assign(sparse_.begin(), sparse_.end());
    std::sort(out.begin(), out.end());
  }
  return out;
}

uint32_t Regions::intern(MemberList members, PoolCore& pool) {
  if (auto it = region_ids_.find(members); it != region_ids_.end()) return it->second;
  TokenBits u;
  for (const auto& [label, set] : members) u = bits_or(u, pool.bits(set));
  const uint32_t tokens = pool.intern_bits(u);
  if (regions_.size() >= kMaxRegions) {
    pool.mark_overflowed();
    return 0;
  }
  const auto id = static_cast<uint32_t>(regions_.size());
  region_ids_.emplace(members, id);
  regions_.push_back(Record{tokens, std::move(members)});
  return id;
}

}  // namespace zorvane::terminal_dwa::l2p::native_detail
