#include "zorvane/terminal_dwa/l2p/nwa_builder/trie_walk.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <string>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/compiler/possible_matches/possible_matches_computer.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/terminal_nwa_builder.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {

namespace {

using Clock = std::chrono::steady_clock;
using weighted_automata::NWA;
using weighted_automata::NWAState;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<bool> root_flags(size_t num_states, const NodesByTokenizerState& roots) {
  std::vector<bool> is_root(num_states, false);
  for (const auto& [state, nodes] : roots) {
    for (uint32_t n : nodes) {
      ZORVANE_ASSERT(n < num_states, "root node {} out of bounds ({} states)", n, num_states);
      is_root[n] = true;
    }
  }
  return is_root;
}

std::optional<std::vector<uint8_t>> active_copy(std::span<const uint8_t> active) {
  return std::vector<uint8_t>(active.begin(), active.end());
}

}  // namespace

size_t root_trie_task_count(size_t threads) {
  auto text = util::switches::l2p_root_trie_tasks();
  if (!text) return threads;
  std::string_view v = *text;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return threads;
  size_t value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size() || value == 0) return threads;
  return value;
}

namespace {

struct WorkItem {
  std::span<const uint8_t> segment;
  const vocab::VocabPrefixTreeNode* child;
};

struct Fragment {
  NWA nwa;
  TerminalDwaBuildProfile profile;
  RootFragmentBuffers buffers;
};

uint64_t reachable_count(const vocab::VocabPrefixTreeNode& node) {
  const vocab::u128 n = node.reachable_token_ids.count();
  return n > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(n);
}

// Appends the edges of `from` beyond the first `base_epsilons` epsilon edges
// and the per-label counts of `base` to `to`, mapping targets.
template <class Map>
void append_new_edges(const NWAState& from, const NWAState& base, NWAState& to, Map map) {
  for (size_t i = base.epsilons.size(); i < from.epsilons.size(); ++i) {
    to.epsilons.push_back({map(from.epsilons[i].target), from.epsilons[i].weight});
  }
  for (const auto& [label, list] : from.transitions) {
    auto it = base.transitions.find(label);
    const size_t skip = it == base.transitions.end() ? 0 : it->second.size();
    for (size_t i = skip; i < list.size(); ++i) to.transitions[label].push_back({map(list[i].target), list[i].weight});
  }
}

void merge_buffers(RootFragmentBuffers& into, RootFragmentBuffers&& from, const auto& map) {
  for (size_t s = 0; s < from.leaf_tokens.size(); ++s) {
    for (auto& [t, tokens] : from.leaf_tokens[s]) {
      const uint32_t m = map(static_cast<uint32_t>(s));
      if (into.leaf_tokens.size() <= m) into.leaf_tokens.resize(static_cast<size_t>(m) + 1);
      auto& list = into.leaf_tokens[m][t];
      list.insert(list.end(), tokens.begin(), tokens.end());
    }
  }
  for (size_t s = 0; s < from.deferred_future_groups.size(); ++s) {
    for (auto& [e, tokens] : from.deferred_future_groups[s]) {
      const uint32_t m = map(static_cast<uint32_t>(s));
      if (into.deferred_future_groups.size() <= m) into.deferred_future_groups.resize(static_cast<size_t>(m) + 1);
      auto& groups = into.deferred_future_groups[m];
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == e; });
      if (it == groups.end()) {
        groups.emplace_back(e, TokenList{});
        it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == e; });
        ZORVANE_ASSERT(it != groups.end(), "just pushed deferred future group");
      }
      it->second.insert(it->second.end(), tokens.begin(), tokens.end());
    }
  }
  for (auto& [key, value] : from.colored_leaf_transitions) {
    const auto [s, e, c] = key;
    auto& entry = into.colored_leaf_transitions[{map(s), e, c}];
    entry.tokens.insert(entry.tokens.end(), value.tokens.begin(), value.tokens.end());
    if (value.weight) entry.weight = entry.weight ? weight::Weight::union_(*entry.weight, *value.weight) : value.weight;
  }
  for (auto& [key, w] : from.buffered_transitions) {
    const auto [s, t, target] = key;
    auto [it, inserted] = into.buffered_transitions.try_emplace({map(s), t, map(target)}, w);
    if (!inserted) it->second = weight::Weight::union_(it->second, w);
  }
  for (auto& [key, w] : from.buffered_epsilons) {
    auto [it, inserted] = into.buffered_epsilons.try_emplace({map(key.first), map(key.second)}, w);
    if (!inserted) it->second = weight::Weight::union_(it->second, w);
  }
}

}  // namespace

NodesByTokenizerState seed_root_nodes_inner(const lexer::Tokenizer& tokenizer, NWA& nwa, uint32_t start_state,
                                            const artifact::InternalIdMap& id_map,
                                            std::optional<std::span<const uint8_t>> filter) {
  NodesByTokenizerState roots;
  const artifact::ManyToOneIdMap& classes = id_map.tokenizer_states;
  const weight::TokenSet all_tokens = weight::TokenSet::range(0, id_map.max_internal_token_id());
  const auto dispatch_roots = tokenizer.deterministic_dispatch_roots();
  for (uint32_t i = 0; i < classes.num_internal(); ++i) {
    std::optional<uint32_t> chosen;
    if (filter) {
      for (uint32_t member : classes.internal_to_originals[i]) {
        if (member < filter->size() && (*filter)[member] != 0) {
          chosen = member;
          break;
        }
      }
    } else if (i < classes.representative_original_ids.size() &&
               classes.representative_original_ids[i] != artifact::kUnmapped) {
      // A class without members has no state to start from.
      chosen = classes.representative_original_ids[i];
    }
    if (!chosen) continue;
    const uint32_t r = nwa.add_state();
    nwa.add_epsilon(start_state, r, weight::Weight::from_token_set_for_tsid(i, all_tokens));
    if (*chosen == 0 && dispatch_roots) {
      for (uint32_t d : *dispatch_roots) roots[d].push_back(r);
    } else {
      roots[*chosen].push_back(r);
    }
  }
  return roots;
}

NodesByTokenizerState seed_root_nodes_filtered(const lexer::Tokenizer& tokenizer, NWA& nwa, uint32_t start_state,
                                               const artifact::InternalIdMap& id_map, std::span<const uint8_t> filter) {
  ZORVANE_ASSERT(filter.size() == tokenizer.num_states(), "seed filter must cover the raw tokenizer-state domain");
  return seed_root_nodes_inner(tokenizer, nwa, start_state, id_map, filter);
}

TerminalDwaBuildProfile build_nwa_via_trie_walk(
    const lexer::Tokenizer& tokenizer, const classify::TerminalColoring& coloring, bool coloring_active,
    std::optional<uint32_t> ignore_terminal, NWA& nwa, uint32_t final_state, uint32_t num_tsids,
    const vocab::VocabPrefixTreeNode& root, const NodesByTokenizerState& roots,
    compiler::possible_matches::PossibleMatchesComputer& possible_matches,
    std::optional<std::span<const uint32_t>> flat_table, std::span<const uint8_t> active_terminals) {
  const std::vector<bool> is_root = root_flags(nwa.num_states(), roots);
  const bool forced = util::switches::l2p_parallel_root_trie();
  const bool disabled = util::switches::disable_l2p_parallel_root_trie();
  const bool self_loop_skip = !disabled && util::switches::enable_l2p_self_loop_subtree_skip();
  const size_t threads = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const bool parallel = !disabled && !self_loop_skip && root.children.size() >= 2 && threads >= 2 &&
                        (forced || reachable_count(root) > 511);
  const uint32_t num_lexer_states = tokenizer.num_states();

  auto make_builder = [&](NWA& target, compiler::possible_matches::PossibleMatchesComputer& pm,
                          std::vector<bool> flags) {
    return TerminalNwaBuilder(tokenizer, coloring, pm, target, num_tsids, final_state, ignore_terminal,
                              std::move(flags), coloring_active, active_copy(active_terminals), num_lexer_states,
                              flat_table);
  };

  if (!parallel) {
    TerminalNwaBuilder builder = make_builder(nwa, possible_matches, is_root);
    auto start = Clock::now();
    builder.build_from_trie(root, roots);
    builder.profile().nwa_trie_walk_ms = ms_since(start);
    start = Clock::now();
    builder.flush_transition_buffer();
    builder.profile().nwa_flush_ms = ms_since(start);
    return builder.profile();
  }

  const NWA base = nwa;
  const size_t base_size = base.num_states();
  std::vector<WorkItem> items;
  const size_t root_length = root.prefix.size();
  for (const vocab::VocabPrefixTreeNode& child : root.children) {
    ZORVANE_ASSERT(child.prefix.size() > root_length, "prefix-tree child is not longer than its parent");
    items.push_back(WorkItem{std::span<const uint8_t>(child.prefix.data() + root_length, child.prefix.size() - root_length),
                             &child});
  }
  // Largest subtrees first; ties keep child order so runs are repeatable.
  std::stable_sort(items.begin(), items.end(), [](const WorkItem& a, const WorkItem& b) {
    return reachable_count(*a.child) > reachable_count(*b.child);
  });
  const size_t group_count = std::max<size_t>(1, std::min(root_trie_task_count(threads), items.size()));
  std::vector<std::vector<WorkItem>> groups(group_count);
  std::vector<uint64_t> loads(group_count, 0);
  for (const WorkItem& item : items) {
    const size_t g = static_cast<size_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
    loads[g] += reachable_count(*item.child);
    groups[g].push_back(item);
  }

  std::vector<Fragment> fragments(group_count);
  auto walk_start = Clock::now();
  tbb::parallel_for(size_t{0}, group_count, [&](size_t g) {
    Fragment& fragment = fragments[g];
    fragment.nwa = base;
    compiler::possible_matches::PossibleMatchesComputer pm(tokenizer);
    TerminalNwaBuilder builder = make_builder(fragment.nwa, pm, is_root);
    const auto start = Clock::now();
    for (const WorkItem& item : groups[g]) {
      NodesByTokenizerState open = builder.process_child_segment(item.segment, *item.child, roots);
      if (!open.empty()) builder.build_from_trie(*item.child, open);
    }
    builder.profile().nwa_trie_walk_ms = ms_since(start);
    fragment.profile = builder.profile();
    fragment.buffers = builder.take_buffers();
  });
  const double walk_ms = ms_since(walk_start);

  RootFragmentBuffers merged;
  TerminalDwaBuildProfile sums;
  for (Fragment& fragment : fragments) {
    const size_t n = nwa.num_states();
    const uint32_t delta = static_cast<uint32_t>(n - base_size);
    auto map = [&](uint32_t s) { return s < base_size ? s : s + delta; };
    auto [states, starts] = std::move(fragment.nwa).into_parts();
    auto& target = nwa.states_mut();
    for (size_t s = 0; s < base_size; ++s) append_new_edges(states[s], base.states()[s], target[s], map);
    for (size_t s = base_size; s < states.size(); ++s) {
      NWAState state;
      state.final_weight = states[s].final_weight;
      append_new_edges(states[s], NWAState{}, state, map);
      target.push_back(std::move(state));
    }
    merge_buffers(merged, std::move(fragment.buffers), map);
    sums.add(fragment.profile);
  }

  compiler::possible_matches::PossibleMatchesComputer& pm = possible_matches;
  TerminalNwaBuilder main_builder = make_builder(nwa, pm, root_flags(nwa.num_states(), roots));
  main_builder.replace_buffers(std::move(merged));
  const auto flush_start = Clock::now();
  main_builder.flush_transition_buffer();
  const double flush_ms = ms_since(flush_start);

  TerminalDwaBuildProfile profile = sums;
  const TerminalDwaBuildProfile& flush = main_builder.profile();
  profile.nwa_trie_walk_ms = walk_ms;
  profile.nwa_flush_ms = flush_ms;
  profile.nwa_flush_leaf_ms = flush.nwa_flush_leaf_ms;
  profile.nwa_flush_future_ms = flush.nwa_flush_future_ms;
  profile.nwa_flush_weight_ms = flush.nwa_flush_weight_ms;
  profile.nwa_future_terminal_additions = sums.nwa_future_terminal_additions + flush.nwa_future_terminal_additions;
  return profile;
}

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
