// Parser NWA construction (see parser_nwa.hpp).
#include "zorvane/parser_dwa/parser_nwa.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/services.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::NWAState;

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct BundleKeyHash {
  size_t operator()(const std::vector<std::pair<uint32_t, Weight>>& key) const {
    uint64_t h = key.size();
    for (const auto& [t, w] : key) h = (h * 0x9E3779B97F4A7C15ull) ^ (t + 0x7F4A7C15ull * w.structural_hash());
    return static_cast<size_t>(h);
  }
};
struct BundleKeyEq {
  bool operator()(const std::vector<std::pair<uint32_t, Weight>>& a,
                  const std::vector<std::pair<uint32_t, Weight>>& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
    }
    return true;
  }
};

const NWA* template_of(const Templates& templates, uint32_t terminal) {
  auto it = templates.nwa_skeletons.find(terminal);
  return it == templates.nwa_skeletons.end() ? nullptr : &it->second;
}

}  // namespace

std::map<uint32_t, TerminalBundle> group_terminal_edges_by_target(const TerminalAutomaton& automaton,
                                                                  uint32_t terminal_count, uint32_t state) {
  std::map<uint32_t, TerminalBundle> out;
  auto add = [&](int32_t label, uint32_t target, const Weight& w) {
    if (label < 0 || static_cast<uint32_t>(label) >= terminal_count || w.is_empty()) return;
    auto& bundle = out[target];
    auto [it, fresh] = bundle.try_emplace(static_cast<uint32_t>(label), w);
    if (!fresh) it->second = Weight::union_(it->second, w);
  };
  if (const auto* dwa = automaton.dwa()) {
    if (state >= dwa->num_states()) return out;
    for (const auto& [label, edge] : dwa->states()[state].transitions.deref()) add(label, edge.target, edge.weight);
  } else if (const auto* nwa = automaton.nwa()) {
    if (state >= nwa->num_states()) return out;
    for (const auto& [label, edges] : nwa->states()[state].transitions) {
      for (const auto& [t, w] : edges) add(label, t, w);
    }
  }
  return out;
}

bool terminal_bundle_has_acceptance(const TerminalBundle& bundle, const Templates& templates) {
  for (const auto& [terminal, w] : bundle) {
    if (w.is_empty()) continue;
    const NWA* t = template_of(templates, terminal);
    if (t == nullptr) continue;
    for (const auto& st : t->states()) {
      if (st.final_weight) return true;
    }
  }
  return false;
}

StateSummaries build_state_summaries(const TerminalAutomaton& automaton, uint32_t terminal_count,
                                     const Templates& templates) {
  StateSummaries out;
  out.terminal_starts = automaton.start_states();
  const size_t n = automaton.dwa() ? automaton.dwa()->num_states() : automaton.nwa()->num_states();
  absl::flat_hash_map<std::vector<std::pair<uint32_t, Weight>>, uint32_t, BundleKeyHash, BundleKeyEq> interner;
  out.summaries.resize(n);
  for (uint32_t s = 0; s < n; ++s) {
    StateSummary& summary = out.summaries[s];
    for (auto& [target, bundle] : group_terminal_edges_by_target(automaton, terminal_count, s)) {
      std::vector<std::pair<uint32_t, Weight>> key(bundle.begin(), bundle.end());
      auto [it, fresh] = interner.try_emplace(std::move(key), static_cast<uint32_t>(out.bundles.size()));
      if (fresh) out.bundles.push_back(std::move(bundle));
      summary.bundle_edges.emplace_back(it->second, target);
    }
    if (const auto* dwa = automaton.dwa()) {
      summary.final_weight = dwa->states()[s].final_weight;
    } else {
      const NWAState& st = automaton.nwa()->states()[s];
      summary.final_weight = st.final_weight;
      for (const auto& [t, w] : st.epsilons) summary.epsilon_edges.emplace_back(t, w);
    }
  }
  for (const auto& bundle : out.bundles) out.bundle_accepting.push_back(terminal_bundle_has_acceptance(bundle, templates));
  return out;
}

std::vector<bool> compute_productive_terminal_states(const StateSummaries& summaries) {
  const size_t n = summaries.summaries.size();
  std::vector<bool> productive(n, false);
  std::vector<std::vector<uint32_t>> preds(n);
  std::vector<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    const StateSummary& st = summaries.summaries[s];
    if (st.final_weight && !st.final_weight->is_empty()) {
      productive[s] = true;
      queue.push_back(s);
    }
    for (const auto& [t, w] : st.epsilon_edges) {
      if (!w.is_empty() && t < n) preds[t].push_back(s);
    }
    for (const auto& [b, t] : st.bundle_edges) {
      if (t < n && b < summaries.bundle_accepting.size() && summaries.bundle_accepting[b]) preds[t].push_back(s);
    }
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    for (uint32_t p : preds[queue[i]]) {
      if (!productive[p]) {
        productive[p] = true;
        queue.push_back(p);
      }
    }
  }
  return productive;
}

std::vector<uint32_t> append_bundle_redirecting_finals(NWA& nwa, const NWA& bundle_nwa, uint32_t redirect) {
  nwa.invalidate_caches();
  const size_t o = nwa.num_states();
  std::vector<uint32_t> starts = nwa.append_with_body(bundle_nwa);
  auto& states = nwa.states_mut();
  for (size_t i = o; i < states.size(); ++i) {
    std::optional<Weight> f = std::exchange(states[i].final_weight, std::nullopt);
    if (f && !f->is_empty()) states[i].epsilons.push_back({redirect, std::move(*f)});
  }
  return starts;
}

std::vector<uint32_t> append_weighted_template_redirecting_finals(NWA& nwa, const NWA& templ, const Weight& weight,
                                                                  uint32_t redirect) {
  nwa.invalidate_caches();
  const size_t o = nwa.num_states();
  std::vector<uint32_t> starts = nwa.append_with_body(templ);
  auto& states = nwa.states_mut();
  for (size_t i = o; i < states.size(); ++i) {
    NWAState& st = states[i];
    for (auto& [label, edges] : st.transitions) {
      for (auto& e : edges) e.weight = weight;
    }
    for (auto& e : st.epsilons) e.weight = weight;
    // A template's accepting state carries no weight of its own: it accepts
    // with the terminal edge's weight.
    if (std::exchange(st.final_weight, std::nullopt)) st.epsilons.push_back({redirect, weight});
  }
  return starts;
}

std::optional<ParserNwaBuild> build_parser_nwa_from_terminal_dwa_for_terminal_count(
    const TerminalAutomaton& automaton, uint32_t terminal_count, const Templates& templates,
    bool nondeterministic_bundles) {
  const auto total_start = std::chrono::steady_clock::now();
  const StateSummaries summaries = build_state_summaries(automaton, terminal_count, templates);
  const std::vector<bool> productive = compute_productive_terminal_states(summaries);
  ParserNwaBuild out;
  out.state_prep_ms = elapsed_ms(total_start);
  const size_t n = summaries.summaries.size();
  std::vector<uint32_t> starts;
  for (uint32_t s : summaries.terminal_starts) {
    if (s < n && productive[s]) starts.push_back(s);
  }
  if (starts.empty()) return std::nullopt;
  const auto graph_start = std::chrono::steady_clock::now();
  NWA& nwa = out.nwa;
  std::vector<uint32_t> continuation(n, kNone);
  for (uint32_t s = 0; s < n; ++s) {
    if (!productive[s]) continue;
    continuation[s] = nwa.add_state();
    const auto& f = summaries.summaries[s].final_weight;
    if (f && !f->is_empty()) nwa.set_final_weight(continuation[s], *f);
  }
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> memo;
  for (uint32_t s = 0; s < n; ++s) {
    if (!productive[s]) continue;
    const uint32_t c = continuation[s];
    ZORVANE_ASSERT(c != kNone, "missing parser-DWA continuation state");
    const StateSummary& summary = summaries.summaries[s];
    for (const auto& [t, w] : summary.epsilon_edges) {
      if (w.is_empty() || t >= n || !productive[t]) continue;
      ZORVANE_ASSERT(continuation[t] != kNone, "missing parser-DWA epsilon target continuation state");
      nwa.add_epsilon(c, continuation[t], w);
    }
    for (const auto& [b, t] : summary.bundle_edges) {
      if (t >= n || !productive[t] || !summaries.bundle_accepting[b]) continue;
      const uint32_t r = continuation[t];
      ZORVANE_ASSERT(r != kNone, "missing parser-DWA target continuation state");
      std::optional<std::vector<uint32_t>> fragment;
      if (auto hit = memo.find({b, t}); hit != memo.end()) {
        fragment = hit->second;
      } else {
        const TerminalBundle& bundle = summaries.bundles[b];
        if (bundle.size() == 1) {
          const auto& [a, w] = *bundle.begin();
          if (const NWA* templ = template_of(templates, a); templ != nullptr && !w.is_empty()) {
            fragment = append_weighted_template_redirecting_finals(nwa, *templ, w, r);
          }
        } else {
          // Several terminals: one weighted copy per terminal. The determinised
          // bundle automaton reads the same weighted language; until it is
          // available here this form serves both modes.
          (void)nondeterministic_bundles;
          std::vector<uint32_t> list;
          bool complete = true;
          for (const auto& [a, w] : bundle) {
            if (w.is_empty()) continue;
            const NWA* templ = template_of(templates, a);
            if (templ == nullptr) {
              complete = false;
              break;
            }
            auto part = append_weighted_template_redirecting_finals(nwa, *templ, w, r);
            list.insert(list.end(), part.begin(), part.end());
          }
          if (complete) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
            if (!list.empty()) fragment = std::move(list);
          }
        }
        if (fragment) memo.emplace(std::pair{b, t}, *fragment);
      }
      if (!fragment) continue;
      for (uint32_t x : *fragment) nwa.add_epsilon(c, x, Weight::all());
    }
  }
  std::vector<uint32_t> mapped;
  for (uint32_t s : starts) {
    ZORVANE_ASSERT(continuation[s] != kNone, "missing parser-DWA start continuation state");
    mapped.push_back(continuation[s]);
  }
  nwa.set_start_states(std::move(mapped));
  out.graph_total_ms = elapsed_ms(graph_start);
  out.total_ms = elapsed_ms(total_start);
  if (compile_profile_enabled()) {
    std::fprintf(stderr,
                 "[zorvane/profile][parser_dwa_build_phases] state_prep_ms=%.3f repeated_group_cache_ms=%.3f "
                 "bundle_prebuild_ms=%.3f prebuilt_bundle_hits=%d branch_walk_ms=%.3f graph_total_ms=%.3f "
                 "total_ms=%.3f\n",
                 out.state_prep_ms, 0.0, 0.0, 0, out.graph_total_ms, out.graph_total_ms, out.total_ms);
  }
  return out;
}

}  // namespace zorvane::parser_dwa
