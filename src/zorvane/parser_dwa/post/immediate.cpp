#include "zorvane/parser_dwa/post/immediate.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "zorvane/parser_dwa/parser_nwa.hpp"
#include "zorvane/parser_dwa/resolve_negatives.hpp"
#include "zorvane/parser_dwa/services.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::parser_dwa {

using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using weighted_automata::Weight;

bool terminal_automaton_is_immediate_completion(const TerminalAutomaton& automaton, uint32_t terminal_count,
                                                glr::AdmissionPolicy policy) {
  if (policy != glr::AdmissionPolicy::RowPresenceExact) return false;
  const DWA* dwa = automaton.dwa();
  if (!dwa) return false;
  const auto& states = dwa->states();
  const uint32_t start = dwa->start_state();
  if (start >= states.size()) return false;
  if (states[start].final_weight && !states[start].final_weight->is_empty()) return false;
  bool any = false;
  auto it = states[start].transitions.entries();
  while (auto e = it.next()) {
    if (e->weight->is_empty()) continue;
    if (e->label < 0 || static_cast<uint64_t>(e->label) >= terminal_count || e->target >= states.size()) return false;
    const auto& target = states[e->target];
    auto out = target.transitions.entries();
    while (auto te = out.next()) {
      if (!te->weight->is_empty()) return false;
    }
    if (!target.final_weight || !Weight::is_subset(*e->weight, *target.final_weight)) return false;
    any = true;
  }
  return any;
}

namespace {

const std::optional<Weight>* final_weight_of(const TerminalAutomaton& automaton, uint32_t state) {
  if (const DWA* d = automaton.dwa()) {
    return state < d->num_states() ? &d->states()[state].final_weight : nullptr;
  }
  const NWA* n = automaton.nwa();
  return state < n->num_states() ? &n->states()[state].final_weight : nullptr;
}

size_t automaton_state_count(const TerminalAutomaton& automaton) {
  return automaton.dwa() ? automaton.dwa()->num_states() : automaton.nwa()->num_states();
}

}  // namespace

TerminalCompletionWeights immediate_completion_weights_by_terminal(const TerminalAutomaton& automaton,
                                                                   uint32_t terminal_count) {
  TerminalCompletionWeights out;
  for (const uint32_t s : automaton.start_states()) {
    if (s >= automaton_state_count(automaton)) continue;
    for (const auto& [target, bundle] : group_terminal_edges_by_target(automaton, terminal_count, s)) {
      const auto* f = final_weight_of(automaton, target);
      if (!f || !*f) continue;
      for (const auto& [terminal, w] : bundle) {
        Weight x = Weight::intersection(w, **f);
        if (x.is_empty()) continue;
        auto [it, inserted] = out.try_emplace(terminal, x);
        if (!inserted) it->second = Weight::union_(it->second, x);
      }
    }
  }
  return out;
}

TopAcceptParts immediate_acceptance_certificate_parts(const TerminalAutomaton& automaton, uint32_t terminal_count,
                                                      const glr::GLRTable& table) {
  TopAcceptParts parts;
  if (table.admission_policy == glr::AdmissionPolicy::ExactSimulation) return parts;
  const TerminalCompletionWeights completion = immediate_completion_weights_by_terminal(automaton, terminal_count);
  for (size_t r = 0; r < table.action.size(); ++r) {
    std::vector<Weight> list;
    table.action[r].for_each([&](uint32_t terminal, const glr::Action&) {
      if (const auto it = completion.find(terminal); it != completion.end()) list.push_back(it->second);
    });
    if (!list.empty()) parts.emplace(static_cast<int32_t>(r), std::move(list));
  }
  return parts;
}

std::vector<Weight> immediate_acceptance_certificates(const TerminalAutomaton& automaton, uint32_t terminal_count,
                                                      const glr::GLRTable& table) {
  const TopAcceptParts parts = immediate_acceptance_certificate_parts(automaton, terminal_count, table);
  std::vector<Weight> out(table.num_states, Weight::empty());
  if (util::switches::disable_immediate_accept_signature_cache()) {
    for (const auto& [state, list] : parts) {
      if (state >= 0 && static_cast<uint32_t>(state) < table.num_states) out[state] = Weight::union_all(list);
    }
    return out;
  }
  // Rows with the same part weights share one union; the parts map keeps
  // every keyed weight alive for the cache's life.
  absl::flat_hash_map<std::vector<uintptr_t>, Weight> cache;
  uint64_t nonempty_rows = 0, part_refs = 0;
  for (uint32_t i = 0; i < table.num_states; ++i) {
    const auto it = parts.find(static_cast<int32_t>(i));
    if (it == parts.end()) continue;
    ++nonempty_rows;
    part_refs += it->second.size();
    std::vector<uintptr_t> signature;
    signature.reserve(it->second.size());
    for (const Weight& w : it->second) signature.push_back(w.identity());
    std::sort(signature.begin(), signature.end());
    signature.erase(std::unique(signature.begin(), signature.end()), signature.end());
    const auto hit = cache.find(signature);
    if (hit != cache.end()) {
      out[i] = hit->second;
    } else {
      out[i] = Weight::union_all(it->second);
      cache.emplace(std::move(signature), out[i]);
    }
  }
  if (compile_profile_enabled()) {
    const uint64_t distinct = cache.size();
    std::fprintf(stderr,
                 "[zorvane/profile][immediate_accept_signature_cache] nonempty_rows=%llu part_refs=%llu "
                 "distinct_signatures=%llu reused_rows=%llu\n",
                 static_cast<unsigned long long>(nonempty_rows), static_cast<unsigned long long>(part_refs),
                 static_cast<unsigned long long>(distinct),
                 static_cast<unsigned long long>(nonempty_rows > distinct ? nonempty_rows - distinct : 0));
  }
  return out;
}

std::optional<DWA> try_build_immediate_parser_dwa(const TerminalAutomaton& automaton,
                                                  const glr::AnalyzedGrammar& grammar, const glr::GLRTable& table) {
  if (!terminal_automaton_is_immediate_completion(automaton, grammar.num_terminals, table.admission_policy)) {
    return std::nullopt;
  }
  const auto certificates = immediate_acceptance_certificates(automaton, grammar.num_terminals, table);
  DWA dwa;
  const uint32_t accept = dwa.add_state();
  dwa.set_final_weight(accept, Weight::all());
  for (uint32_t i = 0; i < certificates.size(); ++i) {
    if (!certificates[i].is_empty()) dwa.add_transition(0, static_cast<int32_t>(i), accept, certificates[i]);
  }
  return dwa;
}

std::optional<TerminalCompletionWeights> try_build_immediate_terminal_completion_weights(
    const TerminalAutomaton& automaton, const glr::AnalyzedGrammar& grammar, const glr::GLRTable& table) {
  if (!terminal_automaton_is_immediate_completion(automaton, grammar.num_terminals, table.admission_policy)) {
    return std::nullopt;
  }
  return immediate_completion_weights_by_terminal(automaton, grammar.num_terminals);
}

std::optional<TopAcceptParts> try_build_direct_regular_parser_top_accept_parts(const TerminalAutomaton& automaton,
                                                                               const glr::AnalyzedGrammar& grammar,
                                                                               const glr::GLRTable& table) {
  const auto start = std::chrono::steady_clock::now();
  if (!grammar.direct_regular_automaton) return std::nullopt;
  const auto& dr = *grammar.direct_regular_automaton;
  if (table.admission_policy != glr::AdmissionPolicy::RowPresenceExact) return std::nullopt;
  const uint64_t P = table.num_states;
  const uint64_t R = dr.states.size();
  const uint64_t N = automaton_state_count(automaton);
  if (P == 0 || R == 0 || dr.start_states.empty() || N == 0 || P != R + 1) return std::nullopt;
  if (N * P >= (uint64_t{1} << 32)) return std::nullopt;
  const auto id = [&](uint64_t j, uint64_t k) { return static_cast<uint32_t>(j * P + k); };

  // Moves of the regular automaton by terminal: (source coordinate, target
  // coordinates). Checked before the product is built.
  std::map<uint32_t, std::vector<std::pair<uint32_t, std::vector<uint32_t>>>> moves;
  for (uint32_t J = 0; J < R; ++J) {
    for (const uint32_t I : dr.states[J].epsilons) {
      if (I >= R) return std::nullopt;
    }
    for (const auto& [a, targets] : dr.states[J].transitions) {
      if (a >= grammar.num_terminals || targets.empty()) return std::nullopt;
      std::vector<uint32_t> coords;
      for (const uint32_t t : targets) {
        if (t >= R) return std::nullopt;
        coords.push_back(t + 1);
      }
      std::sort(coords.begin(), coords.end());
      coords.erase(std::unique(coords.begin(), coords.end()), coords.end());
      moves[a].emplace_back(J + 1, std::move(coords));
    }
  }
  for (const uint32_t I : dr.start_states) {
    if (I >= R) return std::nullopt;
  }

  NWA product;
  {
    std::vector<weighted_automata::NWAState> states(N * P);
    product = NWA(std::move(states), {});
  }
  for (uint64_t j = 0; j < N; ++j) {
    const auto* f = final_weight_of(automaton, static_cast<uint32_t>(j));
    if (f && *f && !(*f)->is_empty()) {
      for (uint64_t k = 0; k < P; ++k) product.set_final_weight(id(j, k), **f);
    }
    if (const NWA* n = automaton.nwa()) {
      for (const auto& [target, w] : n->states()[j].epsilons) {
        if (w.is_empty() || target >= N) continue;
        for (uint64_t k = 0; k < P; ++k) product.add_epsilon(id(j, k), id(target, k), w);
      }
    }
  }
  for (uint64_t G = 0; G < N; ++G) {
    for (const uint32_t I : dr.start_states) product.add_epsilon(id(G, 0), id(G, I + 1), Weight::all());
    for (uint32_t J = 0; J < R; ++J) {
      for (const uint32_t I : dr.states[J].epsilons) product.add_epsilon(id(G, J + 1), id(G, I + 1), Weight::all());
    }
  }
  for (uint64_t H = 0; H < N; ++H) {
    for (const auto& [target, bundle] :
         group_terminal_edges_by_target(automaton, grammar.num_terminals, static_cast<uint32_t>(H))) {
      if (target >= N) return std::nullopt;
      for (const auto& [a, w] : bundle) {
        if (w.is_empty()) continue;
        const auto it = moves.find(a);
        if (it == moves.end()) continue;
        for (const auto& [s, coords] : it->second) {
          for (const uint32_t t : coords) product.add_epsilon(id(H, s), id(target, t), w);
        }
      }
    }
  }
  apply_finality_fixpoint(product);

  TopAcceptParts parts;
  const auto starts = automaton.start_states();
  uint64_t part_refs = 0;
  absl::flat_hash_set<uintptr_t> unique;
  for (uint64_t i = 0; i < P; ++i) {
    std::vector<Weight> list;
    for (const uint32_t s : starts) {
      if (s >= N) continue;
      const auto& f = product.states()[id(s, i)].final_weight;
      if (f && !f->is_empty()) list.push_back(*f);
    }
    if (list.empty()) continue;
    part_refs += list.size();
    for (const Weight& w : list) unique.insert(w.identity());
    parts.emplace(static_cast<int32_t>(i), std::move(list));
  }
  if (compile_profile_enabled()) {
    std::fprintf(stderr,
                 "[zorvane/profile][direct_regular_parser_sparse_product] terminal_states=%llu parser_states=%llu "
                 "product_states=%llu product_edges=%zu labels=%zu part_refs=%llu unique_weights=%zu "
                 "total_ms=%.3f\n",
                 static_cast<unsigned long long>(N), static_cast<unsigned long long>(P),
                 static_cast<unsigned long long>(N * P), product.num_transitions(), parts.size(),
                 static_cast<unsigned long long>(part_refs), unique.size(), elapsed_ms(start));
  }
  return parts;
}

}  // namespace zorvane::parser_dwa
