// Edge buffers, leaves, future-terminal caches and the single flush of the
// ordinary terminal NWA builder.
#include <algorithm>
#include <chrono>
#include <tuple>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/terminal_nwa_builder.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void union_into(absl::flat_hash_map<std::tuple<uint32_t, int32_t, uint32_t>, weight::Weight>& map,
                std::tuple<uint32_t, int32_t, uint32_t> key, const weight::Weight& w) {
  auto [it, inserted] = map.try_emplace(key, w);
  if (!inserted) it->second = weight::Weight::union_(it->second, w);
}

struct LeafEntry {
  TokenList tokens;
  std::optional<weight::Weight> weight;
};

}  // namespace

bool RootFragmentBuffers::empty() const {
  for (const auto& per_node : leaf_tokens) {
    for (const auto& [t, tokens] : per_node) {
      if (!tokens.empty()) return false;
    }
  }
  for (const auto& groups : deferred_future_groups) {
    if (!groups.empty()) return false;
  }
  return colored_leaf_transitions.empty() && buffered_transitions.empty() && buffered_epsilons.empty();
}

void TerminalNwaBuilder::add_match_from_sources(std::span<const uint32_t> sources, uint32_t terminal,
                                                uint32_t target, const weight::Weight& w) {
  for (uint32_t s : sources) {
    const bool root = s < is_root_.size() && is_root_[s];
    if (ignore_terminal_ == terminal && !root) {
      auto [it, inserted] = buffers_.buffered_epsilons.try_emplace(std::make_pair(s, target), w);
      if (!inserted) it->second = weight::Weight::union_(it->second, w);
    } else {
      union_into(buffers_.buffered_transitions, {s, static_cast<int32_t>(terminal), target}, w);
    }
  }
}

void TerminalNwaBuilder::add_leaf_token_from_sources(std::span<const uint32_t> sources, uint32_t terminal,
                                                     uint32_t token) {
  if (ignore_terminal_ == terminal) {
    const uint32_t one[1] = {token};
    add_match_from_sources(sources, terminal, final_state_, uniform_values(one));
    return;
  }
  for (uint32_t s : sources) {
    if (buffers_.leaf_tokens.size() <= s) buffers_.leaf_tokens.resize(static_cast<size_t>(s) + 1);
    buffers_.leaf_tokens[s][terminal].push_back(token);
  }
}

std::vector<uint32_t> TerminalNwaBuilder::possible_future_terminals_for_state(uint32_t state) {
  auto [it, inserted] = future_terminals_by_state_.try_emplace(state);
  if (inserted) {
    for (uint64_t t : tokenizer_->possible_future_terminals_iter(state)) {
      const auto terminal = static_cast<uint32_t>(t);
      if (terminal_active(terminal)) it->second.push_back(terminal);
    }
  }
  return it->second;
}

void TerminalNwaBuilder::populate_future_terminal_color_cache(uint32_t state) { (void)color_groups(state); }

const TerminalNwaBuilder::ColorGroups& TerminalNwaBuilder::color_groups(uint32_t state) {
  auto [it, inserted] = future_color_cache_.try_emplace(state);
  if (inserted) {
    ColorGroups& cg = it->second;
    std::map<uint32_t, std::vector<uint32_t>> by_color;
    for (uint64_t t : tokenizer_->possible_future_terminals_iter(state)) {
      const auto terminal = static_cast<uint32_t>(t);
      if (!terminal_active(terminal)) continue;
      if (ignore_terminal_ == terminal) {
        cg.ignore_in_future = true;
        continue;
      }
      const uint32_t c = color_of(terminal);
      auto [group, fresh] = by_color.try_emplace(c);
      if (fresh) cg.colors.push_back(c);
      group->second.push_back(terminal);
    }
    cg.groups.assign(by_color.begin(), by_color.end());
  }
  return it->second;
}

void TerminalNwaBuilder::add_leaves_at_end_state(std::span<const uint32_t> sources, uint32_t end_state,
                                                 uint32_t token) {
  auto ignore_leaf = [&] {
    if (!ignore_terminal_) return;
    if (color_groups(end_state).ignore_in_future) {
      profile_.nwa_future_terminal_additions += sources.size();
      add_leaf_token_from_sources(sources, *ignore_terminal_, token);
    }
  };
  if (coloring_active_) {
    ignore_leaf();
    const ColorGroups& cg = color_groups(end_state);
    for (uint32_t c : cg.colors) {
      for (uint32_t n : sources) {
        profile_.nwa_future_terminal_additions += 1;
        buffers_.colored_leaf_transitions[{n, end_state, c}].tokens.push_back(token);
      }
    }
    return;
  }
  if (defer_uncolored_future_leaves_) {
    ignore_leaf();
    for (uint32_t n : sources) {
      if (buffers_.deferred_future_groups.size() <= n) buffers_.deferred_future_groups.resize(static_cast<size_t>(n) + 1);
      auto& groups = buffers_.deferred_future_groups[n];
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == end_state; });
      if (it == groups.end()) {
        groups.emplace_back(end_state, TokenList{});
        it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == end_state; });
        ZORVANE_ASSERT(it != groups.end(), "just pushed deferred future group");
      }
      it->second.push_back(token);
    }
    return;
  }
  const auto futures = possible_future_terminals_for_state(end_state);
  profile_.nwa_future_terminal_additions += futures.size() * sources.size();
  for (uint32_t t : futures) add_leaf_token_from_sources(sources, t, token);
}

void TerminalNwaBuilder::add_future_weighted_match_from_sources(std::span<const uint32_t> sources,
                                                                uint32_t end_state, const weight::Weight& w) {
  if (coloring_active_) {
    const ColorGroups& cg = color_groups(end_state);
    if (ignore_terminal_ && cg.ignore_in_future) {
      profile_.nwa_future_terminal_additions += sources.size();
      add_match_from_sources(sources, *ignore_terminal_, final_state_, w);
    }
    if (!w.is_empty()) {
      for (uint32_t c : cg.colors) {
        for (uint32_t n : sources) {
          profile_.nwa_future_terminal_additions += 1;
          auto& entry = buffers_.colored_leaf_transitions[{n, end_state, c}];
          entry.weight = entry.weight ? weight::Weight::union_(*entry.weight, w) : w;
        }
      }
    }
    return;
  }
  const auto futures = possible_future_terminals_for_state(end_state);
  profile_.nwa_future_terminal_additions += futures.size() * sources.size();
  for (uint32_t t : futures) add_match_from_sources(sources, t, final_state_, w);
}

weight::Weight TerminalNwaBuilder::cached_leaf_weight(TokenList tokens) {
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  if (auto it = leaf_weights_.find(tokens); it != leaf_weights_.end()) return it->second;
  weight::Weight w = uniform_values(tokens);
  leaf_weights_.emplace(std::move(tokens), w);
  return w;
}

RootFragmentBuffers TerminalNwaBuilder::take_buffers() {
  RootFragmentBuffers out = std::move(buffers_);
  buffers_ = RootFragmentBuffers{};
  return out;
}

void TerminalNwaBuilder::replace_buffers(RootFragmentBuffers buffers) { buffers_ = std::move(buffers); }

void TerminalNwaBuilder::flush_transition_buffer() {
  weighted_automata::NWA& nwa = *nwa_;
  RootFragmentBuffers buffers = take_buffers();
  const size_t num_states = nwa.num_states();

  auto start = Clock::now();
  std::vector<std::map<uint32_t, LeafEntry>> leaf_maps(num_states);
  for (size_t s = 0; s < buffers.leaf_tokens.size(); ++s) {
    for (auto& [t, tokens] : buffers.leaf_tokens[s]) {
      if (tokens.empty()) continue;
      ZORVANE_ASSERT(s < num_states, "leaf source node {} out of bounds ({} states)", s, num_states);
      auto& entry = leaf_maps[s][t].tokens;
      entry.insert(entry.end(), tokens.begin(), tokens.end());
    }
  }
  profile_.nwa_flush_leaf_ms += ms_since(start);

  bool any_deferred = false;
  for (const auto& groups : buffers.deferred_future_groups) {
    for (const auto& [e, tokens] : groups) any_deferred = any_deferred || !tokens.empty();
  }
  if (any_deferred) {
    absl::flat_hash_map<uint32_t, std::vector<uint32_t>> futures;
    for (const auto& groups : buffers.deferred_future_groups) {
      for (const auto& [e, tokens] : groups) {
        if (!futures.contains(e)) futures.emplace(e, possible_future_terminals_for_state(e));
      }
    }
    for (size_t s = 0; s < buffers.deferred_future_groups.size(); ++s) {
      for (const auto& [e, tokens] : buffers.deferred_future_groups[s]) {
        if (tokens.empty()) continue;
        ZORVANE_ASSERT(s < num_states, "deferred future source node {} out of bounds ({} states)", s, num_states);
        for (uint32_t t : futures.at(e)) {
          if (ignore_terminal_ == t) continue;  // recorded during the walk
          profile_.nwa_future_terminal_additions += tokens.size();
          auto& entry = leaf_maps[s][t].tokens;
          entry.insert(entry.end(), tokens.begin(), tokens.end());
        }
      }
    }
  }

  start = Clock::now();
  for (auto& [key, value] : buffers.colored_leaf_transitions) {
    const auto [s, e, c] = key;
    const bool has_weight = value.weight && !value.weight->is_empty();
    if (value.tokens.empty() && !has_weight) continue;
    ZORVANE_ASSERT(s < num_states, "buffered leaf transition source state must exist");
    const ColorGroups& cg = color_groups(e);
    auto group = std::lower_bound(cg.groups.begin(), cg.groups.end(), c,
                                  [](const auto& g, uint32_t color) { return g.first < color; });
    if (group == cg.groups.end() || group->first != c) continue;
    for (uint32_t t : group->second) {
      LeafEntry& entry = leaf_maps[s][t];
      entry.tokens.insert(entry.tokens.end(), value.tokens.begin(), value.tokens.end());
      if (value.weight) {
        entry.weight = entry.weight ? weight::Weight::union_(*entry.weight, *value.weight) : *value.weight;
      }
    }
  }
  profile_.nwa_flush_future_ms += ms_since(start);

  start = Clock::now();
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, weight::Weight>> epsilons(
      buffers.buffered_epsilons.begin(), buffers.buffered_epsilons.end());
  std::sort(epsilons.begin(), epsilons.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, w] : epsilons) {
    ZORVANE_ASSERT(key.first < num_states, "buffered epsilon source state must exist");
    nwa.add_epsilon(key.first, key.second, w);
  }
  std::vector<std::pair<std::tuple<uint32_t, int32_t, uint32_t>, weight::Weight>> transitions(
      buffers.buffered_transitions.begin(), buffers.buffered_transitions.end());
  std::sort(transitions.begin(), transitions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, w] : transitions) {
    const auto [s, t, target] = key;
    ZORVANE_ASSERT(s < num_states, "buffered transition source state must exist");
    nwa.add_transition(s, t, target, w);
  }
  for (size_t s = 0; s < leaf_maps.size(); ++s) {
    for (auto& [t, entry] : leaf_maps[s]) {
      weight::Weight w = entry.weight.value_or(weight::Weight::empty());
      if (!entry.tokens.empty()) {
        weight::Weight lw = cached_leaf_weight(std::move(entry.tokens));
        w = w.is_empty() ? lw : weight::Weight::union_(w, lw);
      }
      if (!w.is_empty()) nwa.add_transition(static_cast<uint32_t>(s), static_cast<int32_t>(t), final_state_, w);
    }
  }
  profile_.nwa_flush_weight_ms += ms_since(start);
}

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
