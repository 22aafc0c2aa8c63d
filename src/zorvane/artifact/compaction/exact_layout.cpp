#include "zorvane/artifact/compaction/exact_layout.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>

#include "zorvane/artifact/compaction/almost_optimal_layout.hpp"
#include "zorvane/artifact/compaction/default_layout.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

// Switch, read per component.
bool almost_optimal_compaction_enabled() { return util::switches::almost_optimal_compaction(); }
// Setting, read once per process on first use.
std::optional<std::string> globally_exact_max_component_groups_setting() {
  return util::switches::globally_exact_max_component_groups();
}

using RangeKey = std::vector<std::pair<uint32_t, uint32_t>>;

// Pair-weight table of `groups` groups from the group lists of the classes
// (each sorted and deduplicated here); nullopt when it would exceed the
// table budget.
std::optional<std::vector<uint64_t>> pair_weight_table(std::vector<std::vector<uint32_t>>& lists,
                                                       size_t groups) {
  if (groups > kPairTableMaxGroups) return std::nullopt;
  uint64_t pairs = 0;
  for (std::vector<uint32_t>& list : lists) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const uint64_t m = list.size();
    pairs += m * (m - (m > 0 ? 1 : 0)) / 2;
    if (pairs > kPairTableMaxPairs) return std::nullopt;
  }
  std::vector<uint64_t> table(groups * groups, 0);
  for (const std::vector<uint32_t>& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = i + 1; j < list.size(); ++j) {
        ++table[size_t{list[i]} * groups + list[j]];
        ++table[size_t{list[j]} * groups + list[i]];
      }
    }
  }
  return table;
}

void print_table_fallback(std::string_view dimension, size_t groups) {
  util::ProfileLine("globally_exact_compaction")
      .kv("dimension", dimension)
      .kv("groups", groups)
      .kv("table_group_limit", kPairTableMaxGroups)
      .kv("using", "exact_profile_fallback")
      .emit();
}

std::vector<size_t> branch_and_bound_incumbent(std::span<const uint64_t> local, size_t y,
                                               std::span<const uint64_t> strengths) {
  std::vector<size_t> order = greedy_adjacency_layout(local, strengths, y);
  if (y <= kFullLayoutMaxGroups) {
    improve_layout_2opt(local, order, y);
    improve_layout_reinsert(local, order, y);
  } else {
    // The first-improvement passes restart their scan after every move,
    // which is far too slow on components this large; the windowed polish
    // bounds the work and still only ever raises the score.
    polish_layout_bounded(local, order, y);
  }
  return order;
}

}  // namespace

size_t globally_exact_max_component_groups_from(const std::optional<std::string>& text) {
  if (!text) return kDefaultExactMaxComponentGroups;
  const auto v = util::parse_u64(*text);
  if (!v || *v == 0 || *v > std::numeric_limits<size_t>::max()) {
    return kDefaultExactMaxComponentGroups;
  }
  return static_cast<size_t>(*v);
}

size_t globally_exact_max_component_groups() {
  static const size_t limit =
      globally_exact_max_component_groups_from(globally_exact_max_component_groups_setting());
  return limit;
}

std::vector<std::vector<size_t>> positive_pair_weight_components(std::span<const uint64_t> table,
                                                                 size_t n) {
  ZORVANE_ASSERT(n == 0 || (n <= table.size() / n && n * n <= table.size()),
                 "pair-weight table of {} entries is too short for {} groups", table.size(), n);
  std::vector<uint8_t> visited(n, 0);
  std::vector<std::vector<size_t>> components;
  std::vector<size_t> stack;
  for (size_t q = 0; q < n; ++q) {
    if (visited[q]) continue;
    std::vector<size_t> component;
    visited[q] = 1;
    stack.push_back(q);
    while (!stack.empty()) {
      const size_t s = stack.back();
      stack.pop_back();
      component.push_back(s);
      for (size_t i = 0; i < n; ++i) {
        if (!visited[i] && table[s * n + i] != 0) {
          visited[i] = 1;
          stack.push_back(i);
        }
      }
    }
    std::sort(component.begin(), component.end());
    components.push_back(std::move(component));
  }
  // Found in order of their smallest group, so this keeps the found order.
  std::stable_sort(components.begin(), components.end(), [](const auto& a, const auto& b) {
    return std::make_pair(a.front(), a.size()) < std::make_pair(b.front(), b.size());
  });
  return components;
}

std::vector<size_t> exact_layout_subset_dp(std::span<const uint64_t> local, size_t y) {
  ZORVANE_ASSERT(y <= kExactDpHardLimit && y * y <= local.size(),
                 "subset programme over {} groups", y);
  if (y == 0) return {};
  constexpr int8_t kUnreached = -2;
  constexpr int8_t kNoPredecessor = -1;
  const size_t masks = size_t{1} << y;
  std::vector<uint64_t> score(masks * y, 0);
  std::vector<int8_t> pred(masks * y, kUnreached);
  for (size_t i = 0; i < y; ++i) pred[(size_t{1} << i) * y + i] = kNoPredecessor;
  const size_t all = masks - 1;
  for (size_t mask = 1; mask < masks; ++mask) {
    // Ascending bit walks: j over the members, k over the non-members.
    for (size_t js = mask; js != 0; js &= js - 1) {
      const size_t j = static_cast<size_t>(std::countr_zero(js));
      const size_t from = mask * y + j;
      if (pred[from] == kUnreached) continue;
      for (size_t ks = all & ~mask; ks != 0; ks &= ks - 1) {
        const size_t k = static_cast<size_t>(std::countr_zero(ks));
        const uint64_t candidate = score[from] + local[j * y + k];
        const size_t to = (mask | (size_t{1} << k)) * y + k;
        if (pred[to] == kUnreached || score[to] < candidate ||
            (score[to] == candidate && pred[to] > static_cast<int8_t>(j))) {
          score[to] = candidate;
          pred[to] = static_cast<int8_t>(j);
        }
      }
    }
  }
  const size_t full = masks - 1;
  size_t last = 0;
  for (size_t j = 1; j < y; ++j) {
    if (score[full * y + j] > score[full * y + last]) last = j;
  }
  std::vector<size_t> order;
  size_t mask = full;
  for (;;) {
    order.push_back(last);
    const int8_t p = pred[mask * y + last];
    if (p < 0) break;
    mask &= ~(size_t{1} << last);
    last = static_cast<size_t>(p);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

void exact_layout_branch_and_bound_dfs(std::span<const uint64_t> local, size_t y,
                                       std::span<const uint64_t> strengths, uint64_t score,
                                       BranchAndBoundSearch& search) {
  if (search.exhausted) return;
  std::vector<size_t>& path = search.path;
  if (path.size() == y) {
    if (score > search.best_score ||
        (score == search.best_score &&
         std::lexicographical_compare(path.begin(), path.end(), search.best_order.begin(),
                                      search.best_order.end()))) {
      search.best_score = score;
      search.best_order = path;
    }
    return;
  }
  // The bound reads about (unplaced + 1) rows of the table.
  const uint64_t cost = static_cast<uint64_t>(y - path.size() + 1) * y;
  if (search.work_left < cost) {
    search.exhausted = true;
    return;
  }
  search.work_left -= cost;
  const size_t last = path.back();
  const uint64_t bound = remaining_path_score_upper_bound(local, y, true, last, search.placed);
  const uint64_t reach =
      score > std::numeric_limits<uint64_t>::max() - bound ? std::numeric_limits<uint64_t>::max()
                                                           : score + bound;
  if (reach < search.best_score) return;
  std::vector<size_t> candidates;
  for (size_t x = 0; x < y; ++x) {
    if (!search.placed[x]) candidates.push_back(x);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
    const uint64_t wa = local[last * y + a], wb = local[last * y + b];
    if (wa != wb) return wa > wb;
    return strengths[a] > strengths[b];
  });
  for (size_t x : candidates) {
    search.placed[x] = 1;
    path.push_back(x);
    exact_layout_branch_and_bound_dfs(local, y, strengths, score + local[last * y + x], search);
    path.pop_back();
    search.placed[x] = 0;
    if (search.exhausted) return;
  }
}

std::vector<size_t> exact_max_adjacency_layout_branch_and_bound(std::span<const uint64_t> local,
                                                                size_t y) {
  return exact_max_adjacency_layout_branch_and_bound(local, y, kBranchAndBoundWork);
}

std::vector<size_t> exact_max_adjacency_layout_branch_and_bound(std::span<const uint64_t> local,
                                                                size_t y, uint64_t work_budget) {
  const std::vector<uint64_t> strengths = vertex_strengths(local, y);
  BranchAndBoundSearch search;
  search.best_order = branch_and_bound_incumbent(local, y, strengths);
  search.best_score = path_score(local, y, search.best_order);
  search.placed.assign(y, 0);
  search.work_left = work_budget;
  const uint64_t bound = remaining_path_score_upper_bound(local, y, false, 0, search.placed);
  util::ProfileLine("globally_exact_compaction_bnb")
      .kv("groups", y)
      .kv("incumbent_score", search.best_score)
      .kv("initial_upper_bound", bound)
      .emit();
  if (search.best_score == bound) {
    util::ProfileLine("globally_exact_compaction_bnb")
        .kv("groups", y)
        .kv("proven", "upper_bound_tight")
        .emit();
    return search.best_order;
  }
  std::vector<size_t> firsts(y);
  std::iota(firsts.begin(), firsts.end(), size_t{0});
  std::stable_sort(firsts.begin(), firsts.end(),
                   [&](size_t a, size_t b) { return strengths[a] > strengths[b]; });
  for (size_t f : firsts) {
    search.placed[f] = 1;
    search.path.assign(1, f);
    exact_layout_branch_and_bound_dfs(local, y, strengths, 0, search);
    search.placed[f] = 0;
    if (search.exhausted) break;
  }
  if (search.exhausted) {
    // Out of budget: the best order found so far stands, unproven.
    util::ProfileLine("globally_exact_compaction_bnb")
        .kv("groups", y)
        .kv("best_score", search.best_score)
        .kv("proven", "false")
        .kv("work_limit", work_budget)
        .emit();
  }
  return search.best_order;
}

std::vector<size_t> exact_layout_from_pair_weights_or_panic(std::span<const uint64_t> table,
                                                            size_t n, std::string_view dimension) {
  return exact_layout_from_pair_weights(table, n, dimension,
                                        globally_exact_max_component_groups());
}

std::vector<size_t> exact_layout_from_pair_weights(std::span<const uint64_t> table, size_t n,
                                                   std::string_view dimension, size_t dp_limit) {
  const std::vector<std::vector<size_t>> components = positive_pair_weight_components(table, n);
  // Y * 2^Y states of the subset programme: a larger setting would only
  // exhaust memory, so components past the hard limit take branch and bound.
  const size_t limit = std::min(dp_limit, kExactDpHardLimit);
  std::vector<size_t> result;
  result.reserve(n);
  std::vector<uint64_t> local;
  for (const std::vector<size_t>& component : components) {
    const size_t y = component.size();
    if (y == 1) {
      result.push_back(component[0]);
      continue;
    }
    local.assign(y * y, 0);
    for (size_t i = 0; i < y; ++i) {
      for (size_t j = 0; j < y; ++j) local[i * y + j] = table[component[i] * n + component[j]];
    }
    std::vector<size_t> order;
    if (almost_optimal_compaction_enabled()) {
      util::ProfileLine("almost_optimal_compaction")
          .kv("dimension", dimension)
          .kv("component_groups", y)
          .kv("passes", almost_optimal_compaction_passes())
          .kv("using", "iterated_local_search")
          .emit();
      order = almost_optimal_adjacency_layout(local, y);
    } else if (y > limit) {
      util::ProfileLine("globally_exact_compaction")
          .kv("dimension", dimension)
          .kv("component_groups", y)
          .kv("dp_limit", limit)
          .kv("using", "branch_and_bound_exact")
          .emit();
      order = exact_max_adjacency_layout_branch_and_bound(local, y);
    } else {
      order = exact_layout_subset_dp(local, y);
    }
    for (size_t i : order) result.push_back(component[i]);
  }
  return result;
}

std::vector<uint32_t> order_tsid_groups_globally_exact(std::span<const Weight> weights,
                                                       std::vector<uint32_t> merge,
                                                       size_t groups, size_t tokens) {
  if (groups <= 1) return merge;
  std::vector<uint32_t> identity(tokens);
  std::iota(identity.begin(), identity.end(), 0u);
  const std::vector<Weight> restated = apply_permutations_to_weight_set(weights, merge, identity);
  if (restated.empty()) return merge;
  // One class per distinct token set within one weight: its covered groups.
  std::vector<std::vector<uint32_t>> lists;
  for (const Weight& w : restated) {
    if (is_full_or_empty(w)) continue;
    absl::flat_hash_map<RangeKey, size_t> classes;
    for (const weight::Run& run : w.runs()) {
      RangeKey key;
      for (const weight::TokenRange& r : run.tokens->ranges()) key.emplace_back(r.first, r.last);
      auto [it, inserted] = classes.try_emplace(std::move(key), lists.size());
      if (inserted) lists.emplace_back();
      const uint64_t lo = std::min<uint64_t>(groups, run.first);
      const uint64_t hi = std::min<uint64_t>(groups - 1, run.last);
      for (uint64_t g = lo; g <= hi && lo <= hi; ++g) {
        lists[it->second].push_back(static_cast<uint32_t>(g));
      }
    }
  }
  std::optional<std::vector<uint64_t>> table = pair_weight_table(lists, groups);
  if (!table) {
    print_table_fallback("TSID", groups);
    return order_tsid_groups_exact_profile(weights, std::move(merge), groups, tokens);
  }
  const std::vector<size_t> order = exact_layout_from_pair_weights_or_panic(*table, groups, "TSID");
  return compose_group_layout(std::move(merge), order);
}

std::vector<uint32_t> order_token_groups_globally_exact(std::span<const Weight> weights,
                                                        std::vector<uint32_t> merge,
                                                        size_t groups) {
  if (groups <= 1) return merge;
  const std::vector<TokenSet> sets = collect_token_sets_after_permutation(weights, merge);
  if (sets.empty()) return merge;
  std::vector<std::vector<uint32_t>> lists;
  lists.reserve(sets.size());
  for (const TokenSet& set : sets) {
    std::vector<uint32_t>& list = lists.emplace_back();
    for (const weight::TokenRange& r : set.ranges()) {
      const uint64_t hi = std::min<uint64_t>(groups - 1, r.last);
      for (uint64_t g = r.first; g <= hi; ++g) list.push_back(static_cast<uint32_t>(g));
    }
  }
  std::optional<std::vector<uint64_t>> table = pair_weight_table(lists, groups);
  if (!table) {
    print_table_fallback("token", groups);
    return order_token_groups_exact_profile(weights, std::move(merge), groups);
  }
  const std::vector<size_t> order = exact_layout_from_pair_weights_or_panic(*table, groups, "token");
  return compose_group_layout(std::move(merge), order);
}

}  // namespace zorvane::artifact::compaction
