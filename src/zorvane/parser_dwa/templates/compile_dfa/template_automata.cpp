#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"

#include <algorithm>
#include <chrono>

#include <tbb/parallel_for.h>

#include <fmt/core.h>

#include "zorvane/finite_automata/determinize.hpp"
#include "zorvane/finite_automata/minimize_acyclic.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using characterize::StackMatcher;
using Clock = std::chrono::steady_clock;

namespace {

bool skip_minimize_enabled() { return util::switches::skip_template_minimize(); }

uint64_t nfa_edge_count(const LabelNfa& nfa) {
  uint64_t n = 0;
  for (const auto& s : nfa.states) {
    n += s.epsilons.size();
    for (const auto& [label, targets] : s.transitions) n += targets.size();
  }
  return n;
}

void add_matcher_edges(LabelNfa& nfa, StateId from, const StackMatcher& m, StateId to) {
  switch (m.kind) {
    case StackMatcher::Kind::Any:
      nfa.add_transition(from, kDefaultLabel, to);
      break;
    case StackMatcher::Kind::State:
      nfa.add_transition(from, static_cast<Label>(m.state), to);
      break;
    case StackMatcher::Kind::States:
      for (uint32_t s : m.states) nfa.add_transition(from, static_cast<Label>(s), to);
      break;
  }
}

}  // namespace

void add_pop_pattern_path(LabelNfa& nfa, StateId from, const MatcherList& pop, StateId to) {
  if (pop.empty()) {
    nfa.add_epsilon(from, to);
    return;
  }
  StateId current = from;
  for (size_t i = 0; i < pop.size(); ++i) {
    const StateId target = i + 1 == pop.size() ? to : nfa.add_state();
    add_matcher_edges(nfa, current, pop[i], target);
    current = target;
  }
}

void add_escape_pattern_path(LabelNfa& nfa, PushSequenceMap& push_sequences, PushEdgeMap& push_edges,
                             EscapeKeySet& escape_keys, StateId accept, StateId from,
                             const MatcherList& pop, const std::vector<uint32_t>& pushes) {
  if (!escape_keys.emplace(from, pop, pushes).second) return;
  StateId chain_start;
  if (auto it = push_sequences.find(pushes); it != push_sequences.end()) {
    chain_start = it->second;
  } else {
    // Built backwards so that sequences with a common suffix share it.
    StateId e = accept;
    for (auto x = pushes.rbegin(); x != pushes.rend(); ++x) {
      auto [edge, inserted] = push_edges.try_emplace({e, *x}, 0);
      if (inserted) {
        edge->second = nfa.add_state();
        nfa.add_transition(edge->second, push_label(*x), e);
      }
      e = edge->second;
    }
    chain_start = e;
    push_sequences.emplace(pushes, chain_start);
  }
  add_pop_pattern_path(nfa, from, pop, chain_start);
}

void add_reduce_pattern_path(LabelNfa& nfa, PopChainPool& chains, StateId from, const MatcherList& pop,
                             uint32_t nonterminal, StateId to) {
  const bool ladder_shape =
      !pop.empty() && pop[0].kind == StackMatcher::Kind::State &&
      std::all_of(pop.begin() + 1, pop.end(), [](const StackMatcher& m) { return m.kind == StackMatcher::Kind::Any; });
  if (!ladder_shape) {
    add_pop_pattern_path(nfa, from, pop, to);
    return;
  }
  const auto first = static_cast<Label>(pop[0].state);
  if (pop.size() == 1) {
    nfa.add_transition(from, first, to);
    return;
  }
  // One ladder of DEFAULT pops per nonterminal, shared by every reduction
  // of the shape "one known state, then arbitrary ones".
  auto& chain = chains[nonterminal];
  while (chain.size() < pop.size() - 1) {
    const StateId g = nfa.add_state();
    nfa.add_transition(g, kDefaultLabel, chain.empty() ? to : chain.back());
    chain.push_back(g);
  }
  nfa.add_transition(from, first, chain[pop.size() - 2]);
}

std::pair<LabelDfa, TemplateCompilationSample> compile_template_dfa_with_profile(
    const TerminalCharacterization& c, bool skip_minimize) {
  TemplateCompilationSample sample;
  auto clock = Clock::now();
  LabelNfa nfa = LabelNfa::new_();
  std::map<uint32_t, StateId> nt_state;
  for (uint32_t nt : c.all_nts) nt_state.emplace(nt, nfa.add_state());
  const StateId accept = nfa.add_state();
  nfa.states[accept].is_accepting = true;
  PushSequenceMap push_sequences;
  PushEdgeMap push_edges;
  EscapeKeySet escape_keys;
  PopChainPool chains;
  for (const auto& e : c.escapes) {
    add_escape_pattern_path(nfa, push_sequences, push_edges, escape_keys, accept, 0, e.pop, e.pushes);
  }
  for (const auto& r : c.reduces) {
    if (auto n = nt_state.find(r.nonterminal); n != nt_state.end()) {
      add_reduce_pattern_path(nfa, chains, 0, r.pop, r.nonterminal, n->second);
    }
  }
  for (const auto& e : c.nt_escapes) {
    if (auto s = nt_state.find(e.source_nonterminal); s != nt_state.end()) {
      add_escape_pattern_path(nfa, push_sequences, push_edges, escape_keys, accept, s->second, e.pop, e.pushes);
    }
  }
  for (const auto& r : c.nt_rereduces) {
    auto s = nt_state.find(r.source_nonterminal);
    auto t = nt_state.find(r.target_nonterminal);
    if (s != nt_state.end() && t != nt_state.end()) {
      add_reduce_pattern_path(nfa, chains, s->second, r.pop, r.target_nonterminal, t->second);
    }
  }
  sample.build_nfa_ms = util::ms_since(clock);
  sample.nfa_states = nfa.states.size();
  sample.nfa_transitions = nfa_edge_count(nfa);

  const bool validate = template_validation_enabled();
  clock = Clock::now();
  LabelDfa determinized = finite_automata::unweighted_u32::determinize::determinize(nfa);
  if (validate) {
    if (auto w = find_nfa_dfa_language_mismatch_with_batched_targets(nfa, determinized)) {
      invariant::fail_internal_invariant("template determinization changed the NFA language; witness: " +
                                         format_witness(*w));
    }
  }
  sample.determinize_ms = util::ms_since(clock);
  sample.determinized_states = determinized.states.size();
  sample.determinized_edges = determinized.transition_count();

  LabelDfa result;
  if (skip_minimize) {
    result = determinized;
  } else {
    clock = Clock::now();
    result = finite_automata::unweighted_u32::minimize_acyclic::minimize_acyclic(determinized);
    if (validate) {
      if (auto w = find_dfa_language_mismatch(determinized, result)) {
        invariant::fail_internal_invariant("template minimization changed the DFA language; witness: " +
                                           format_witness(*w));
      }
    }
    sample.minimize_ms = util::ms_since(clock);
  }
  sample.final_states = result.states.size();
  sample.final_edges = result.transition_count();
  return {std::move(result), sample};
}

weighted_automata::NWA dfa_to_nwa_skeleton(const LabelDfa& dfa) {
  const weight::Weight empty = weight::Weight::empty();
  std::vector<weighted_automata::NWAState> states(dfa.states.size());
  for (size_t i = 0; i < dfa.states.size(); ++i) {
    if (dfa.states[i].is_accepting) states[i].final_weight = empty;
    for (const auto& [label, target] : dfa.states[i].transitions) {
      states[i].transitions[label].push_back({target, empty});
    }
  }
  return weighted_automata::NWA(std::move(states), {dfa.start_state});
}

CharacterizationGroups compile_characterization_groups(const CharacterizationMap& characterizations,
                                                       bool build_skeletons) {
  CharacterizationGroups out;
  out.minimize_skipped = skip_minimize_enabled();
  std::map<const TerminalCharacterization*, std::vector<uint32_t>,
           decltype([](const TerminalCharacterization* a, const TerminalCharacterization* b) { return *a < *b; })>
      by_record;
  for (const auto& [terminal, c] : characterizations) by_record[&c].push_back(terminal);
  for (auto& [c, members] : by_record) {
    out.largest_group = std::max<uint64_t>(out.largest_group, members.size());
    out.groups.emplace_back(c, std::move(members));
  }
  out.group_count = out.groups.size();
  out.quotient_hits = characterizations.size() - out.groups.size();
  out.results.resize(out.groups.size());
  auto compile_one = [&](size_t i) {
    auto [dfa, sample] = compile_template_dfa_with_profile(*out.groups[i].first, out.minimize_skipped);
    auto& r = out.results[i];
    if (build_skeletons) r.skeleton = dfa_to_nwa_skeleton(dfa);
    r.members = out.groups[i].second;
    r.dfa = std::move(dfa);
    r.sample = sample;
  };
  if (templates::macro_parallelism_disabled()) {
    for (size_t i = 0; i < out.groups.size(); ++i) compile_one(i);
  } else {
    tbb::parallel_for(size_t{0}, out.groups.size(), compile_one);
  }
  std::vector<double> item_ms;
  for (const auto& r : out.results) {
    item_ms.push_back(r.sample.build_nfa_ms + r.sample.determinize_ms + r.sample.minimize_ms);
  }
  templates::report_macro_item_timings("template_compile_characterizations", item_ms);
  return out;
}

namespace {

bool same_skeleton(const weighted_automata::NWA& a, const weighted_automata::NWA& b) {
  return a.start_states() == b.start_states() && a.states() == b.states();
}

void validate_quotient(const CharacterizationGroups& groups, const Templates& t, bool build_skeletons) {
  ZORVANE_ASSERT(build_skeletons || t.nwa_skeletons.empty(), "DFA-only construction emitted an unused skeleton");
  for (const auto& [c, members] : groups.groups) {
    const uint32_t rep = members.front();
    auto rep_dfa = t.dfas.find(rep);
    ZORVANE_ASSERT(rep_dfa != t.dfas.end(), "missing template DFA for representative terminal {}", rep);
    for (uint32_t m : members) {
      auto dfa = t.dfas.find(m);
      ZORVANE_ASSERT(dfa != t.dfas.end(), "missing template DFA for terminal {}", m);
      ZORVANE_ASSERT(dfa->second == rep_dfa->second,
                     "template quotient fanout mismatch for terminal {} and representative {}", m, rep);
      if (build_skeletons) {
        auto sk = t.nwa_skeletons.find(m);
        ZORVANE_ASSERT(sk != t.nwa_skeletons.end(), "missing template NWA skeleton for terminal {}", m);
        ZORVANE_ASSERT(same_skeleton(sk->second, dfa_to_nwa_skeleton(dfa->second)),
                       "template NWA skeleton is not the DFA skeleton for terminal {}", m);
      }
    }
    validate_template_quotient_representative(*c, rep_dfa->second, rep);
  }
}

}  // namespace

void validate_template_quotient_representative(const TerminalCharacterization& c, const LabelDfa& representative,
                                               uint32_t terminal) {
  if (!skip_minimize_enabled()) return;
  const LabelDfa minimized = compile_template_dfa_with_profile(c, false).first;
  if (auto w = find_dfa_language_mismatch(representative, minimized)) {
    invariant::fail_internal_invariant(
        fmt::format("template minimization-skip mismatch for representative terminal {}; witness label path: {}",
                    terminal, format_witness(*w)));
  }
}

std::pair<Templates, TemplateBuildProfile> Templates::from_characterizations_with_outputs(
    const CharacterizationMap& characterizations, bool build_skeletons) {
  const auto wall = Clock::now();
  TemplateBuildProfile p;
  CharacterizationGroups groups = compile_characterization_groups(characterizations, build_skeletons);
  const auto fanout = Clock::now();
  Templates t;
  auto stat = [](TemplateBuildProfile::Stat& s, uint64_t value, uint64_t weight) {
    s.weighted_sum += value * weight;
    s.max = std::max(s.max, value);
  };
  for (auto& r : groups.results) {
    const uint64_t n = r.members.size();
    p.terminals += n;
    stat(p.nfa_states, r.sample.nfa_states, n);
    stat(p.nfa_transitions, r.sample.nfa_transitions, n);
    stat(p.final_states, r.sample.final_states, n);
    stat(p.final_edges, r.sample.final_edges, n);
    stat(p.determinized_states, r.sample.determinized_states, n);
    stat(p.determinized_edges, r.sample.determinized_edges, n);
    for (uint32_t m : r.members) {
      t.dfas.emplace(m, r.dfa);
      if (r.skeleton) t.nwa_skeletons.emplace(m, *r.skeleton);
    }
    p.build_nfa_ms += r.sample.build_nfa_ms;
    p.determinize_ms += r.sample.determinize_ms;
    p.minimize_ms += r.sample.minimize_ms;
  }
  p.fanout_ms = util::ms_since(fanout);
  if (template_validation_enabled()) {
    const auto v = Clock::now();
    validate_quotient(groups, t, build_skeletons);
    p.validation_ms = util::ms_since(v);
  }
  p.unique_characterizations = groups.group_count;
  p.compiled_characterizations = groups.results.size();
  p.quotient_hits = groups.quotient_hits;
  p.largest_group = groups.largest_group;
  p.minimize_skipped = groups.minimize_skipped;
  p.total_ms = p.build_nfa_ms + p.determinize_ms + p.minimize_ms + p.fanout_ms + p.validation_ms;
  p.wall_ms = util::ms_since(wall);
  return {std::move(t), p};
}

Templates Templates::from_characterizations(const CharacterizationMap& characterizations) {
  return from_characterizations_with_outputs(characterizations, true).first;
}

std::pair<Templates, TemplateBuildProfile> Templates::from_characterizations_profiled(
    const CharacterizationMap& characterizations) {
  return from_characterizations_with_outputs(characterizations, true);
}

std::map<uint32_t, LabelDfa> Templates::dfas_from_characterizations(const CharacterizationMap& characterizations) {
  return std::move(from_characterizations_with_outputs(characterizations, false).first.dfas);
}

std::optional<Templates> Templates::from_direct_regular_table(std::span<const glr::ActionRow> rows,
                                                              uint32_t terminal_count) {
  namespace action = glr::action;
  std::vector<std::map<uint32_t, std::vector<uint32_t>>> per_terminal(terminal_count);
  bool qualifies = true;
  for (uint32_t s = 0; s < rows.size() && qualifies; ++s) {
    rows[s].for_each([&](uint32_t t, const glr::Action& a) {
      if (!qualifies || t >= terminal_count) return;
      auto& targets = per_terminal[t][s];
      if (const auto* shift = a.get_if<action::Shift>(); shift && shift->replace_top) {
        targets.push_back(shift->target);
      } else if (const auto* shifts = a.get_if<action::StackShifts>()) {
        for (const auto& e : shifts->shifts) {
          if (e.pop != 1 || e.pushes.size() != 1) {
            qualifies = false;
            return;
          }
          targets.push_back(e.pushes[0]);
        }
      } else {
        qualifies = false;
      }
    });
  }
  if (!qualifies) return std::nullopt;
  Templates out;
  for (uint32_t t = 0; t < terminal_count; ++t) {
    LabelDfa dfa = LabelDfa::new_();
    if (!per_terminal[t].empty()) {
      const StateId accept = dfa.add_state();
      dfa.states[accept].is_accepting = true;
      std::map<std::vector<uint32_t>, StateId> shared;
      for (auto& [source, targets] : per_terminal[t]) {
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        auto [it, inserted] = shared.try_emplace(targets, 0);
        if (inserted) {
          it->second = dfa.add_state();
          for (uint32_t x : targets) dfa.add_transition(it->second, push_label(x), accept);
        }
        dfa.add_transition(0, static_cast<Label>(source), it->second);
      }
    }
    out.nwa_skeletons.emplace(t, dfa_to_nwa_skeleton(dfa));
    out.dfas.emplace(t, std::move(dfa));
  }
  return out;
}

Templates Templates::from_terminal_dfas(std::map<uint32_t, LabelDfa> dfas) {
  Templates out;
  for (const auto& [t, dfa] : dfas) out.nwa_skeletons.emplace(t, dfa_to_nwa_skeleton(dfa));
  out.dfas = std::move(dfas);
  return out;
}

}  // namespace zorvane::parser_dwa::templates::compile_dfa
