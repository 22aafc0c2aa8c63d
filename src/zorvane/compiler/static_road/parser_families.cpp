#include "zorvane/compiler/static_road/parser_families.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/compiler/dynamic_road/macro_join.hpp"
#include "zorvane/compiler/static_road/family_helpers.hpp"
#include "zorvane/compiler/static_road/graph_records.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/difference.hpp"
#include "zorvane/weighted_automata/minimize.hpp"

namespace zorvane::compiler::static_road {

namespace {

using Clock = std::chrono::steady_clock;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using weight::Weight;

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

NWA as_nwa(const TerminalAutomaton& automaton) {
  if (const NWA* n = automaton.nwa()) return *n;
  return automaton.dwa()->to_nwa();
}

uint64_t automaton_states(const TerminalAutomaton& a) { return a.dwa() ? a.dwa()->num_states() : a.nwa()->num_states(); }
uint64_t automaton_transitions(const TerminalAutomaton& a) {
  return a.dwa() ? a.dwa()->num_transitions() : a.nwa()->num_transitions();
}

// The longest run of each terminal along the automaton's paths, saturating
// at 8; only non-empty weights are followed.
std::map<uint32_t, uint8_t> terminal_runs(const NWA& nwa) {
  constexpr uint32_t kNone = UINT32_MAX;
  std::map<uint32_t, uint8_t> runs;
  std::set<std::tuple<uint32_t, uint32_t, uint8_t>> seen;
  std::deque<std::tuple<uint32_t, uint32_t, uint8_t>> queue;
  auto push = [&](uint32_t s, uint32_t p, uint8_t n) {
    if (seen.emplace(s, p, n).second) queue.emplace_back(s, p, n);
  };
  for (const auto s : nwa.start_states()) push(s, kNone, 0);
  while (!queue.empty()) {
    const auto [s, p, n] = queue.front();
    queue.pop_front();
    if (s >= nwa.num_states()) continue;
    const auto& state = nwa.states()[s];
    for (const auto& e : state.epsilons) {
      if (!e.weight.is_empty()) push(e.target, p, n);
    }
    for (const auto& [label, targets] : state.transitions) {
      if (label < 0) continue;
      const auto l = static_cast<uint32_t>(label);
      const uint8_t m = p == l ? static_cast<uint8_t>(std::min<int>(n + 1, 8)) : uint8_t{1};
      auto& best = runs[l];
      best = std::max(best, m);
      for (const auto& t : targets) {
        if (!t.weight.is_empty()) push(t.target, l, m);
      }
    }
  }
  return runs;
}

DWA parser_effect_for_power(uint32_t terminal, uint32_t power, const ParserBuildInputs& inputs,
                            const artifact::InternalIdMap& id_map) {
  DWA chain;
  for (uint32_t i = 0; i < power; ++i) {
    const auto next = chain.add_state();
    chain.add_transition(i, static_cast<weighted_automata::Label>(terminal), next, Weight::all());
  }
  chain.set_final_weight(power, Weight::all());
  return build_parser_dwa_from_terminal_dwa_with_precomputed_templates(TerminalAutomaton(std::move(chain)), id_map,
                                                                       inputs, false);
}

bool effects_equal(const DWA& a, const DWA& b) {
  auto diff = weighted_automata::find_difference(a, b);
  if (!diff) {
    invariant::fail_internal_invariant(
        fmt::format("terminal-run parser-effect certificate comparison failed: {}", diff.error().message()));
  }
  return !diff->has_value();
}

struct RunMode {
  uint32_t terminal = UINT32_MAX;  // UINT32_MAX: no run
  uint8_t length = 0;
  auto operator<=>(const RunMode&) const = default;
};

DWA rewrite_capped_runs(const NWA& old, const std::map<uint32_t, uint8_t>& caps) {
  NWA out;
  std::map<std::pair<uint32_t, RunMode>, uint32_t> ids;
  std::deque<std::pair<uint32_t, RunMode>> queue;
  auto id_of = [&](uint32_t s, RunMode mode) {
    auto [it, fresh] = ids.try_emplace({s, mode}, 0);
    if (fresh) {
      it->second = out.add_state();
      if (s < old.num_states() && old.states()[s].final_weight) out.set_final_weight(it->second, *old.states()[s].final_weight);
      queue.emplace_back(s, mode);
    }
    return it->second;
  };
  std::vector<uint32_t> starts;
  for (const auto s : old.start_states()) starts.push_back(id_of(s, RunMode{}));
  out.set_start_states(starts);
  while (!queue.empty()) {
    const auto [s, mode] = queue.front();
    queue.pop_front();
    if (s >= old.num_states()) continue;
    const uint32_t x = ids.at({s, mode});
    const auto& state = old.states()[s];
    for (const auto& e : state.epsilons) {
      if (!e.weight.is_empty()) out.add_epsilon(x, id_of(e.target, mode), e.weight);
    }
    for (const auto& [label, targets] : state.transitions) {
      const auto cap = label >= 0 ? caps.find(static_cast<uint32_t>(label)) : caps.end();
      for (const auto& t : targets) {
        if (t.weight.is_empty()) continue;
        if (cap == caps.end()) {
          out.add_transition(x, label, id_of(t.target, RunMode{}), t.weight);
          continue;
        }
        const auto l = static_cast<uint32_t>(label);
        const uint8_t c = cap->second;
        const bool in_run = mode.terminal == l;
        if (in_run && mode.length >= c) {
          // The terminal is dropped; its token weight stays on the step.
          out.add_epsilon(x, id_of(t.target, mode), t.weight);
          continue;
        }
        const RunMode next{l, static_cast<uint8_t>(in_run ? std::min<int>(mode.length + 1, c) : 1)};
        out.add_transition(x, label, id_of(t.target, next), t.weight);
      }
    }
  }
  auto det = weighted_automata::determinize(out);
  if (!det) {
    invariant::fail_internal_invariant(
        fmt::format("certified terminal-run rewrite determinization failed: {}", det.error().message()));
  }
  return weighted_automata::minimize_owned(std::move(*det));
}

std::string format_map(const std::map<uint32_t, uint8_t>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", k, v);
    first = false;
  }
  return out + "}";
}

}  // namespace

void FinalIdMapCell::publish(artifact::InternalIdMap map) {
  std::lock_guard lock(mutex_);
  ZORVANE_ASSERT(!map_.has_value(), "parser final ID map is published once");
  map_ = std::move(map);
}

std::optional<artifact::InternalIdMap> FinalIdMapCell::get() const {
  std::lock_guard lock(mutex_);
  return map_;
}

std::vector<runtime::SpecialTokenTerminal> special_token_terminals_of(const grammar::GrammarDef& grammar) {
  std::vector<runtime::SpecialTokenTerminal> out;
  for (const grammar::Terminal& t : grammar.terminals) {
    if (const auto* s = t.as<grammar::Terminal::SpecialToken>()) out.push_back({s->id, s->token_id});
  }
  std::ranges::sort(out, [](const runtime::SpecialTokenTerminal& a, const runtime::SpecialTokenTerminal& b) {
    return std::tie(a.token_id, a.terminal_id) < std::tie(b.token_id, b.terminal_id);
  });
  return out;
}

graph::CollapseSummary collapse_certified_terminal_runs(TerminalDwaFamilies& families, const glr::GLRTable& table,
                                                        const glr::AnalyzedGrammar& analyzed,
                                                        const Templates* templates, const vocab::Vocab& vocab) {
  graph::CollapseSummary summary;
  if (util::switches::disable_certified_terminal_run_collapse() || !families.l2p_family) return summary;
  auto& family = *families.l2p_family;
  summary.states_before = summary.states_after = automaton_states(family.artifact);
  summary.transitions_before = summary.transitions_after = automaton_transitions(family.artifact);
  const NWA nwa = as_nwa(family.artifact);
  const auto runs = terminal_runs(nwa);
  std::map<uint32_t, uint8_t> candidates;
  for (const auto& [t, n] : runs) {
    if (n == 8) candidates[t] = n;
  }
  summary.candidates = candidates.size();
  if (candidates.empty()) return summary;
  const auto c0 = Clock::now();
  std::map<uint32_t, uint8_t> caps;
  if (!analyzed.direct_regular_automaton || !table.action.empty()) {
    const ParserBuildInputs inputs{&table, &analyzed, templates, &vocab, nullptr};
    for (const auto& [t, unused] : candidates) {
      const bool verify = util::switches::verify_terminal_run_certificates();
      std::vector<DWA> effects;
      effects.push_back(parser_effect_for_power(t, 1, inputs, family.id_map));
      std::vector<bool> equal(9, false);  // equal[k]: E(k) = E(k+1)
      for (uint32_t v = 2; v <= 8; ++v) {
        effects.push_back(parser_effect_for_power(t, v, inputs, family.id_map));
        equal[v - 1] = effects_equal(effects[v - 2], effects[v - 1]);
      }
      for (uint32_t k = 1; k <= 6; ++k) {
        if (equal[k] && (!verify || equal[k + 1])) {
          caps[t] = static_cast<uint8_t>(k);
          break;
        }
      }
    }
  }
  summary.certificate_ms = util::elapsed_ms(c0);
  summary.caps = caps.size();
  if (!caps.empty()) {
    const auto r0 = Clock::now();
    DWA rewritten = rewrite_capped_runs(nwa, caps);
    summary.states_after = rewritten.num_states();
    summary.transitions_after = rewritten.num_transitions();
    family.artifact = TerminalAutomaton(std::move(rewritten));
    summary.rewrite_ms = util::elapsed_ms(r0);
  }
  if (util::switches::profile_compile() || util::switches::debug_certified_terminal_runs()) {
    print_line(fmt::format("[zorvane/profile][certified_terminal_runs] candidates={} caps={} states={}->{} "
                           "transitions={}->{} certificate_ms={:.3f} rewrite_ms={:.3f}",
                           format_map(candidates), format_map(caps), summary.states_before, summary.states_after,
                           summary.transitions_before, summary.transitions_after, summary.certificate_ms,
                           summary.rewrite_ms));
  }
  return summary;
}

namespace {

std::optional<MappedDwa> build_parser_dwa_for_terminal_family(const char* name,
                                                              const std::optional<MappedTerminalAutomaton>& family,
                                                              const ParserBuildInputs& inputs, bool no_epsilon) {
  if (!family) return std::nullopt;
  artifact::InternalIdMap id_map = family->id_map;
  bool immediate = true;
  std::optional<DWA> dwa = try_build_immediate_parser_dwa(family->artifact, inputs);
  if (!dwa) {
    immediate = false;
    dwa = build_parser_dwa_from_terminal_dwa_with_precomputed_templates(family->artifact, id_map, inputs, no_epsilon);
  }
  if (util::switches::profile_compile_summary_on()) {
    print_line(fmt::format("[zorvane/profile][parser_dwa_family] family={} terminal_states={} terminal_transitions={} "
                           "parser_states={} parser_transitions={} immediate_fast_path={}",
                           name, automaton_states(family->artifact), automaton_transitions(family->artifact),
                           dwa->num_states(), dwa->num_transitions(), immediate));
  }
  return MappedDwa{std::move(*dwa), std::move(id_map)};
}

void add_into(artifact::ParserTopAccept& into, artifact::ParserTopAccept from) {
  for (auto& [k, w] : from.parser_top_accept) {
    auto [it, fresh] = into.parser_top_accept.try_emplace(k, w);
    if (!fresh) it->second = Weight::union_(it->second, w);
  }
  for (auto& [k, parts] : from.parser_top_accept_parts) {
    auto& list = into.parser_top_accept_parts[k];
    list.insert(list.end(), parts.begin(), parts.end());
  }
  for (auto& [k, w] : from.direct_regular_l1_complete_by_terminal) {
    auto [it, fresh] = into.direct_regular_l1_complete_by_terminal.try_emplace(k, w);
    if (!fresh) it->second = Weight::union_(it->second, w);
  }
}

}  // namespace

MappedParser build_and_merge_parser_dwa_families(const TerminalDwaFamilies& families, const ParserBuildInputs& inputs,
                                                 const FinalIdMapCell* final_id_map_cell) {
  const auto t0 = Clock::now();
  const bool no_epsilon = inputs.tokenizer == nullptr || !inputs.tokenizer->has_epsilon_transitions();
  const bool direct_regular = inputs.analyzed->direct_regular_automaton.has_value();
  using MappedTop = artifact::MappedArtifact<artifact::ParserTopAccept>;
  std::optional<MappedTop> l1_direct, l2p_direct, special_direct;
  if (direct_regular) {
    if (families.l1_family) {
      if (auto w = try_build_immediate_terminal_completion_weights(families.l1_family->artifact, inputs)) {
        artifact::ParserTopAccept top;
        top.direct_regular_l1_complete_by_terminal = std::move(*w);
        l1_direct = MappedTop{std::move(top), families.l1_family->id_map};
      }
    }
    auto parts_of = [&](const std::optional<MappedTerminalAutomaton>& f, std::optional<MappedTop>& out) {
      if (!f) return;
      if (auto parts = try_build_direct_regular_parser_top_accept_parts(f->artifact, inputs)) {
        artifact::ParserTopAccept top;
        top.parser_top_accept_parts = std::move(*parts);
        out = MappedTop{std::move(top), f->id_map};
      }
    };
    parts_of(families.l2p_family, l2p_direct);
    parts_of(families.extra_family, special_direct);
    if (inputs.templates == nullptr || inputs.templates->dfas.empty()) {
      ZORVANE_ASSERT(!families.l1_family || l1_direct, "direct-regular L1 family must have an exact direct acceptance path");
      ZORVANE_ASSERT(!families.l2p_family || l2p_direct,
                     "direct-regular L2P family must have an exact direct acceptance path");
      ZORVANE_ASSERT(!families.extra_family || special_direct,
                     "direct-regular special-token family must have an exact direct acceptance path");
    }
  }
  static const std::optional<MappedTerminalAutomaton> kNone;
  auto [l1, l2p] = macro_join(
      "parser_family_builds",
      [&] { return build_parser_dwa_for_terminal_family("l1", l1_direct ? kNone : families.l1_family, inputs, no_epsilon); },
      [&] {
        return build_parser_dwa_for_terminal_family("l2p", l2p_direct ? kNone : families.l2p_family, inputs, no_epsilon);
      });
  auto special =
      build_parser_dwa_for_terminal_family("special", special_direct ? kNone : families.extra_family, inputs, no_epsilon);
  std::vector<MappedDwa> dwas;
  for (auto* d : {&l1, &l2p, &special}) {
    if (*d) dwas.push_back(std::move(**d));
  }
  std::vector<MappedTop> directs;
  for (auto* d : {&l1_direct, &l2p_direct, &special_direct}) {
    if (*d) directs.push_back(std::move(**d));
  }
  const uint32_t tokenizer_states = inputs.tokenizer ? inputs.tokenizer->num_states() : 0;
  const uint32_t vocab_max = inputs.vocab->max_token_id();
  const uint32_t max_token = std::max(families.max_original_token_id().value_or(vocab_max), vocab_max);

  if (directs.empty()) {
    if (final_id_map_cell != nullptr) {
      if (auto final_map = final_id_map_cell->get()) {
        for (auto& d : dwas) d = MappedDwa::remap_into_existing_common(std::move(d), *final_map);
      }
    }
    auto [merged, overlay] = merge_mapped_parser_dwas_with_top_accept(std::move(dwas), tokenizer_states, max_token);
    artifact::ParserTopAccept top;
    top.parser_top_accept = std::move(overlay);
    return MappedParser{{std::move(merged.artifact), std::move(top)}, std::move(merged.id_map)};
  }

  // Largest tokenizer-state class count first; a stable sort keeps the
  // family order among equals, so the result never depends on scheduling.
  std::ranges::stable_sort(directs, [](const MappedTop& a, const MappedTop& b) {
    return a.id_map.tokenizer_states.num_internal() > b.id_map.tokenizer_states.num_internal();
  });
  MappedTop primary = std::move(directs.front());
  for (size_t i = 1; i < directs.size(); ++i) {
    auto pair = MappedTop::pair_forced_common(std::move(primary), std::move(directs[i]));
    add_into(pair.first, std::move(pair.second));
    primary = MappedTop{std::move(pair.first), std::move(pair.id_map)};
  }
  MappedParser out;
  const char* id_order = "parts";
  if (dwas.empty()) {
    out = MappedParser{{DWA(), std::move(primary.artifact)}, std::move(primary.id_map)};
  } else {
    MappedDwa merged = merge_mapped_parser_dwas(std::move(dwas), tokenizer_states, max_token);
    if (merged.id_map.tokenizer_states.num_internal() >= primary.id_map.tokenizer_states.num_internal()) {
      id_order = "primary";
      auto pair = MappedDwa::pair_forced_common(std::move(merged), std::move(primary));
      out = MappedParser{{std::move(pair.first), std::move(pair.second)}, std::move(pair.id_map)};
    } else {
      auto pair = MappedTop::pair_forced_common(std::move(primary), std::move(merged));
      out = MappedParser{{std::move(pair.second), std::move(pair.first)}, std::move(pair.id_map)};
    }
  }
  // Huge part lists become one union weight (memoised by part identities).
  const auto h0 = Clock::now();
  const size_t terminal_count = inputs.analyzed->num_terminals;
  auto& top = out.artifact.second;
  uint64_t refs_before = 0, max_before = 0, refs_after = 0, collapsed = 0;
  for (const auto& [label, parts] : top.parser_top_accept_parts) {
    refs_before += parts.size();
    max_before = std::max<uint64_t>(max_before, parts.size());
  }
  std::map<std::vector<uintptr_t>, Weight> unions;
  for (auto it = top.parser_top_accept_parts.begin(); it != top.parser_top_accept_parts.end();) {
    auto& parts = it->second;
    std::ranges::stable_sort(parts, {}, [](const Weight& w) { return w.identity(); });
    parts.erase(std::unique(parts.begin(), parts.end(),
                            [](const Weight& a, const Weight& b) { return a.identity() == b.identity(); }),
                parts.end());
    if (parts.size() >= 128 && parts.size() + 5 >= terminal_count) {
      std::vector<uintptr_t> key;
      for (const Weight& w : parts) key.push_back(w.identity());
      auto u = unions.find(key);
      if (u == unions.end()) u = unions.emplace(std::move(key), Weight::union_all_direct(parts)).first;
      auto [slot, fresh] = top.parser_top_accept.try_emplace(it->first, u->second);
      if (!fresh) slot->second = Weight::union_(slot->second, u->second);
      ++collapsed;
      it = top.parser_top_accept_parts.erase(it);
    } else {
      refs_after += parts.size();
      ++it;
    }
  }
  const double huge_ms = util::elapsed_ms(h0);
  if (util::switches::profile_compile_summary_on()) {
    std::set<uintptr_t> distinct;
    for (const auto& [label, parts] : top.parser_top_accept_parts) {
      for (const Weight& w : parts) distinct.insert(w.identity());
    }
    print_line(fmt::format(
        "[zorvane/profile][parser_dwa_merge] mode=top_accept_parts l1_direct={} l2p_direct={} special_direct={} "
        "id_order={} labels={} part_refs={} unique_part_weights={} huge_collapsed_labels={} huge_part_refs_before={} "
        "huge_part_refs_after={} huge_max_parts_before={} huge_unique_unions={} huge_collapse_ms={:.3f} states={} "
        "transitions={} total_ms={:.3f}",
        l1_direct.has_value(), l2p_direct.has_value(), special_direct.has_value(), id_order,
        top.parser_top_accept_parts.size(), refs_after, distinct.size(), collapsed, refs_before, refs_after,
        max_before, unions.size(), huge_ms, out.artifact.first.num_states(), out.artifact.first.num_transitions(),
        util::elapsed_ms(t0)));
  }
  return out;
}

}  // namespace zorvane::compiler::static_road
