// Building weights: CompactRangeBuilder, the constructors and the read
// accessors.
#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weight/weight_internal.hpp"

namespace zorvane::weight {

// ---- CompactRangeBuilder ----

namespace {

// Whether a run starting at `first` with `tokens` continues `prev`: it starts
// right after it (the sentinel TSID never continues) with the same set.
bool continues(const Run& prev, uint32_t first, const SharedTokenSet& tokens) {
  return prev.last != kReservedId && first == prev.last + 1 &&
         same_shared_token_set(tokens, prev.tokens);
}

}  // namespace

void CompactRangeBuilder::push(uint32_t first, uint32_t last, SharedTokenSet tokens) {
  ZORVANE_DCHECK(first <= last && tokens && !tokens->is_empty());
  if (pending_ && continues(pending_run_, first, tokens)) {
    pending_run_.last = last;
    return;
  }
  flush_pending();
  pending_run_ = Run{first, last, std::move(tokens)};
  pending_ = true;
}

void CompactRangeBuilder::flush_pending() {
  if (!pending_) return;
  if (!map_.runs.empty() && map_.runs.back().first >= pending_run_.first) sorted_ = false;
  map_.runs.push_back(std::move(pending_run_));
  pending_ = false;
}

Weight CompactRangeBuilder::finish() && {
  flush_pending();
  if (!sorted_) {
    // Runs arrived out of TSID order (coordinate lifts do this). Merging only
    // adjacent pushes would hand finalize_weight_map an unsorted map, which
    // it does not repair: run lookups binary-search by TSID and would miss,
    // and equal relations would intern to different values. So sort, then
    // merge runs that continue one another.
    std::stable_sort(map_.runs.begin(), map_.runs.end(),
                     [](const Run& a, const Run& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < map_.runs.size(); ++i) {
      Run& cur = map_.runs[i];
      if (out > 0 && continues(map_.runs[out - 1], cur.first, cur.tokens)) {
        map_.runs[out - 1].last = cur.last;
        continue;
      }
      if (out != i) map_.runs[out] = std::move(cur);
      ++out;
    }
    map_.runs.resize(out);
  }
  map_.recount();
  return finalize_weight_map(std::move(map_));
}

// ---- constructors ----

Weight Weight::from_per_tsid_shared(std::span<const PointEntry> items) {
  CompactRangeBuilder b;
  for (const PointEntry& e : items)
    if (!e.tokens->is_empty()) b.push(e.tsid, e.tsid, e.tokens);
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_shared(std::vector<PointEntry>&& items) {
  CompactRangeBuilder b;
  for (PointEntry& e : items)
    if (!e.tokens->is_empty()) b.push(e.tsid, e.tsid, std::move(e.tokens));
  items.clear();
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_shared(std::span<const std::optional<SharedTokenSet>> items) {
  CompactRangeBuilder b;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] && !(*items[i])->is_empty())
      b.push(static_cast<uint32_t>(i), static_cast<uint32_t>(i), *items[i]);
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_shared(std::span<const uint32_t> mapped,
                                    const SharedTokenSet& tokens) {
  if (tokens->is_empty()) return Weight::empty();
  CompactRangeBuilder b;
  for (size_t i = 0; i < mapped.size(); ++i)
    if (mapped[i] != kReservedId) b.push(static_cast<uint32_t>(i), static_cast<uint32_t>(i), tokens);
  return std::move(b).finish();
}

namespace {

void push_token_set(CompactRangeBuilder& b, uint32_t tsid, TokenSet set) {
  if (set.is_empty()) return;
  b.push(tsid, tsid, shared_rangeset(std::move(set)));
}

}  // namespace

Weight Weight::from_per_tsid_token_sets(std::span<const std::pair<uint32_t, TokenSet>> items) {
  CompactRangeBuilder b;
  for (const auto& [tsid, set] : items) push_token_set(b, tsid, set);
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_token_sets(uint32_t tsid, TokenSet tokens) {
  CompactRangeBuilder b;
  push_token_set(b, tsid, std::move(tokens));
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_token_sets(const std::map<uint32_t, std::vector<uint32_t>>& items) {
  CompactRangeBuilder b;
  for (const auto& [tsid, ids] : items) push_token_set(b, tsid, RangeSet::from_values(ids));
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_token_sets(
    std::span<const std::pair<uint32_t, std::vector<uint32_t>>> items) {
  CompactRangeBuilder b;
  for (const auto& [tsid, ids] : items) push_token_set(b, tsid, RangeSet::from_values(ids));
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_token_sets(std::span<const std::set<uint32_t>> items) {
  CompactRangeBuilder b;
  for (size_t i = 0; i < items.size(); ++i) {
    RangeSetBuilder rb;
    for (uint32_t t : items[i]) rb.add(t, t);
    push_token_set(b, static_cast<uint32_t>(i), std::move(rb).finish());
  }
  return std::move(b).finish();
}

Weight Weight::from_per_tsid_token_sets(std::span<const uint64_t> words, uint32_t token_limit) {
  CompactRangeBuilder b;
  for (size_t i = 0; i < words.size(); ++i) {
    uint64_t w = words[i];
    if (w == 0) continue;
    RangeSetBuilder rb;
    for (uint32_t bit = 0; bit < 64 && bit < token_limit; ++bit)
      if ((w >> bit) & 1) rb.add(bit, bit);
    push_token_set(b, static_cast<uint32_t>(i), std::move(rb).finish());
  }
  return std::move(b).finish();
}

Weight Weight::from_tsid_runs_shared(std::span<const Run> runs) {
  CompactRangeBuilder b;
  for (const Run& r : runs)
    if (!r.tokens->is_empty()) b.push(r.first, r.last, r.tokens);
  return std::move(b).finish();
}

Weight Weight::from_tsid_runs_shared(std::vector<Run>&& runs) {
  CompactRangeBuilder b;
  for (Run& r : runs)
    if (!r.tokens->is_empty()) b.push(r.first, r.last, std::move(r.tokens));
  runs.clear();
  return std::move(b).finish();
}

Weight Weight::from_uniform(uint32_t first, uint32_t last, TokenSet tokens) {
  // A reversed range is read as empty: it names no TSID.
  if (tokens.is_empty() || first > last) return Weight::empty();
  RunMap map;
  map.runs.push_back(Run{first, last, shared_rangeset(std::move(tokens))});
  map.recount();
  return finalize_weight_map(std::move(map));
}

Weight Weight::from_token_set_for_tsid(uint32_t tsid, TokenSet tokens) {
  if (tokens.is_empty()) return Weight::empty();
  return from_uniform(tsid, tsid, std::move(tokens));
}

// ---- accessors ----

namespace {

// The run holding `tsid`, or nullptr.
const Run* find_run(std::span<const Run> runs, uint32_t tsid) {
  auto it = std::upper_bound(runs.begin(), runs.end(), tsid,
                             [](uint32_t t, const Run& r) { return t < r.first; });
  if (it == runs.begin()) return nullptr;
  const Run& r = *std::prev(it);
  return tsid <= r.last ? &r : nullptr;
}

[[noreturn]] void fail_full_without_sentinel() {
  invariant::fail_internal_invariant("full weight must retain its sentinel token set");
}

}  // namespace

std::optional<RangeSet> Weight::tsid_coverage() const {
  if (is_full()) return std::nullopt;
  RangeSetBuilder b;
  for (const Run& r : runs()) b.add(r.first, r.last);
  return std::move(b).finish();
}

std::optional<uint64_t> Weight::tsid_coverage_len() const {
  if (is_full()) return std::nullopt;
  uint64_t n = 0;
  for (const Run& r : runs()) n += uint64_t{r.last} - r.first + 1;
  return n;
}

std::optional<std::vector<Run>> Weight::compact_entries() const {
  if (is_full()) return std::nullopt;
  return std::vector<Run>(runs().begin(), runs().end());
}

TokenSet Weight::tokens_for_tsid(uint32_t tsid) const {
  if (is_full()) return RangeSet::single(kReservedId);
  const Run* r = find_run(runs(), tsid);
  return r ? *r->tokens : TokenSet();
}

SharedTokenSet Weight::shared_tokens_for_tsid(uint32_t tsid) const {
  if (is_full()) {
    if (runs().empty()) fail_full_without_sentinel();
    return runs()[0].tokens;
  }
  const Run* r = find_run(runs(), tsid);
  return r ? r->tokens : empty_rangeset();
}

const SharedTokenSet* Weight::token_set_for_tsid_ref(uint32_t tsid) const {
  const Run* r = find_run(runs(), tsid);
  return r ? &r->tokens : nullptr;
}

std::optional<PointEntry> Weight::single_tsid_shared_entry() const {
  if (run_count() != 1) return std::nullopt;
  const Run& r = runs()[0];
  if (r.first != r.last || r.first == kReservedId) return std::nullopt;
  return PointEntry{r.first, r.tokens};
}

std::optional<Run> Weight::single_compact_entry_parts() const {
  if (run_count() != 1) return std::nullopt;
  return runs()[0];
}

}  // namespace zorvane::weight
