// The work estimates that choose between expansion routes, the delta replay
// that updates a buffer from one internal set to another, and the bounds on
// expanding token range sets directly from per-token entries. All work is
// counted in units (one per sparse entry applied, one per buffer word a row
// writes) with saturating arithmetic.
#include <bit>

#include "zorvane/runtime/static_tables/expansion_stats.hpp"
#include "zorvane/runtime/static_tables/expansion_tables.hpp"
#include "zorvane/runtime/static_tables/runtime_views.hpp"

namespace zorvane::runtime {

namespace {

using expansion::byte_of;
using expansion::nibble_of;
using expansion::sat_add;
using expansion::Tables;

size_t body_word_count(const Constraint& c) {
  const std::optional<uint32_t> m = c.body_max_original_token_id();
  return m ? size_t{*m} / 32 + 1 : 0;
}

// Byte- and nibble-group cost of `bits` of word w, then `token_cost` for each
// remaining token.
template <class TokenCost>
uint64_t small_group_cost(const Tables& t, size_t w, uint64_t bits, uint64_t valid, TokenCost&& token_cost) {
  const auto& sr = t.sr;
  uint64_t cost = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if (byte_of(valid, i) != 0xFF || byte_of(bits, i) != 0xFF) continue;
    const size_t g = 8 * w + i;
    if (g >= sr.byte_group_sparse_masks.size()) continue;
    cost = sat_add(cost, g < sr.byte_group_dense_masks.size() && sr.byte_group_dense_masks[g]
                             ? sr.byte_group_dense_masks[g]->size()
                             : sr.byte_group_sparse_masks[g].size());
    bits &= ~(uint64_t{0xFF} << (8 * i));
  }
  for (unsigned i = 0; i < 16; ++i) {
    if (nibble_of(valid, i) != 0xF || nibble_of(bits, i) != 0xF) continue;
    const size_t g = 16 * w + i;
    if (g >= sr.quad_group_sparse_masks.size()) continue;
    cost = sat_add(cost, g < sr.quad_group_dense_masks.size() && sr.quad_group_dense_masks[g]
                             ? sr.quad_group_dense_masks[g]->size()
                             : sr.quad_group_sparse_masks[g].size());
    bits &= ~(uint64_t{0xF} << (4 * i));
  }
  for (; bits != 0; bits &= bits - 1) cost = sat_add(cost, token_cost(64 * w + std::countr_zero(bits)));
  return cost;
}

// wc(w, b): a whole valid word at its word group's entry count, else groups
// and tokens with heavy tokens at the body's word count.
uint64_t word_cost(const Tables& t, size_t w, uint64_t b, size_t body_words) {
  const uint64_t valid = expansion::valid_mask(t.n, w);
  b &= valid;
  if (b == valid && w < t.sr.word_group_sparse_masks.size()) return t.sr.word_group_sparse_masks[w].size();
  return small_group_cost(t, w, b, valid, [&](size_t tok) { return t.token_cost(tok, body_words); });
}

uint64_t word_at(std::span<const uint64_t> v, size_t w) { return w < v.size() ? v[w] : 0; }

template <bool kClear>
void delta_pass(const Tables& t, std::span<const uint64_t> from, std::span<const uint64_t> to, std::span<uint32_t> buf,
                uint64_t& word_hits, uint64_t& word_entries, uint64_t& group_hits, uint64_t& group_entries,
                uint64_t& token_iterations, uint64_t& token_entries) {
  const auto& sr = t.sr;
  const size_t words = std::max(from.size(), to.size());
  for (size_t w = 0; w < words && 64 * w < t.n; ++w) {
    const uint64_t valid = expansion::valid_mask(t.n, w);
    // Tokens in `to` and not in `from`: added when OR-ing, removed when
    // clearing (then `from` is the current set and `to` the previous one).
    uint64_t bits = valid & word_at(to, w) & ~(word_at(from, w) & valid);
    if (bits == 0) continue;
    if (bits == valid && w < sr.word_group_sparse_masks.size()) {
      t.apply_sparse<kClear>(sr.word_group_sparse_masks[w], buf);
      word_hits += 1;
      word_entries += sr.word_group_sparse_masks[w].size();
      continue;
    }
    for (unsigned i = 0; i < 8; ++i) {
      if (byte_of(valid, i) != 0xFF || byte_of(bits, i) != 0xFF) continue;
      const size_t g = 8 * w + i;
      if (g >= sr.byte_group_sparse_masks.size()) continue;
      if (g < sr.byte_group_dense_masks.size() && sr.byte_group_dense_masks[g]) {
        Tables::apply_row<kClear>(*sr.byte_group_dense_masks[g], buf);
        group_entries += sr.byte_group_dense_masks[g]->size();
      } else {
        t.apply_sparse<kClear>(sr.byte_group_sparse_masks[g], buf);
        group_entries += sr.byte_group_sparse_masks[g].size();
      }
      group_hits += 1;
      bits &= ~(uint64_t{0xFF} << (8 * i));
    }
    for (unsigned i = 0; i < 16; ++i) {
      if (nibble_of(valid, i) != 0xF || nibble_of(bits, i) != 0xF) continue;
      const size_t g = 16 * w + i;
      if (g >= sr.quad_group_sparse_masks.size()) continue;
      if (g < sr.quad_group_dense_masks.size() && sr.quad_group_dense_masks[g]) {
        Tables::apply_row<kClear>(*sr.quad_group_dense_masks[g], buf);
        group_entries += sr.quad_group_dense_masks[g]->size();
      } else {
        t.apply_sparse<kClear>(sr.quad_group_sparse_masks[g], buf);
        group_entries += sr.quad_group_sparse_masks[g].size();
      }
      group_hits += 1;
      bits &= ~(uint64_t{0xF} << (4 * i));
    }
    for (; bits != 0; bits &= bits - 1) {
      const size_t tok = 64 * w + static_cast<size_t>(std::countr_zero(bits));
      t.apply_token<kClear>(tok, buf);
      token_iterations += 1;
      token_entries += t.token_step_units(tok);
    }
  }
}

template <class Set>
std::pair<bool, uint64_t> expanded_work_at_most(const Set& visit_ranges, std::span<const uint64_t> prefix,
                                                uint64_t limit) {
  const size_t m = prefix.empty() ? 0 : prefix.size() - 1;
  uint64_t work = 0;
  bool within = true;
  visit_ranges([&](uint32_t s, uint32_t e) {
    if (!within) return;
    const size_t c = std::min<size_t>(size_t{e} + 1, m);
    if (c <= s) return;
    const uint64_t entries = prefix[c] >= prefix[s] ? prefix[c] - prefix[s] : 0;
    const uint64_t next = sat_add(sat_add(work, c - s), entries);
    if (next > limit) {
      within = false;
      return;
    }
    work = next;
  });
  return {within, work};
}

template <class Set>
bool word_spans_at_least(const Set& visit_ranges, size_t a, size_t b) {
  if (b == 0) return true;
  if (a == 0) return false;
  const uint64_t limit = expansion::sat_sub(expansion::sat_mul(64, a), 1);
  uint64_t spans = 0;
  bool reached = false;
  visit_ranges([&](uint32_t s, uint32_t e) {
    if (reached || s > limit) return;
    spans = sat_add(spans, std::min<uint64_t>(e, limit) / 64 - s / 64 + 1);
    if (spans >= b) reached = true;
  });
  return reached;
}

}  // namespace

size_t Constraint::estimate_internal_dense_to_buf_cost(std::span<const uint64_t> dense) const {
  const ConstraintStaticRoadFields& sr = static_road();
  if (sr.final_mask_mapping.is_populated()) return sr.final_mask_mapping.estimate_dense_to_buf_cost(dense);
  const size_t n = expansion::token_count_from_offsets(sr);
  if (n == 0 || dense.empty()) return 0;
  uint64_t p = 0;
  for (uint64_t x : dense) p += static_cast<uint64_t>(std::popcount(x));
  const size_t body_words = body_word_count(*this);
  const bool has_all = !sr.all_tokens_buf_mask.empty();
  if (p >= n && has_all) return body_words;
  if (p == 0) return 0;
  const Tables t(sr, n, body_words);
  uint64_t cost = 0;
  const bool complement =
      expansion::sat_mul(5, p) >= expansion::sat_mul(4, n) && n - std::min<uint64_t>(p, n) <= 128 && has_all;
  for (size_t w = 0; 64 * w < n && w < dense.size(); ++w) {
    const uint64_t valid = expansion::valid_mask(n, w);
    cost = sat_add(cost, word_cost(t, w, complement ? valid & ~dense[w] : dense[w] & valid, body_words));
  }
  return complement ? sat_add(body_words, cost) : cost;
}

uint64_t Constraint::internal_dense_word_cost(size_t w, uint64_t bits) const {
  const ConstraintStaticRoadFields& sr = static_road();
  const size_t n = expansion::token_count_from_offsets(sr);
  if (64 * w >= n) return 0;
  const size_t body_words = body_word_count(*this);
  return word_cost(Tables(sr, n, body_words), w, bits, body_words);
}

InternalDenseDeltaEstimate Constraint::estimate_internal_dense_delta(std::span<const uint64_t> seed,
                                                                     std::span<const uint64_t> cur) const {
  InternalDenseDeltaEstimate d;
  const ConstraintStaticRoadFields& sr = static_road();
  const size_t n = expansion::token_count_from_offsets(sr);
  const size_t body_words = body_word_count(*this);
  d.scratch = estimate_internal_dense_to_buf_cost(cur);
  d.copy = body_words;
  const Tables t(sr, n, body_words);
  const size_t words = std::max(seed.size(), cur.size());
  for (size_t w = 0; w < words && 64 * w < n; ++w) {
    const uint64_t s = word_at(seed, w), c = word_at(cur, w);
    d.added = sat_add(d.added, word_cost(t, w, c & ~s, body_words));
    d.removed = sat_add(d.removed, word_cost(t, w, s & ~c, body_words));
  }
  d.delta = sat_add(sat_add(d.copy, d.added), d.removed);
  d.savings = d.delta >= d.scratch ? 0 : d.scratch - d.delta;
  d.use_delta = InternalDenseDeltaEstimate::delta_replay_pays(d.scratch, d.delta);
  return d;
}

uint64_t Constraint::internal_dense_buf_replay_cost(std::span<const uint64_t> dense, size_t n, size_t L,
                                                    bool complement) const {
  const ConstraintStaticRoadFields& sr = static_road();
  const Tables t(sr, n, L);
  const DenseBufMaskRows& prefix = sr.word_group_prefix_buf_masks;
  const uint64_t run_word = complement ? 0 : ~uint64_t{0};
  uint64_t cost = 0;
  size_t w = 0;
  while (64 * w < n && w < dense.size()) {
    const uint64_t valid = expansion::valid_mask(n, w);
    const uint64_t b = (complement ? ~dense[w] : dense[w]) & valid;
    if (b == 0) {
      ++w;
      continue;
    }
    if (b != valid) {
      cost = sat_add(cost, small_group_cost(t, w, b, valid, [&](size_t tok) { return t.token_cost(tok, L); }));
      ++w;
      continue;
    }
    size_t end = w + 1;
    while (end < dense.size() && 64 * end < n && expansion::full_width(n, end) && dense[end] == run_word) ++end;
    if (end < prefix.row_count() && t.run_entries(w, end) > L / 4) {
      cost = sat_add(cost, L);
      w = end;
      continue;
    }
    size_t p = w;
    while (p < end) {
      const size_t r = end - p;
      bool applied = false;
      if (r >= 2) {
        for (const expansion::RunLevel& level : t.levels()) {
          if (level.span > r || p >= level.rows->row_count()) continue;
          const std::span<const uint32_t> row = t.row_at(*level.rows, p);
          if (t.run_entries(p, p + level.span) <= row.size() / 4) continue;
          cost = sat_add(cost, row.size());
          p += level.span;
          applied = true;
          break;
        }
      }
      if (applied) continue;
      if (p < sr.word_group_sparse_masks.size()) {
        const size_t e = sr.word_group_sparse_masks[p].size();
        cost = sat_add(cost, e > L / 4 && p + 1 < prefix.row_count() ? L : e);
      } else {
        const uint64_t v = expansion::valid_mask(n, p);
        cost = sat_add(cost, small_group_cost(t, p, v, v, [&](size_t tok) { return t.token_cost(tok, L); }));
      }
      p += 1;
    }
    w = end;
  }
  return cost;
}

InternalDenseDeltaStats Constraint::apply_internal_dense_delta_to_buf(std::span<const uint64_t> prev,
                                                                      std::span<const uint64_t> cur,
                                                                      std::span<uint32_t> buf) const {
  InternalDenseDeltaStats st;
  const ConstraintStaticRoadFields& sr = static_road();
  const size_t n = expansion::token_count_from_offsets(sr);
  if (n == 0 || (prev.empty() && cur.empty())) return st;
  const Tables t(sr, n, buf.size());
  delta_pass<false>(t, prev, cur, buf, st.added_word_group_hits, st.added_word_group_entries, st.added_byte_group_hits,
                    st.added_byte_group_entries, st.added_token_iterations, st.added_token_entries);
  delta_pass<true>(t, cur, prev, buf, st.removed_word_group_hits, st.removed_word_group_entries,
                   st.removed_byte_group_hits, st.removed_byte_group_entries, st.removed_token_iterations,
                   st.removed_token_entries);
  return st;
}

std::vector<uint64_t> Constraint::direct_sparse_work_prefix_current(size_t L) const {
  const ConstraintStaticRoadFields& sr = static_road();
  const auto& off = sr.internal_token_buf_offsets;
  const size_t flat_len = !sr.internal_token_buf_flat.empty() ? sr.internal_token_buf_flat.size()
                          : sr.backed_internal_token_buf_flat ? sr.backed_internal_token_buf_flat->size()
                                                              : 0;
  const size_t m = off.size() >= 2 && off.back() == flat_len ? off.size() - 1 : sr.internal_token_buf_masks.size();
  std::vector<uint64_t> prefix(m + 1, 0);
  for (size_t i = 0; i < m; ++i) {
    size_t c;
    if (i + 1 < off.size() && off[i] <= off[i + 1] && off[i + 1] <= flat_len) {
      c = off[i + 1] - off[i];
    } else {
      c = i < sr.internal_token_buf_masks.size() ? sr.internal_token_buf_masks[i].size() : 0;
    }
    prefix[i + 1] = sat_add(prefix[i], c > L / 4 ? L : c);
  }
  return prefix;
}

std::pair<bool, uint64_t> Constraint::direct_sparse_expanded_work_at_most(const weight::RangeSet& set,
                                                                          std::span<const uint64_t> prefix,
                                                                          uint64_t limit) {
  auto visit = [&](auto&& f) {
    for (const weight::TokenRange& r : set.ranges()) f(r.first, r.last);
  };
  return expanded_work_at_most(visit, prefix, limit);
}

std::pair<bool, uint64_t> Constraint::direct_sparse_expanded_work_at_most(const RuntimeTokenSetRef& set,
                                                                          std::span<const uint64_t> prefix,
                                                                          uint64_t limit) {
  auto visit = [&](auto&& f) { set.for_each_range(f); };
  return expanded_work_at_most(visit, prefix, limit);
}

bool Constraint::token_set_dense_word_spans_at_least(const weight::RangeSet& set, size_t a, size_t b) {
  auto visit = [&](auto&& f) {
    for (const weight::TokenRange& r : set.ranges()) f(r.first, r.last);
  };
  return word_spans_at_least(visit, a, b);
}

bool Constraint::token_set_dense_word_spans_at_least(const RuntimeTokenSetRef& set, size_t a, size_t b) {
  auto visit = [&](auto&& f) { set.for_each_range(f); };
  return word_spans_at_least(visit, a, b);
}

}  // namespace zorvane::runtime
