#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/state_order.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <absl/container/inlined_vector.h>
#include <tbb/task_arena.h>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

// Switches of this file.
bool disable_diversity_state_order() { return util::switches::disable_diversity_state_order(); }
bool ungrouped_batch_switch() { return util::switches::vocab_ungrouped_batch(); }
std::optional<uint64_t> batch_size_switch() { return util::switches::vocab_equiv_batch_size(); }
std::optional<uint64_t> parallel_state_batch_size_switch() {
  return util::switches::vocab_equiv_parallel_state_batch_size();
}
std::optional<uint64_t> sequential_trie_work_max_switch() { return util::switches::vocab_sequential_trie_work_max(); }

size_t four_times_saturating(size_t g) { return g > SIZE_MAX / 4 ? SIZE_MAX : 4 * g; }

std::vector<size_t> sort_by_diversity(std::vector<std::pair<size_t, size_t>> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<size_t> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

}  // namespace

std::vector<size_t> states_by_transition_diversity(const Dfa& dfa, std::span<const size_t> states) {
  const size_t classes = size_t{*std::max_element(dfa.byte_class.begin(), dfa.byte_class.end())} + 1;
  std::vector<std::pair<size_t, size_t>> pairs;
  pairs.reserve(states.size());
  std::set<uint32_t> seen;
  for (size_t s : states) {
    seen.clear();
    for (size_t c = 0; c < classes; ++c) seen.insert(dfa.step_class(s, c));
    pairs.emplace_back(s, seen.size());
  }
  return sort_by_diversity(std::move(pairs));
}

std::vector<size_t> raw_states_by_transition_diversity(std::span<const uint32_t> transitions,
                                                       const lexer::U8Set& bytes, std::span<const size_t> states) {
  std::vector<std::pair<size_t, size_t>> pairs;
  pairs.reserve(states.size());
  absl::InlinedVector<uint32_t, 64> seen;
  for (size_t s : states) {
    seen.clear();
    for (uint8_t b : bytes) {
      const uint32_t t = transitions[s * 256 + b];
      if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
    }
    pairs.emplace_back(s, seen.size());
  }
  return sort_by_diversity(std::move(pairs));
}

bool diversity_state_order_enabled() { return !disable_diversity_state_order(); }

bool vocab_ungrouped_batch() { return ungrouped_batch_switch(); }

size_t vocab_state_group_size(size_t batch_len, size_t num_groups) {
  if (vocab_ungrouped_batch() || num_groups == 0 || batch_len < 2) return batch_len;
  return std::min(batch_len, std::max<size_t>(1, 262144 / four_times_saturating(num_groups)));
}

size_t default_vocab_batch_size(size_t num_states, size_t num_groups, size_t num_tokens) {
  if (num_states == 0) return 0;
  if (num_groups == 0) return std::min<size_t>(num_states, 4000);
  const size_t e = std::max<size_t>(1, 4194304 / four_times_saturating(num_groups));
  size_t f = 4000;
  if (num_tokens >= 8000 && num_states >= 2000) f = std::max<size_t>(1, 786432 / four_times_saturating(num_groups));
  return std::min({size_t{4000}, e, num_states, f});
}

std::optional<size_t> vocab_batch_size_override() {
  auto v = batch_size_switch();
  if (!v || *v == 0) return std::nullopt;
  return static_cast<size_t>(*v);
}

std::optional<size_t> vocab_parallel_state_batch_size() {
  auto v = parallel_state_batch_size_switch();
  if (!v || *v == 0) return std::nullopt;
  return static_cast<size_t>(*v);
}

size_t vocab_sequential_trie_work_max() {
  if (auto v = sequential_trie_work_max_switch()) return static_cast<size_t>(*v);
  return data_parallel_threads() < 32 ? 10000000 : 40000;
}

size_t data_parallel_threads() { return static_cast<size_t>(tbb::this_task_arena::max_concurrency()); }

}  // namespace zorvane::terminal_dwa::equivalence::fast
