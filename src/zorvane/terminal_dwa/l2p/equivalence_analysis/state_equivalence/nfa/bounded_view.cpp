#include <algorithm>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

namespace {

[[noreturn]] void fail(const char* what) { invariant::fail_internal_invariant(std::string(what)); }

TokenBoundedAnalysisTopology unbounded(TopologyOrWork built, const char* message) {
  if (auto* t = std::get_if<TokenBoundedAnalysisTopology>(&built)) return std::move(*t);
  fail(message);
}

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

BoundedAnalysisView materialize_bounded_analysis_view(const lexer::Tokenizer& tokenizer,
                                                      const std::vector<bool>* active_terminals,
                                                      const ConfigList& configurations, uint32_t start,
                                                      std::shared_ptr<const std::vector<uint32_t>> transitions,
                                                      std::vector<uint32_t> raw_to_view) {
  const uint32_t n = tokenizer.num_states();
  std::vector<equivalence::FlatDfaState> records(n);
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t one[] = {r};
    records[r] = {filtered_config_groups(tokenizer, one, active_terminals, true),
                  filtered_config_groups(tokenizer, one, active_terminals, false)};
  }
  BoundedAnalysisView view;
  view.states.reserve(configurations.size());
  for (const auto& config : configurations) {
    for (uint32_t r : config) {
      if (r >= n) fail("configuration member outside the lexer");
    }
    if (config.size() == 1) {
      view.states.push_back(records[config[0]]);
      continue;
    }
    equivalence::FlatDfaState st;
    for (uint32_t r : config) {
      st.matched_groups.insert(st.matched_groups.end(), records[r].matched_groups.begin(),
                               records[r].matched_groups.end());
      st.future_groups.insert(st.future_groups.end(), records[r].future_groups.begin(),
                              records[r].future_groups.end());
    }
    sort_unique(st.matched_groups);
    sort_unique(st.future_groups);
    view.states.push_back(std::move(st));
  }
  view.transitions = std::move(transitions);
  view.start = start;
  view.raw_to_view = std::move(raw_to_view);
  return view;
}

BoundedAnalysisView TokenBoundedAnalysisTopology::materialize_already_projected(
    const lexer::Tokenizer& tokenizer, const std::vector<bool>* active_terminals) const {
  return materialize_bounded_analysis_view(tokenizer, active_terminals, *configs, start_config, transitions,
                                           *raw_start_configs);
}

BoundedAnalysisView TokenBoundedAnalysisTopology::materialize(const lexer::Tokenizer& tokenizer,
                                                              const std::vector<bool>* active_terminals) const {
  if (active_terminals == nullptr) return materialize_already_projected(tokenizer, nullptr);
  const auto active = raw_active_language_states(tokenizer, *active_terminals);
  ConfigIds ids;
  ConfigList projected;
  std::vector<uint32_t> projection(configs->size());
  for (size_t i = 0; i < configs->size(); ++i) {
    Config kept;
    for (uint32_t r : (*configs)[i]) {
      if (r < active.size() && active[r]) kept.push_back(r);
    }
    projection[i] = intern_config(std::move(kept), ids, projected);
  }
  // Configurations that differ only in inactive states share one row; a
  // later write replaces an earlier one. Edges into a configuration left
  // empty are dropped: nothing active can follow there.
  auto table = std::make_shared<std::vector<uint32_t>>(projected.size() * 256, kNoConfig);
  for (size_t i = 0; i < configs->size(); ++i) {
    if (projected[projection[i]].empty()) continue;
    for (int b = 0; b < 256; ++b) {
      const uint32_t t = (*transitions)[i * 256 + b];
      if (t == kNoConfig) continue;
      if (t >= projection.size()) fail("topology transition outside its configurations");
      if (projected[projection[t]].empty()) continue;
      (*table)[size_t{projection[i]} * 256 + b] = projection[t];
    }
  }
  std::vector<uint32_t> raw_to_view(*raw_start_configs);
  for (uint32_t& v : raw_to_view) {
    if (v != kNoConfig) v = projection.at(v);
  }
  return materialize_bounded_analysis_view(tokenizer, active_terminals, projected, projection.at(start_config),
                                           std::move(table), std::move(raw_to_view));
}

BoundedAnalysisView build_bounded_analysis_view_with_trie(const lexer::Tokenizer& tokenizer,
                                                          std::span<const size_t> seeds,
                                                          std::span<const std::string> tokens,
                                                          const std::vector<bool>* active_terminals,
                                                          const TokenBoundedAnalysisTrie* trie) {
  const auto topology =
      unbounded(build_bounded_analysis_topology_impl(tokenizer, nullptr, seeds, tokens, false, false, false, nullptr,
                                                     std::nullopt, trie),
                "unbounded token analysis topology build");
  return topology.materialize(tokenizer, active_terminals);
}

BoundedAnalysisView build_token_bounded_analysis_view_from_combined_starts(const lexer::Tokenizer& tokenizer,
                                                                           std::span<const size_t> seeds,
                                                                           std::span<const std::string> tokens,
                                                                           const std::vector<bool>* active_terminals) {
  const auto topology =
      unbounded(build_bounded_analysis_topology_impl(tokenizer, nullptr, seeds, tokens, true, true, false, nullptr,
                                                     std::nullopt, nullptr),
                "unbounded token analysis topology build");
  return topology.materialize(tokenizer, active_terminals);
}

BoundedAnalysisView build_bounded_analysis_view_from_combined_starts_prefix_only_with_trie(
    const lexer::Tokenizer& tokenizer, std::span<const size_t> seeds, std::span<const std::string> tokens,
    const std::vector<bool>* active_terminals, const TokenBoundedAnalysisTrie* trie) {
  const auto topology =
      unbounded(build_bounded_analysis_topology_impl(tokenizer, nullptr, seeds, tokens, true, true, false, nullptr,
                                                     std::nullopt, trie),
                "unbounded prefix-only token analysis topology build");
  return topology.materialize(tokenizer, active_terminals);
}

BoundedAnalysisView build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<uint32_t>> flat_transitions,
    std::span<const size_t> seeds, std::span<const std::string> tokens, const std::vector<bool>* active_terminals,
    bool tokens_sorted, const TokenBoundedAnalysisTrie* trie) {
  const auto topology =
      unbounded(build_bounded_analysis_topology_impl(tokenizer, std::move(flat_transitions), seeds, tokens, false,
                                                     true, tokens_sorted, active_terminals, std::nullopt, trie),
                "unbounded token analysis topology build");
  return topology.materialize_already_projected(tokenizer, active_terminals);
}

std::variant<std::pair<BoundedAnalysisView, TokenBoundedAnalysisWork>, TokenBoundedAnalysisWork>
try_build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<uint32_t>> flat_transitions,
    std::span<const size_t> seeds, std::span<const std::string> tokens, const std::vector<bool>* active_terminals,
    uint64_t max_configurations, uint64_t max_trie_visits, bool tokens_sorted, const TokenBoundedAnalysisTrie* trie) {
  auto built = build_bounded_analysis_topology_impl(tokenizer, std::move(flat_transitions), seeds, tokens, false,
                                                    true, tokens_sorted, active_terminals,
                                                    TokenBoundedAnalysisBudget{max_configurations, max_trie_visits},
                                                    trie);
  if (auto* w = std::get_if<TokenBoundedAnalysisWork>(&built)) return *w;
  const auto& topology = std::get<TokenBoundedAnalysisTopology>(built);
  return std::make_pair(topology.materialize_already_projected(tokenizer, active_terminals), topology.work);
}

namespace {

uint32_t powerset_state_of(const RelevantPowersetView& powerset, size_t raw) {
  const auto& map = *powerset.raw_to_view;
  if (raw >= map.size()) fail("raw state is outside relevant-powerset domain");
  const uint32_t s = map[raw];
  if (s == kNoConfig) fail("relevant-powerset view must map every raw lexer state");
  if (s >= powerset.num_states()) fail("relevant-powerset raw-start map produced an invalid view state");
  return s;
}

}  // namespace

BoundedAnalysisView build_bounded_analysis_view_from_relevant_powerset(const RelevantPowersetView& powerset,
                                                                       std::span<const size_t> seeds,
                                                                       std::span<const std::string> tokens) {
  const uint32_t states = powerset.num_states();
  std::vector<uint16_t> column(256, 0xFFFF);
  for (size_t i = 0; i < powerset.relevant_byte_list.size(); ++i) {
    column[powerset.relevant_byte_list[i]] = static_cast<uint16_t>(i);
  }
  const size_t columns = powerset.relevant_byte_list.size();
  if (powerset.edge_offsets.size() < size_t{states} + 1) fail("relevant-powerset row offsets do not cover its states");
  std::vector<uint32_t> dense(size_t{states} * columns, kNoConfig);
  for (uint32_t s = 0; s < states; ++s) {
    const uint32_t from = powerset.edge_offsets[s], to = powerset.edge_offsets[s + 1];
    if (from > to || to > powerset.edges.size()) fail("relevant-powerset row offsets out of order");
    for (uint32_t e = from; e < to; ++e) {
      const auto [b, y] = powerset.edges[e];
      if (column[b] == 0xFFFF || y >= states) fail("relevant-powerset edge outside its table");
      dense[size_t{s} * columns + column[b]] = y;
    }
  }
  const ByteTrie prefix_trie = build_byte_trie(tokens);
  std::vector<std::string> suffixes;
  for (const auto& t : tokens) {
    for (size_t p = 0; p < t.size(); ++p) suffixes.push_back(t.substr(p));
  }
  const ByteTrie suffix_trie = build_byte_trie(suffixes);

  std::vector<uint32_t> seed_states;
  for (size_t seed : seeds) seed_states.push_back(powerset_state_of(powerset, seed));
  std::sort(seed_states.begin(), seed_states.end());
  seed_states.erase(std::unique(seed_states.begin(), seed_states.end()), seed_states.end());
  if (powerset.start >= states) fail("relevant-powerset start outside its states");

  std::vector<bool> kept(states, false);
  std::vector<ByteBits> used(states, ByteBits{});
  mark_relevant_powerset_trie_trajectories(powerset, dense, column, columns, seed_states, prefix_trie, kept, used);
  const uint32_t start_root[] = {powerset.start};
  mark_relevant_powerset_trie_trajectories(powerset, dense, column, columns, start_root, suffix_trie, kept, used);
  kept[powerset.start] = true;

  std::vector<uint32_t> view_id(states, kNoConfig);
  BoundedAnalysisView view;
  for (uint32_t s = 0; s < states; ++s) {
    if (!kept[s]) continue;
    view_id[s] = view.num_states();
    view.states.push_back(powerset.states.at(s));
  }
  // Only the edges a token walk took survive: the analyses never see a
  // transition that no token can make.
  auto table = std::make_shared<std::vector<uint32_t>>(size_t{view.num_states()} * 256, kNoConfig);
  for (uint32_t s = 0; s < states; ++s) {
    if (!kept[s]) continue;
    for (uint32_t e = powerset.edge_offsets[s]; e < powerset.edge_offsets[s + 1]; ++e) {
      const auto [b, y] = powerset.edges[e];
      if ((used[s][b / 64] >> (b % 64) & 1) == 0) continue;
      (*table)[size_t{view_id[s]} * 256 + b] = view_id[y];
    }
  }
  view.raw_to_view.assign(powerset.raw_to_view->size(), kNoConfig);
  for (size_t seed : seeds) {
    const uint32_t v = view_id[powerset_state_of(powerset, seed)];
    if (v == kNoConfig) fail("raw analysis seed was not retained");
    view.raw_to_view[seed] = v;
  }
  view.start = view_id[powerset.start];
  if (view.start == kNoConfig) fail("relevant-powerset start state was not retained");
  view.transitions = std::move(table);
  return view;
}

std::vector<size_t> map_raw_starts(const BoundedAnalysisView& view, std::span<const size_t> raw_states) {
  std::vector<size_t> out;
  out.reserve(raw_states.size());
  for (size_t raw : raw_states) {
    if (raw >= view.raw_to_view.size()) fail("raw state is outside bounded NFA analysis domain");
    const uint32_t v = view.raw_to_view[raw];
    if (v == kNoConfig) fail("raw state was not seeded into bounded NFA analysis");
    if (v >= view.num_states()) fail("bounded raw-start map produced an invalid view state");
    out.push_back(v);
  }
  return out;
}

std::vector<size_t> map_raw_starts(const RelevantPowersetView& view, std::span<const size_t> raw_states) {
  std::vector<size_t> out;
  out.reserve(raw_states.size());
  for (size_t raw : raw_states) out.push_back(powerset_state_of(view, raw));
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
