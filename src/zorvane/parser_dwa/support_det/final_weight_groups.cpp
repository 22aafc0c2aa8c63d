// Final weights of support-mode determinisation, computed once per distinct
// combination. DWA states whose final entries carry the same (final weight,
// entry weight) identity pairs share a group; a group splits into one
// component per distinct final weight F (F with the entry weights W reaching
// a state that ends in F); equal components are interned across groups. A
// component's weight is (∪ W) ∩ F, a group's the union of its components'.
// Identities stay valid because the final list holds every weight it keys.
#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/support_det/support_tables.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa::support_det {

namespace sw = util::switches;
using Clock = std::chrono::steady_clock;

namespace {

struct Component {
  Weight final_weight;
  absl::InlinedVector<Weight, 4> weights;  // sorted by identity, no duplicates
};
using ComponentKey = std::pair<uintptr_t, absl::InlinedVector<uintptr_t, 4>>;

struct ComponentResult {
  std::optional<Weight> weight;
  double union_ms = 0;
  double intersection_ms = 0;
};

ComponentResult component_weight(const Component& c, weight::ScopedWeightOpCache& cache, bool timed) {
  ComponentResult r;
  auto t = Clock::now();
  Weight u = cache.union_all(std::span<const Weight>(c.weights.data(), c.weights.size()));
  if (timed) {
    r.union_ms = elapsed_ms(t);
    t = Clock::now();
  }
  Weight x = cache.intersection(u, c.final_weight);
  if (timed) r.intersection_ms = elapsed_ms(t);
  if (!x.is_empty()) r.weight = std::move(x);
  return r;
}

std::optional<Weight> plain_component_weight(const Component& c) {
  Weight x = Weight::intersection(Weight::union_all(c.weights), c.final_weight);
  if (x.is_empty()) return std::nullopt;
  return x;
}

std::optional<Weight> group_union(std::span<const std::optional<Weight>> parts, size_t index_count) {
  absl::InlinedVector<const Weight*, 8> present;
  for (const auto& p : parts) {
    if (p) present.push_back(&*p);
  }
  Weight u;
  const std::span<const Weight* const> refs(present.data(), present.size());
  if (sw::disable_parser_final_direct_union()) {
    u = Weight::union_all(refs);
  } else if (sw::parser_final_direct_union() || index_count >= 5) {
    u = Weight::union_all_direct(refs);
  } else {
    u = Weight::union_all(refs);
  }
  if (u.is_empty()) return std::nullopt;
  return u;
}

template <class F>
void for_each_index(size_t n, bool parallel, F&& f) {
  if (!parallel) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

}  // namespace

void apply_interned_final_weights(const NWA& nwa, std::span<const FinalListElement> list, DWA& dwa,
                                  ParserDwaDeterminizeDetail* detail) {
  const auto grouping_start = Clock::now();
  const int threads = tbb::this_task_arena::max_concurrency();
  const bool pool = threads >= 2;
  auto final_of = [&](uint32_t q) -> const Weight& { return *nwa.states()[q].final_weight; };

  // Signatures.
  std::vector<FinalWeightSignature> signatures(list.size());
  const bool parallel_signatures = detail == nullptr && pool && list.size() >= 4096 &&
                                   !sw::disable_parser_final_parallel_signatures();
  for_each_index(list.size(), parallel_signatures, [&](size_t i) {
    absl::InlinedVector<std::pair<uintptr_t, uintptr_t>, 4> pairs;
    for (const auto& [q, w] : list[i].entries) pairs.emplace_back(final_of(q).identity(), w.identity());
    signatures[i] = final_weight_signature(pairs);
  });

  // Grouping, in list order.
  absl::flat_hash_map<FinalWeightSignature, uint32_t> group_of;
  std::vector<std::vector<Component>> group_components;
  std::vector<uint32_t> record_group(list.size());
  uint64_t entries_sum = 0, entries_max = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    entries_sum += list[i].entries.size();
    entries_max = std::max<uint64_t>(entries_max, list[i].entries.size());
    auto [it, fresh] = group_of.try_emplace(signatures[i], static_cast<uint32_t>(group_components.size()));
    record_group[i] = it->second;
    if (!fresh) continue;
    std::vector<Component> comps;
    for (const auto& [q, w] : list[i].entries) {
      const Weight& f = final_of(q);
      auto c = std::find_if(comps.begin(), comps.end(),
                            [&](const Component& x) { return x.final_weight.identity() == f.identity(); });
      if (c == comps.end()) {
        comps.push_back(Component{f, {}});
        c = comps.end() - 1;
      }
      c->weights.push_back(w);
    }
    for (auto& c : comps) {
      std::sort(c.weights.begin(), c.weights.end(),
                [](const Weight& a, const Weight& b) { return a.identity() < b.identity(); });
      c.weights.erase(std::unique(c.weights.begin(), c.weights.end(),
                                  [](const Weight& a, const Weight& b) { return a.identity() == b.identity(); }),
                      c.weights.end());
    }
    std::sort(comps.begin(), comps.end(), [](const Component& a, const Component& b) {
      return a.final_weight.identity() < b.final_weight.identity();
    });
    group_components.push_back(std::move(comps));
  }
  if (detail != nullptr) {
    detail->final_weight_states += list.size();
    detail->final_weight_entries += entries_sum;
    detail->final_weight_entries_max = std::max(detail->final_weight_entries_max, entries_max);
    detail->final_weight_signature_distinct += group_components.size();
    detail->final_weight_signature_hit_potential +=
        list.size() > group_components.size() ? list.size() - group_components.size() : 0;
    detail->final_grouping_ms += elapsed_ms(grouping_start);
  }

  // Interning.
  const auto intern_start = Clock::now();
  absl::flat_hash_map<ComponentKey, uint32_t> unique_index;
  std::vector<const Component*> unique;
  std::vector<absl::InlinedVector<uint32_t, 8>> groups(group_components.size());
  uint64_t total_components = 0;
  for (size_t g = 0; g < group_components.size(); ++g) {
    for (const Component& c : group_components[g]) {
      ComponentKey key{c.final_weight.identity(), {}};
      for (const Weight& w : c.weights) key.second.push_back(w.identity());
      auto [it, fresh] = unique_index.try_emplace(std::move(key), static_cast<uint32_t>(unique.size()));
      if (fresh) unique.push_back(&c);
      groups[g].push_back(it->second);
      ++total_components;
    }
  }
  const double intern_ms = elapsed_ms(intern_start);

  // Component weights.
  std::vector<std::optional<Weight>> component_weights(unique.size());
  const bool timed = detail != nullptr;
  const bool parallel_components = pool && unique.size() >= sw::parser_final_parallel_min_components();
  std::vector<double> union_ms(unique.size(), 0), intersection_ms(unique.size(), 0);
  if (parallel_components) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, unique.size()), [&](const tbb::blocked_range<size_t>& r) {
      weight::ScopedWeightOpCache cache;
      for (size_t i = r.begin(); i != r.end(); ++i) {
        ComponentResult res = component_weight(*unique[i], cache, timed);
        component_weights[i] = std::move(res.weight);
        union_ms[i] = res.union_ms;
        intersection_ms[i] = res.intersection_ms;
      }
    });
  } else {
    weight::ScopedWeightOpCache cache;
    for (size_t i = 0; i < unique.size(); ++i) {
      ComponentResult res = component_weight(*unique[i], cache, timed);
      component_weights[i] = std::move(res.weight);
      union_ms[i] = res.union_ms;
      intersection_ms[i] = res.intersection_ms;
    }
  }
  if (detail != nullptr) {
    for (size_t i = 0; i < unique.size(); ++i) {
      detail->final_path_union_ms += union_ms[i];
      detail->final_intersection_ms += intersection_ms[i];
    }
  }

  // Group weights.
  const auto output_start = Clock::now();
  uint64_t min_signatures;
  if (auto v = sw::parser_final_parallel_min_signatures()) {
    min_signatures = *v;
  } else {
    min_signatures = std::clamp<uint64_t>(4 * static_cast<uint64_t>(std::max(threads, 1)), 128, 192);
  }
  std::vector<std::optional<Weight>> group_weights(groups.size());
  for_each_index(groups.size(), pool && groups.size() >= min_signatures, [&](size_t g) {
    absl::InlinedVector<std::optional<Weight>, 8> parts;
    for (uint32_t idx : groups[g]) parts.push_back(component_weights[idx]);
    group_weights[g] = group_union(parts, groups[g].size());
  });

  if (sw::validate_interned_final_groups()) {
    for (size_t g = 0; g < group_components.size(); ++g) {
      std::vector<Weight> present;
      for (const Component& c : group_components[g]) {
        if (auto w = plain_component_weight(c)) present.push_back(std::move(*w));
      }
      Weight u = Weight::union_all(present);
      const std::optional<Weight> expected = u.is_empty() ? std::nullopt : std::optional<Weight>(u);
      const bool same = expected.has_value() == group_weights[g].has_value() &&
                        (!expected || *expected == *group_weights[g]);
      ZORVANE_ASSERT(same, "interned parser final-weight components changed the weighted language");
    }
  }
  if (detail != nullptr) detail->final_output_union_ms += elapsed_ms(output_start);

  if (compile_profile_enabled()) {
    std::fprintf(stderr,
                 "[zorvane/profile][parser_final_group_intern] signatures=%zu total_components=%llu "
                 "unique_components=%zu intern_ms=%.3f\n",
                 groups.size(), static_cast<unsigned long long>(total_components), unique.size(), intern_ms);
  }

  for (size_t i = 0; i < list.size(); ++i) {
    const auto& w = group_weights[record_group[i]];
    if (w) dwa.set_final_weight(list[i].state, *w);
  }
}

}  // namespace zorvane::parser_dwa::support_det
