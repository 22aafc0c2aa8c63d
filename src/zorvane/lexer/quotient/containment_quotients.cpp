#include "zorvane/lexer/quotient/containment_quotients.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "zorvane/lexer/quotient/projected_quotient_sources.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kMaxBoundedSingleTokenizerStates = 1u << 20;

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Runs f(i) for i in [0, n) on the current pool; results land by index, so
// the joined order never depends on scheduling.
template <class F>
void for_each_index(size_t n, F&& f) {
  if (n > 1) {
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { f(i); });
  } else {
    for (size_t i = 0; i < n; ++i) f(i);
  }
}

}  // namespace

TerminalQuotientList build_containment_candidates_with_limits(const Tokenizer& tokenizer,
                                                              std::span<const uint32_t> terminals,
                                                              std::optional<ComponentLimits> limits) {
  const bool profile = util::switches::profile_dynamic_projected_quotient_build();
  std::vector<uint32_t> wanted;
  for (uint32_t t : terminals) {
    if (t < tokenizer.num_terminals()) wanted.push_back(t);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  std::vector<uint32_t> rootless;
  std::map<uint32_t, std::vector<uint32_t>> by_root;
  for (uint32_t t : wanted) {
    if (const auto r = tokenizer.terminal_dispatch_root_candidate(t)) {
      by_root[*r].push_back(t);
    } else {
      rootless.push_back(t);
    }
  }

  std::vector<std::pair<uint32_t, const std::vector<uint32_t>*>> groups;
  for (const auto& [root, ts] : by_root) groups.emplace_back(root, &ts);
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> components(groups.size());
  for_each_index(groups.size(), [&](size_t i) {
    const uint32_t root = groups[i].first;
    auto c = limits ? tokenizer.scalar_physical_component_states_bounded(root, limits->first, limits->second)
                    : tokenizer.scalar_physical_component_states(root);
    if (c) components[i] = std::make_shared<const std::vector<uint32_t>>(std::move(*c));
  });

  std::vector<std::pair<uint32_t, std::shared_ptr<const std::vector<uint32_t>>>> pairs;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!components[i]) continue;  // a refused component drops its terminals
    for (uint32_t t : *groups[i].second) pairs.emplace_back(t, components[i]);
  }
  std::vector<SharedTerminalProjectedQuotient> built(pairs.size());
  for_each_index(pairs.size(), [&](size_t i) {
    auto q = terminal_live_subautomaton_quotient_from_component(tokenizer, pairs[i].first, *pairs[i].second);
    if (!q) return;
    if (profile) {
      print_line(fmt::format("[zorvane/profile][containment_quotient_build] terminal={} mapped={} projected={}\n",
                             pairs[i].first, q->full_states.size(), q->state_count()));
    }
    built[i] = std::make_shared<const TerminalProjectedQuotient>(std::move(*q));
  });

  TerminalQuotientList out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (built[i]) out.emplace_back(pairs[i].first, std::move(built[i]));
  }
  if (!limits) {
    std::vector<SharedTerminalProjectedQuotient> chained(rootless.size());
    for_each_index(rootless.size(), [&](size_t i) {
      if (auto q = terminal_expr_projected_quotient_from_root(tokenizer, rootless[i])) {
        chained[i] = std::make_shared<const TerminalProjectedQuotient>(std::move(*q));
      }
    });
    for (size_t i = 0; i < rootless.size(); ++i) {
      if (chained[i]) out.emplace_back(rootless[i], std::move(chained[i]));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (profile) {
    print_line(fmt::format("[zorvane/profile][containment_quotient_build_summary] retained={}\n", out.size()));
  }
  return out;
}

TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates(
    const Tokenizer& tokenizer, std::span<const uint32_t> terminals) {
  return build_containment_candidates_with_limits(tokenizer, terminals, std::nullopt);
}

TerminalQuotientList build_terminal_projected_quotients_for_containment_candidates_bounded(
    const Tokenizer& tokenizer, std::span<const uint32_t> terminals, size_t max_states, size_t max_transitions) {
  return build_containment_candidates_with_limits(tokenizer, terminals, ComponentLimits{max_states, max_transitions});
}

std::optional<TerminalProjectedQuotient> build_terminal_projected_quotient_for_containment_bounded(
    const Tokenizer& tokenizer, uint32_t terminal, size_t max_states, size_t max_transitions) {
  if (max_states == 0 || terminal >= tokenizer.num_terminals() ||
      tokenizer.num_states() > kMaxBoundedSingleTokenizerStates) {
    return std::nullopt;
  }
  const auto root = tokenizer.terminal_dispatch_root_candidate(terminal);
  if (!root) return std::nullopt;
  const auto component = tokenizer.scalar_physical_component_states_bounded(*root, max_states, max_transitions);
  if (!component) return std::nullopt;
  return terminal_live_subautomaton_quotient_from_component(tokenizer, terminal, *component);
}

TerminalQuotientList build_shared_component_terminal_projected_quotients(const Tokenizer& tokenizer,
                                                                         size_t min_component_size) {
  if (min_component_size == 0) return {};
  const auto roots = tokenizer.deterministic_dispatch_roots();
  const auto components = tokenizer.disjoint_dispatch_components();
  if (!roots || !components || roots->size() != components->size()) return {};

  std::vector<uint32_t> candidates;
  for (size_t k = 0; k < roots->size(); ++k) {
    if ((*components)[k].size() < min_component_size) continue;
    std::vector<uint32_t> sharing;
    for (uint32_t t = 0; t < tokenizer.num_terminals(); ++t) {
      if (tokenizer.terminal_scalar_dispatch_root(t) == (*roots)[k]) sharing.push_back(t);
    }
    if (sharing.size() >= 2) candidates.insert(candidates.end(), sharing.begin(), sharing.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  const bool profile = util::switches::profile_dynamic_projected_quotient_build();

  std::vector<SharedTerminalProjectedQuotient> kept(candidates.size());
  for_each_index(candidates.size(), [&](size_t i) {
    const uint32_t t = candidates[i];
    const auto r = tokenizer.terminal_scalar_dispatch_root(t);
    if (!r) return;
    auto q = terminal_expr_projected_quotient_with_byte_classes(tokenizer, *r, t);
    if (!q) return;
    const size_t mapped = q->full_states.size();
    const size_t projected = q->state_count();
    const bool retained = projected < mapped;
    if (profile) {
      print_line(fmt::format(
          "[zorvane/profile][dynamic_projected_quotient_build] terminal={} mapped={} projected={} retained={}\n", t,
          mapped, projected, retained));
    }
    if (retained) kept[i] = std::make_shared<const TerminalProjectedQuotient>(std::move(*q));
  });
  TerminalQuotientList out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (kept[i]) out.emplace_back(candidates[i], std::move(kept[i]));
  }
  if (profile) {
    print_line(fmt::format("[zorvane/profile][dynamic_projected_quotient_build_summary] retained={}\n", out.size()));
  }
  return out;
}

}  // namespace zorvane::lexer
