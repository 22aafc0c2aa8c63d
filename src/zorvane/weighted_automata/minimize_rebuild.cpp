// Merged-state builders and the rebuild of classes into an output DWA.
#include <algorithm>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/minimize_support.hpp"

namespace zorvane::weighted_automata {

void MergedStateBuilder::add_transition(Label label, uint32_t target_class, Weight weight) {
  auto [it, inserted] = transitions.try_emplace(label);
  if (inserted) it->second.first = target_class;
  it->second.second.push_back(std::move(weight));
}

void merge_state_into_builder(StateId state, uint32_t builder, const DWA& dwa,
                              const std::vector<uint32_t>& class_of_state,
                              std::vector<MergedStateBuilder>& builders) {
  const auto& states = dwa.states();
  ZORVANE_ASSERT(state < states.size() && builder < builders.size(),
                 "merged state {} or builder {} out of range", state, builder);
  MergedStateBuilder& b = builders[builder];
  const DWAState& st = states[state];
  if (st.final_weight) b.final_weights.push_back(*st.final_weight);
  auto it = st.transitions.entries();
  while (auto e = it.next()) {
    if (e->target >= states.size() || e->target >= class_of_state.size()) continue;
    const uint32_t c = class_of_state[e->target];
    if (c == kNoClass || e->weight->is_empty()) continue;
    b.add_transition(e->label, c, *e->weight);
  }
}

bool parse_coalesce_token_ranges_switch(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v(util::trim_ascii(*value));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  });
  return !(v.empty() || v == "0" || v == "false");
}

bool reconstruction_token_range_coalescing_enabled() {
  static const bool enabled =
      parse_coalesce_token_ranges_switch(util::switches::weight_union_coalesce_token_ranges());
  return enabled;
}

Weight batch_build_weight(std::vector<Weight>&& weights) {
  std::vector<Weight> list = std::move(weights);
  return reconstruction_token_range_coalescing_enabled() ? Weight::union_all_reconstruction(list)
                                                         : Weight::union_all(list);
}

DWA reconstruct_dwa(StateId start, const std::vector<uint32_t>& class_of_state,
                    std::vector<MergedStateBuilder>&& builders) {
  using Clock = std::chrono::steady_clock;
  const bool profile = weighted_dwa_minimize_profile_enabled();
  ZORVANE_ASSERT(start < class_of_state.size() || class_of_state.empty(),
                 "start state {} outside the class-of-state array", start);
  uint64_t final_pending = 0, max_final_pending = 0, final_over_16 = 0;
  uint64_t transition_batches = 0, transition_pending = 0, max_transition_pending = 0,
           transition_over_16 = 0;
  double final_ms = 0, transition_ms = 0, insert_ms = 0;

  std::vector<DWAState> states;
  states.reserve(builders.size());
  for (MergedStateBuilder& b : builders) {
    DWAState st;
    if (profile) {
      final_pending += b.final_weights.size();
      max_final_pending = std::max<uint64_t>(max_final_pending, b.final_weights.size());
      final_over_16 += b.final_weights.size() > 16;
    }
    auto t0 = profile ? Clock::now() : Clock::time_point{};
    if (!b.final_weights.empty()) {
      Weight f = batch_build_weight(std::move(b.final_weights));
      if (!f.is_empty()) st.final_weight = std::move(f);
    }
    if (profile) final_ms += util::elapsed_ms(t0);
    DwaRowMap row;
    for (auto& [label, entry] : b.transitions) {
      if (profile) {
        ++transition_batches;
        transition_pending += entry.second.size();
        max_transition_pending = std::max<uint64_t>(max_transition_pending, entry.second.size());
        transition_over_16 += entry.second.size() > 16;
      }
      auto t1 = profile ? Clock::now() : Clock::time_point{};
      Weight w = batch_build_weight(std::move(entry.second));
      if (profile) transition_ms += util::elapsed_ms(t1);
      if (w.is_empty()) continue;
      auto t2 = profile ? Clock::now() : Clock::time_point{};
      row.insert_or_assign(label, WeightedTarget{entry.first, std::move(w)});
      if (profile) insert_ms += util::elapsed_ms(t2);
    }
    st.transitions = DwaTransitionMap::owned(std::move(row));
    states.push_back(std::move(st));
  }
  const size_t output_states = states.size();
  uint32_t start_class = start < class_of_state.size() ? class_of_state[start] : kNoClass;
  if (start_class == kNoClass) start_class = 0;
  if (states.empty()) states.emplace_back();
  DWA out(std::move(states), start_class);
  builders.clear();
  if (profile) {
    util::ProfileLine("weighted_dwa_minimize_reconstruct")
        .kv("output_states", output_states)
        .kv("final_pending_weights", final_pending)
        .kv("max_final_pending_weights", max_final_pending)
        .kv("final_batches_over_16", final_over_16)
        .ms("final_union_ms", final_ms)
        .kv("transition_batches", transition_batches)
        .kv("transition_pending_weights", transition_pending)
        .kv("max_transition_pending_weights", max_transition_pending)
        .kv("transition_batches_over_16", transition_over_16)
        .ms("transition_union_ms", transition_ms)
        .ms("insert_ms", insert_ms)
        .emit();
  }
  return out;
}

}  // namespace zorvane::weighted_automata
