#include "zorvane/terminal_dwa/l2p/native/builder_buffers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/native/native_determinize.hpp"

namespace zorvane::terminal_dwa::l2p::native_builder {
namespace {

void send(native_pipeline::NativeSink& sink, uint32_t source, int32_t label, uint32_t target, const Weight& w) {
  sink.append_transition(source, label, target, w.last_tsid, w.exact, w.bits);
}

}  // namespace

EventBuffers::EventBuffers(std::vector<uint8_t> is_root, uint32_t final_state,
                           std::optional<uint32_t> ignore_terminal, uint32_t num_tsids, bool compact)
    : is_root_(std::move(is_root)),
      final_state_(final_state),
      ignore_terminal_(ignore_terminal),
      num_tsids_(num_tsids) {
  if (compact) compact_.emplace();
}

Weight EventBuffers::cached_leaf_weight(std::span<const uint32_t> tokens) const {
  return Weight::from_tokens(tokens, num_tsids_);
}

void EventBuffers::add_match_from_sources(std::span<const uint32_t> rows, uint32_t label, uint32_t target,
                                          const Weight& weight) {
  for (uint32_t r : rows) {
    if (ignore_terminal_ == label && !is_root(r)) {
      auto [it, fresh] = buffered_epsilons_.try_emplace({r, target}, weight);
      if (!fresh) it->second = Weight::union_(it->second, weight);
    } else if (compact_) {
      compact_->push(r, static_cast<int32_t>(label), target, weight);
    } else {
      auto [it, fresh] = buffered_transitions_.try_emplace({r, static_cast<int32_t>(label), target}, weight);
      if (!fresh) it->second = Weight::union_(it->second, weight);
    }
  }
}

void EventBuffers::add_leaf_token_from_sources(std::span<const uint32_t> rows, uint32_t label, uint32_t token) {
  if (ignore_terminal_ == label) {
    const uint32_t one[] = {token};
    add_match_from_sources(rows, label, final_state_, cached_leaf_weight(one));
    return;
  }
  for (uint32_t r : rows) leaf_tokens_[{r, label}].push_back(token);
}

void EventBuffers::defer_future_leaf(uint32_t row, uint32_t state, uint32_t token) {
  auto& groups = deferred_future_groups_[row];
  auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == state; });
  if (it == groups.end()) {
    groups.emplace_back(state, std::vector<uint32_t>{});
    it = groups.end() - 1;
  }
  it->second.push_back(token);
}

void EventBuffers::add_colored_leaf(uint32_t row, uint32_t state, uint32_t colour, const Weight& weight) {
  BufferedLeafTransition& entry = colored_leaf_transitions_[{row, state, colour}];
  entry.weight = entry.weight ? Weight::union_(*entry.weight, weight) : weight;
}

void EventBuffers::flush_edges(native_pipeline::NativeSink& sink) {
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, Weight>> epsilons(buffered_epsilons_.begin(),
                                                                         buffered_epsilons_.end());
  std::sort(epsilons.begin(), epsilons.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, w] : epsilons) sink.append_epsilon(key.first, key.second, w.last_tsid, w.exact, w.bits);
  buffered_epsilons_.clear();
  if (compact_) compact_->flush(sink);
  std::vector<std::pair<TransitionKey, Weight>> transitions(buffered_transitions_.begin(),
                                                            buffered_transitions_.end());
  std::sort(transitions.begin(), transitions.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, w] : transitions) send(sink, std::get<0>(key), std::get<1>(key), std::get<2>(key), w);
  buffered_transitions_.clear();
}

bool EventBuffers::flush(native_pipeline::NativeSink& sink, bool factored, bool profile, Futures futures,
                         ColourTerminals colour_terminals, FlushCounters& counters) {
  if (factored && colored_leaf_transitions_.empty()) return flush_factored(sink, profile, futures, counters);
  flush_plain(sink, futures, colour_terminals, counters);
  return true;
}

void EventBuffers::flush_plain(native_pipeline::NativeSink& sink, Futures futures,
                               ColourTerminals colour_terminals, FlushCounters& counters) {
  uint64_t t = native_detail::now_ns();
  std::map<uint32_t, std::map<uint32_t, BufferedLeafTransition>> leaves;
  for (auto& [key, tokens] : leaf_tokens_) {
    auto& entry = leaves[key.first][key.second];
    entry.tokens.insert(entry.tokens.end(), tokens.begin(), tokens.end());
  }
  leaf_tokens_.clear();
  counters.flush_leaf_ms += native_detail::elapsed_ms(t);
  t = native_detail::now_ns();
  for (const auto& [row, groups] : deferred_future_groups_) {
    for (const auto& [state, tokens] : groups) {
      const std::vector<uint32_t>* fut = futures(state);
      ZORVANE_ASSERT(fut != nullptr, "no futures recorded for state {}", state);
      for (uint32_t terminal : *fut) {
        if (ignore_terminal_ == terminal) continue;
        auto& entry = leaves[row][terminal];
        entry.tokens.insert(entry.tokens.end(), tokens.begin(), tokens.end());
        counters.future_terminal_additions += tokens.size();
      }
    }
  }
  deferred_future_groups_.clear();
  for (const auto& [key, colored] : colored_leaf_transitions_) {
    const auto& [row, state, colour] = key;
    for (uint32_t terminal : colour_terminals(state, colour)) {
      auto& entry = leaves[row][terminal];
      if (colored.weight) entry.weight = entry.weight ? Weight::union_(*entry.weight, *colored.weight) : colored.weight;
      entry.tokens.insert(entry.tokens.end(), colored.tokens.begin(), colored.tokens.end());
    }
  }
  colored_leaf_transitions_.clear();
  counters.flush_future_ms += native_detail::elapsed_ms(t);
  flush_edges(sink);
  t = native_detail::now_ns();
  for (const auto& [row, labels] : leaves) {
    for (const auto& [label, entry] : labels) {
      Weight w = cached_leaf_weight(entry.tokens);
      if (entry.weight) w = Weight::union_(*entry.weight, w);
      if (!w.is_empty()) send(sink, row, static_cast<int32_t>(label), final_state_, w);
    }
  }
  counters.flush_weight_ms += native_detail::elapsed_ms(t);
}

bool EventBuffers::flush_factored(native_pipeline::NativeSink& sink, bool profile, Futures futures,
                                  FlushCounters& counters) {
  if (leaf_tokens_.size() > kMaxFactored) return false;
  std::vector<Weight> coefficients;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> contributions;
  for (const auto& [key, tokens] : leaf_tokens_) {
    contributions.emplace_back(key.first, key.second, static_cast<uint32_t>(coefficients.size()));
    coefficients.push_back(cached_leaf_weight(tokens));
  }
  for (const auto& [row, groups] : deferred_future_groups_) {
    for (const auto& [state, tokens] : groups) {
      if (tokens.empty()) continue;
      if (coefficients.size() >= kMaxFactored) return false;
      const auto index = static_cast<uint32_t>(coefficients.size());
      coefficients.push_back(cached_leaf_weight(tokens));
      const std::vector<uint32_t>* fut = futures(state);
      ZORVANE_ASSERT(fut != nullptr, "no futures recorded for state {}", state);
      for (uint32_t terminal : *fut) {
        if (ignore_terminal_ == terminal) continue;
        if (contributions.size() >= kMaxFactored) return false;
        contributions.emplace_back(row, terminal, index);
        counters.future_terminal_additions += tokens.size();
      }
      if (coefficients.size() > kMaxFactored || contributions.size() > kMaxFactored) return false;
    }
  }
  leaf_tokens_.clear();
  deferred_future_groups_.clear();
  flush_edges(sink);
  const uint64_t t = native_detail::now_ns();
  std::sort(contributions.begin(), contributions.end());
  for (size_t i = 0; i < contributions.size();) {
    const uint32_t row = std::get<0>(contributions[i]);
    const uint32_t label = std::get<1>(contributions[i]);
    Weight w;
    for (; i < contributions.size() && std::get<0>(contributions[i]) == row &&
           std::get<1>(contributions[i]) == label;
         ++i) {
      w = Weight::union_(w, coefficients[std::get<2>(contributions[i])]);
    }
    if (!w.is_empty()) send(sink, row, static_cast<int32_t>(label), final_state_, w);
  }
  counters.flush_weight_ms += native_detail::elapsed_ms(t);
  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][native_factored_leaf] coefficients={} contributions={} "
                           "exact_source_order=true\n",
                           coefficients.size(), contributions.size())
                   .c_str(),
               stderr);
  }
  return true;
}

std::string EventBuffers::buffers_line() const {
  size_t nonempty = 0;
  for (const auto& [key, tokens] : leaf_tokens_) nonempty += tokens.empty() ? 0 : 1;
  const size_t transitions = buffered_transitions_.size() + (compact_ ? compact_->size() : 0);
  return fmt::format(
      "[zorvane/profile][native_builder_buffers] sparse_leaf_slots={} nonempty_leaf_slots={} "
      "estimated_entry_bytes={} transitions={} epsilons={}",
      leaf_tokens_.size(), nonempty, 48 * leaf_tokens_.size(), transitions, buffered_epsilons_.size());
}

}  // namespace zorvane::terminal_dwa::l2p::native_builder
