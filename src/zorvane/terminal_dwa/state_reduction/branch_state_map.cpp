#include "zorvane/terminal_dwa/state_reduction/branch_state_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l1/l1_switches.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_pass.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset.hpp"
#include "zorvane/terminal_dwa/state_reduction/switch_readers.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
namespace sw = util::switches;

namespace {

bool active(ActiveTerminalFlags flags, uint64_t t) { return t < flags.size() && flags[t]; }

// Whether a state matches or can still reach an active terminal.
bool observes_active(const lexer::Tokenizer& tokenizer, uint32_t s, ActiveTerminalFlags flags) {
  for (uint64_t t : tokenizer.matched_terminals_iter(s)) {
    if (active(flags, t)) return true;
  }
  for (uint64_t t : tokenizer.possible_future_terminals_iter(s)) {
    if (active(flags, t)) return true;
  }
  return false;
}

std::string list_text(const std::vector<uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

lexer::BitSet filtered(const lexer::BitSet& set, uint32_t terminals, ActiveTerminalFlags flags) {
  lexer::BitSet out(terminals);
  for (uint64_t t : set.iter()) {
    if (t < terminals && active(flags, t)) out.set(t);
  }
  return out;
}

// A tokenizer over `rows.size()` states (state 0 the start) with the given
// active observations and byte rows, carrying the source's terminal byte
// sets and expressions.
struct MaterialRow {
  lexer::BitSet finalizers;
  lexer::BitSet futures;
  lexer::CharTransitions<uint32_t>::Entries edges;  // ascending bytes
};
lexer::Tokenizer tokenizer_from_rows(const lexer::Tokenizer& source, std::vector<MaterialRow> rows) {
  const uint32_t terminals = source.num_terminals();
  lexer::DFA dfa = lexer::DFA::new_(rows.size());
  dfa.ensure_group_capacity(terminals);
  for (uint32_t t = 0; t < terminals; ++t) dfa.set_group_u8set(t, source.terminal_byte_support(t).value_or(lexer::U8Set()));
  for (uint32_t s = 0; s < rows.size(); ++s) {
    dfa.set_transitions_from_sorted_entries(s, std::move(rows[s].edges));
    dfa.overwrite_state_metadata(s, std::move(rows[s].finalizers), std::move(rows[s].futures));
  }
  return lexer::Tokenizer::from_parts(std::move(dfa), terminals, source.exprs());
}

// The quotient of an epsilon-free tokenizer by `map` on the active terminals
// and the vocabulary's bytes. Every member of a class must observe like its
// representative and step into the representative's target classes;
// otherwise the classes are no congruence for the branch and nothing is
// built. States that observe no active terminal are dead, and edges into
// them are dropped, on both sides of that comparison.
std::optional<lexer::Tokenizer> materialize_quotient(const lexer::Tokenizer& tokenizer, const ManyToOneIdMap& map,
                                                     ActiveTerminalFlags flags,
                                                     const state_equivalence::max_length::Presence& alphabet) {
  const uint32_t n = tokenizer.num_states();
  const uint32_t terminals = tokenizer.num_terminals();
  const uint32_t classes = map.num_internal();
  if (classes == 0 || map.original_to_internal.size() != n) return std::nullopt;
  std::vector<uint8_t> observed(n);
  for (uint32_t s = 0; s < n; ++s) observed[s] = observes_active(tokenizer, s, flags);
  std::vector<uint8_t> bytes;
  for (int b = 0; b < 256; ++b) {
    if (alphabet[b]) bytes.push_back(static_cast<uint8_t>(b));
  }
  auto projected_target = [&](uint32_t s, uint8_t b) -> uint32_t {
    if (!observed[s]) return kUnmapped;
    const auto t = tokenizer.step(s, b);
    if (!t || *t >= n || !observed[*t]) return kUnmapped;
    return map.original_to_internal[*t];
  };
  std::vector<MaterialRow> rows(classes);
  for (uint32_t c = 0; c < classes; ++c) {
    const uint32_t rep = map.representative_original_ids[c];
    if (rep >= n) return std::nullopt;
    MaterialRow& row = rows[c];
    row.finalizers = filtered(tokenizer.matched_terminal_bitset(rep), terminals, flags);
    row.futures = filtered(tokenizer.possible_future_terminals(rep), terminals, flags);
    if (!observed[rep]) {
      row.finalizers = lexer::BitSet(terminals);
      row.futures = lexer::BitSet(terminals);
    }
    for (uint8_t b : bytes) {
      const uint32_t t = projected_target(rep, b);
      if (t == kUnmapped) continue;
      if (t >= classes) return std::nullopt;
      row.edges.push_back({b, t});
    }
  }
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t c = map.original_to_internal[s];
    if (c >= classes) return std::nullopt;
    const uint32_t rep = map.representative_original_ids[c];
    if (s == rep) continue;
    if (observed[s] != observed[rep]) return std::nullopt;
    if (!observed[s]) continue;
    if (filtered(tokenizer.matched_terminal_bitset(s), terminals, flags) != rows[c].finalizers ||
        filtered(tokenizer.possible_future_terminals(s), terminals, flags) != rows[c].futures) {
      return std::nullopt;
    }
    for (uint8_t b : bytes) {
      if (projected_target(s, b) != projected_target(rep, b)) return std::nullopt;
    }
  }
  return tokenizer_from_rows(tokenizer, std::move(rows));
}

// A deterministic tokenizer from the relevant-powerset view, its start moved
// to state 0; also the tokenizer state of every view state.
std::pair<lexer::Tokenizer, std::vector<uint32_t>> materialize_view(
    const lexer::Tokenizer& tokenizer, const state_equivalence::nfa::RelevantPowersetView& view,
    ActiveTerminalFlags flags) {
  const uint32_t n = view.num_states();
  const uint32_t terminals = tokenizer.num_terminals();
  std::vector<uint32_t> order(n);
  for (uint32_t v = 0; v < n; ++v) order[v] = v;
  if (view.start < n) std::swap(order[0], order[view.start]);
  std::vector<uint32_t> position(n);
  for (uint32_t k = 0; k < n; ++k) position[order[k]] = k;
  std::vector<MaterialRow> rows(n);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t v = order[k];
    MaterialRow& row = rows[k];
    row.finalizers = lexer::BitSet(terminals);
    row.futures = lexer::BitSet(terminals);
    for (uint64_t t : view.states[v].matched_groups) {
      if (t < terminals && active(flags, t)) row.finalizers.set(t);
    }
    for (uint64_t t : view.states[v].future_groups) {
      if (t < terminals && active(flags, t)) row.futures.set(t);
    }
    for (uint32_t e = view.edge_offsets[v]; e < view.edge_offsets[v + 1]; ++e) {
      const auto [b, target] = view.edges[e];
      if (target < n) row.edges.push_back({b, position[target]});
    }
    std::sort(row.edges.begin(), row.edges.end());
  }
  return {tokenizer_from_rows(tokenizer, std::move(rows)), std::move(position)};
}

}  // namespace

std::optional<ManyToOneIdMap> inactive_dispatch_component_state_map(const lexer::Tokenizer& tokenizer,
                                                                    ActiveTerminalFlags active_terminals) {
  if (sw::disable_inactive_component_state_map()) return std::nullopt;
  const auto components = tokenizer.disjoint_dispatch_components();
  if (!components || components->empty()) return std::nullopt;
  const uint32_t n = tokenizer.num_states();
  if (n == 0) return std::nullopt;
  std::vector<uint32_t> cls(n, kUnmapped);
  std::vector<uint32_t> reps;
  auto new_class = [&](uint32_t rep) {
    reps.push_back(rep);
    return static_cast<uint32_t>(reps.size() - 1);
  };
  cls[0] = new_class(0);
  std::vector<uint32_t> inactive_states;
  for (const auto& component : *components) {
    const bool is_active = std::any_of(component.begin(), component.end(), [&](uint32_t s) {
      return s < n && observes_active(tokenizer, s, active_terminals);
    });
    for (uint32_t s : component) {
      if (s >= n || cls[s] != kUnmapped) continue;
      if (is_active) {
        cls[s] = new_class(s);
      } else {
        inactive_states.push_back(s);
      }
    }
  }
  if (!inactive_states.empty()) {
    const uint32_t c = new_class(inactive_states.front());
    for (uint32_t s : inactive_states) cls[s] = c;
  }
  for (uint32_t s = 0; s < n; ++s) {
    if (cls[s] == kUnmapped) cls[s] = new_class(s);
  }
  const auto count = static_cast<uint32_t>(reps.size());
  return ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(cls), count, std::move(reps));
}

std::optional<BranchStateMapResult> inactive_component_branch_state_map(const lexer::Tokenizer& tokenizer,
                                                                        ActiveTerminalFlags active_terminals,
                                                                        const ManyToOneIdMap* inherited_state_map,
                                                                        std::string_view branch_name) {
  if (!sw::inactive_component_branch_state_map()) return std::nullopt;
  if (!branch_filter_selects(sw::inactive_component_branch_state_map_filter(), branch_name)) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  profile_dispatch_component_activity(tokenizer, active_terminals, branch_name);
  auto map = inactive_dispatch_component_state_map(tokenizer, active_terminals);
  if (!map) return std::nullopt;
  const uint64_t source = inherited_state_map ? inherited_state_map->num_internal() : tokenizer.num_states();
  if (inherited_state_map != nullptr && map->num_internal() >= inherited_state_map->num_internal()) {
    return std::nullopt;
  }
  const double ms = util::elapsed_ms(start);
  if (compile_profile_enabled()) {
    util::ProfileLine("inactive_component_branch_state_map")
        .kv("branch", branch_name)
        .kv("source_states", tokenizer.num_states())
        .kv("inherited_reps", source)
        .kv("structural_reps", map->num_internal())
        .ms("build_ms", ms)
        .emit();
  }
  return BranchStateMapResult{std::move(*map), ms};
}

std::optional<BranchStateMapResult> build_branch_active_state_map(const lexer::Tokenizer& tokenizer,
                                                                  const vocab::Vocab& vocab,
                                                                  ActiveTerminalFlags active_terminals,
                                                                  const ManyToOneIdMap* inherited_state_map,
                                                                  std::string_view branch_name, bool bypass_policy) {
  if (!sw::branch_active_state_map()) return std::nullopt;
  if (vocab.entries().empty()) return std::nullopt;
  const uint64_t s_count = inherited_state_map ? inherited_state_map->num_internal() : tokenizer.num_states();
  if (s_count <= 1) return std::nullopt;
  const uint64_t a_count = static_cast<uint64_t>(std::count(active_terminals.begin(), active_terminals.end(), true));
  const uint64_t v_count = vocab.entries().size();

  bool requires_fast_projected = false;
  if (const auto filter = sw::branch_active_state_map_filter()) {
    if (!branch_filter_selects(filter, branch_name)) return std::nullopt;
  } else if (!bypass_policy) {
    const uint64_t product = sat_mul(s_count, v_count);
    if (branch_name.size() < 3 || !branch_name.ends_with(".l1") || a_count < 128) return std::nullopt;
    if (s_count <= 16384 && a_count <= 512 && v_count >= 50'000 && product >= 400'000'000) {
      // window 1: no limit on the result
    } else if (a_count >= 220 && a_count <= 240 && v_count >= 2 && v_count <= 4 && s_count >= 60'000) {
      const uint64_t longest = vocab.max_token_byte_len();
      if (longest < 24 || longest > 48) return std::nullopt;
      requires_fast_projected = true;
    } else if (v_count >= 2000 && v_count <= 30'000 && a_count >= 180 && a_count <= 512 && s_count >= 40'000 &&
               product >= 50'000'000) {
      requires_fast_projected = true;
    } else {
      return std::nullopt;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const auto statistic = state_equivalence::max_length::cached_statistic(vocab);
  const std::optional<std::string> mode_text = sw::branch_active_state_map_mode();
  const std::string mode = mode_text.value_or("stable");
  std::optional<ManyToOneIdMap> map;
  if (mode == "structural") {
    if (inherited_state_map != nullptr) return std::nullopt;
    map = inactive_dispatch_component_state_map(tokenizer, active_terminals);
    if (!map) return std::nullopt;
  } else if (mode == "stable" || mode == "kbounded") {
    equivalence::TerminalMask mask = active_terminals;
    map = state_equivalence::max_length::compute_state_map(tokenizer, *statistic, inherited_state_map, &mask,
                                                           mode == "kbounded", nullptr, nullptr);
  } else {
    invariant::fail_internal_invariant(fmt::format("invalid {}=\"{}\"; expected structural, stable, or kbounded",
                                                   sw::names::branch_active_state_map_mode, mode));
  }
  const uint64_t reps = map->num_internal();
  const uint64_t limit = l1::fast_projected_l1_id_map_max_tsids();
  const bool enters = limit >= reps;
  const bool selected = reps < s_count && s_count - reps >= 512 && (!requires_fast_projected || enters);
  const double ms = util::elapsed_ms(start);
  if (compile_profile_enabled()) {
    const double pct = reps > s_count ? 0.0 : static_cast<double>(s_count - reps) * 100.0 / static_cast<double>(s_count);
    util::ProfileLine("branch_active_state_map")
        .kv("branch", branch_name)
        .kv("mode", mode)
        .kv("active_terminals", a_count)
        .kv("vocab_tokens", v_count)
        .kv("horizon", statistic->max_token_len)
        .kv("source_reps", s_count)
        .kv("reps", reps)
        .kv("reduction_pct", fmt::format("{:.2f}", pct))
        .ms("ms", ms)
        .kv("requires_fast_projected", requires_fast_projected)
        .kv("enters_fast_projected", enters)
        .kv("fast_projected_max_tsids", limit)
        .kv("selected", selected)
        .emit();
  }
  if (!selected) return std::nullopt;
  return BranchStateMapResult{std::move(*map), ms};
}

bool structural_branch_tokenizer_selected(std::string_view branch, uint64_t v, uint64_t a, uint64_t s) {
  if (const auto set = sw::structural_branch_tokenizer()) {
    if (!lenient_word_on(*set)) return false;
    return branch_filter_selects(sw::structural_branch_tokenizer_filter(), branch);
  }
  if (branch == "p0.l1") return v >= 2000 && s >= 5000 && a <= 4;
  if (branch == "p4.l1") {
    return v >= 15'000 && v <= 30'000 &&
           ((s >= 30'000 && s <= 60'000 && a >= 160 && a <= 208) || (a >= 24 && a <= 64 && s >= 50'000 && s <= 80'000));
  }
  if (branch == "p2.l1") return a >= 24 && a <= 64 && v >= 60'000 && v <= 100'000 && s >= 50'000 && s <= 80'000;
  if (branch.size() < 3) return false;
  return branch.ends_with(".l1") && v >= 8000 && v <= 30'000 && a >= 128 && a <= 224 && s >= 10'000 && s <= 24'000;
}

bool materialize_branch_active_tokenizer_selected(std::string_view branch_name) {
  if (!sw::materialize_branch_active_tokenizer()) return false;
  return branch_filter_selects(sw::materialize_branch_active_tokenizer_filter(), branch_name);
}

bool materialized_tokenizer_accepted(uint64_t full_states, uint64_t local_states, uint64_t map_classes) {
  return local_states < full_states && full_states - local_states >= 1024 &&
         sat_mul(10, local_states) <= sat_mul(9, full_states) && sat_mul(4, local_states) <= sat_mul(5, map_classes);
}

std::optional<MaterializedActiveTokenizer> materialize_active_tokenizer(const lexer::Tokenizer& tokenizer,
                                                                        const vocab::Vocab& vocab,
                                                                        ActiveTerminalFlags active_terminals,
                                                                        ManyToOneIdMap state_map) {
  const uint32_t g = tokenizer.num_states();
  const uint64_t r = state_map.num_internal();
  if (state_map.original_to_internal.size() != g || r >= g) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const auto statistic = state_equivalence::max_length::cached_statistic(vocab);

  std::optional<lexer::Tokenizer> local;
  std::vector<uint32_t> full_to_local;
  if (tokenizer.has_epsilon_transitions()) {
    const std::vector<bool> flags(active_terminals.begin(), active_terminals.end());
    auto built = state_equivalence::nfa::try_build_relevant_powerset_view(tokenizer, statistic->presence, &flags,
                                                                          &state_map, std::nullopt);
    auto* view = std::get_if<state_equivalence::nfa::RelevantPowersetView>(&built);
    if (view == nullptr) invariant::fail_internal_invariant("unbounded relevant-powerset construction cannot abort");
    if (view->num_states() == 0 || view->start >= view->num_states() || !view->raw_to_view) return std::nullopt;
    auto [t, position] = materialize_view(tokenizer, *view, active_terminals);
    const auto& raw_to_view = *view->raw_to_view;
    if (raw_to_view.size() < g) return std::nullopt;
    full_to_local.resize(g);
    for (uint32_t s = 0; s < g; ++s) {
      const uint32_t v = raw_to_view[s];
      if (v >= position.size()) return std::nullopt;
      full_to_local[s] = position[v];
    }
    local.emplace(std::move(t));
  } else {
    state_map.isolate_original(0);
    state_map.reorder_internal_by_representative_key(artifact::start_state_first_key);
    if (state_map.original_to_internal.empty() || state_map.original_to_internal[0] != 0) return std::nullopt;
    local = materialize_quotient(tokenizer, state_map, active_terminals, statistic->presence);
    if (!local) return std::nullopt;
    full_to_local = state_map.original_to_internal;
  }
  if (!materialized_tokenizer_accepted(g, local->num_states(), r)) return std::nullopt;
  return MaterializedActiveTokenizer{std::move(*local), CertifiedFullToSynthesizedStateMap{std::move(full_to_local)},
                                     util::elapsed_ms(start)};
}

void profile_dispatch_component_activity(const lexer::Tokenizer& tokenizer, ActiveTerminalFlags active_terminals,
                                         std::string_view branch_name) {
  if (!sw::profile_inactive_components()) return;
  const auto components = tokenizer.disjoint_dispatch_components();
  if (!components) {
    util::ProfileLine("dispatch_component_activity").kv("branch", branch_name).kv("available", false).emit();
    return;
  }
  std::vector<uint64_t> active_ids;
  for (size_t t = 0; t < active_terminals.size(); ++t) {
    if (active_terminals[t]) active_ids.push_back(t);
  }
  util::ProfileLine("dispatch_component_activity")
      .kv("branch", branch_name)
      .kv("available", true)
      .kv("components", components->size())
      .kv("active_terminal_count", active_ids.size())
      .kv("active_terminal_ids", list_text(active_ids))
      .emit();
  for (size_t i = 0; i < components->size(); ++i) {
    const auto& component = (*components)[i];
    std::vector<uint64_t> observed;
    for (uint32_t s : component) {
      for (uint64_t t : tokenizer.matched_terminals_iter(s)) observed.push_back(t);
      for (uint64_t t : tokenizer.possible_future_terminals_iter(s)) observed.push_back(t);
    }
    std::sort(observed.begin(), observed.end());
    observed.erase(std::unique(observed.begin(), observed.end()), observed.end());
    std::vector<uint64_t> active_observed;
    for (uint64_t t : observed) {
      if (active(active_terminals, t)) active_observed.push_back(t);
    }
    util::ProfileLine("dispatch_component_activity_component")
        .kv("branch", branch_name)
        .kv("component", i)
        .kv("states", component.size())
        .kv("observed_terminals", list_text(observed))
        .kv("active_observed_terminals", list_text(active_observed))
        .kv("active", !active_observed.empty())
        .emit();
  }
}

}  // namespace zorvane::terminal_dwa
