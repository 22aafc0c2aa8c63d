// Token sets to dense u64 words over internal token ids.
#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/static_tables/dense_words.hpp"

namespace zorvane::runtime {

void set_dense_word_range(std::span<uint64_t> words, uint32_t s, uint32_t e) {
  const size_t n = words.size();
  if (n == 0 || s > e) return;
  const uint64_t limit = uint64_t{64} * n - 1;
  if (s > limit) return;
  const uint64_t end = std::min<uint64_t>(e, limit);
  const size_t first = s / 64, last = static_cast<size_t>(end / 64);
  const unsigned lo = s % 64, hi = static_cast<unsigned>(end % 64);
  const uint64_t from_lo = ~uint64_t{0} << lo;
  const uint64_t to_hi = hi == 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
  if (first == last) {
    words[first] |= from_lo & to_hi;
    return;
  }
  words[first] |= from_lo;
  std::fill(words.begin() + first + 1, words.begin() + last, ~uint64_t{0});
  words[last] |= to_hi;
}

void Constraint::fill_dense_words_from_runtime_token_set(std::span<uint64_t> words, const RuntimeTokenSetRef& set) {
  set.for_each_range([&](uint32_t s, uint32_t e) { set_dense_word_range(words, s, e); });
}

std::shared_ptr<const std::vector<uint64_t>> Constraint::dense_words_from_runtime_token_set(
    const RuntimeTokenSetRef& set) const {
  std::vector<uint64_t> words(static_road().internal_token_dense_words, 0);
  fill_dense_words_from_runtime_token_set(words, set);
  return std::make_shared<const std::vector<uint64_t>>(std::move(words));
}

std::shared_ptr<const std::vector<uint64_t>> Constraint::dense_words_from_internal_set_with_words(
    const weight::RangeSet& set, size_t n) {
  std::vector<uint64_t> words(n, 0);
  for (const weight::TokenRange& r : set.ranges()) set_dense_word_range(words, r.first, r.last);
  return std::make_shared<const std::vector<uint64_t>>(std::move(words));
}

IndexedDagDenseMask Constraint::indexed_dag_dense_mask_for_tokens(const weight::TokenSet& set) const {
  const ConstraintStaticRoadFields& sr = static_road();
  std::shared_ptr<const std::vector<uint64_t>> words;
  if (!sr.weight_token_dense_masks.empty()) {
    auto it = sr.weight_token_dense_masks.find(static_cast<TokenSetKey>(&set));
    if (it != sr.weight_token_dense_masks.end()) words = it->second;
  }
  if (!words) words = dense_words_from_internal_set_with_words(set, sr.internal_token_dense_words);
  const std::vector<uint64_t>& w = *words;
  auto nz = [](uint64_t x) { return x != 0; };
  auto first = std::find_if(w.begin(), w.end(), nz);
  if (first == w.end()) return INDEXED_DAG_EMPTY_MASK;
  auto last = std::find_if(w.rbegin(), w.rend(), nz);
  ZORVANE_ASSERT(last != w.rend(), "nonzero start implies nonzero end");
  IndexedDagDenseMask::Dense d;
  d.start = static_cast<size_t>(first - w.begin());
  d.end = static_cast<size_t>(w.rend() - last);
  d.words = std::move(words);
  return IndexedDagDenseMask{std::move(d)};
}

IndexedDagDenseTransitionMasks Constraint::indexed_dag_dense_masks_for_weight(
    const weight::Weight& w, std::unordered_map<const void*, IndexedDagDenseMask>& memo) const {
  if (w.is_full()) return IndexedDagDenseTransitionMasks::full();
  std::vector<IndexedDagMaskEntry> entries;
  for (const weight::Run& run : w.runs()) {
    const weight::TokenSet& set = *run.tokens;
    auto it = memo.find(&set);
    if (it == memo.end()) it = memo.emplace(&set, indexed_dag_dense_mask_for_tokens(set)).first;
    for (uint64_t t = run.first; t <= run.last; ++t) entries.emplace_back(static_cast<uint32_t>(t), it->second);
  }
  return IndexedDagDenseTransitionMasks::from_entries(std::move(entries));
}

}  // namespace zorvane::runtime
