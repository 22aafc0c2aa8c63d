// Depth-2 determinisation: for NWAs whose accepted words have at most two
// labels, list every state's accepted words with their weights (one dynamic
// programme in reverse topological order) and build the fixed-shape DWA:
// start state, one state per first label, one shared accept state.
#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/determinize_internal.hpp"

namespace zorvane::weighted_automata {
namespace {

// A word of zero, one or two labels, ordered lexicographically with a proper
// prefix first. Unused slots stay 0 and never take part in comparisons.
struct ShortWord {
  uint8_t len = 0;
  std::array<Label, 2> labels{};

  size_t size() const { return len; }
  Label operator[](size_t i) const { return labels[i]; }
  // `label` followed by `rest` (which has at most one label).
  static ShortWord prepend(Label label, const ShortWord& rest) {
    return ShortWord{static_cast<uint8_t>(rest.len + 1), {label, rest.len ? rest.labels[0] : 0}};
  }
  friend bool operator<(const ShortWord& a, const ShortWord& b) {
    return std::lexicographical_compare(a.labels.begin(), a.labels.begin() + a.len,
                                        b.labels.begin(), b.labels.begin() + b.len);
  }
};
using AcceptedWords = std::map<ShortWord, Weight>;

constexpr const char* kDeepPathMessage =
    "depth-2 determinization received an accepted path deeper than two labels";

void check_target(const NWA& nwa, StateId t) {
  ZORVANE_ASSERT(t < nwa.num_states(), "index out of bounds: the len is {} but the index is {}",
                 nwa.num_states(), t);
}

}  // namespace

Result<DWA> determinize_depth2(const NWA& nwa) {
  if (!nwa.is_acyclic())
    return std::unexpected(
        compilation_error("depth-2 weighted determinization supports only acyclic NWAs"));
  const bool profile = detail::profile_determinize_enabled();
  // Many short-lived unions: prune the interners once at the end.
  weight::WeightInternerCleanupDeferral defer_pruning;
  using Clock = std::chrono::steady_clock;
  const auto total_start = Clock::now();
  const size_t n = nwa.num_states();

  // Topological order (Kahn), epsilon targets before transition targets.
  std::vector<uint32_t> indegree(n, 0);
  for (const NWAState& st : nwa.states()) {
    for (const WeightedTarget& e : st.epsilons) {
      check_target(nwa, e.target);
      ++indegree[e.target];
    }
    for (const auto& [_, edges] : st.transitions)
      for (const WeightedTarget& e : edges) {
        check_target(nwa, e.target);
        ++indegree[e.target];
      }
  }
  std::vector<StateId> order;
  order.reserve(n);
  std::deque<StateId> fifo;
  for (StateId s = 0; s < n; ++s)
    if (indegree[s] == 0) fifo.push_back(s);
  while (!fifo.empty()) {
    StateId s = fifo.front();
    fifo.pop_front();
    order.push_back(s);
    const NWAState& st = nwa.states()[s];
    for (const WeightedTarget& e : st.epsilons)
      if (--indegree[e.target] == 0) fifo.push_back(e.target);
    for (const auto& [_, edges] : st.transitions)
      for (const WeightedTarget& e : edges)
        if (--indegree[e.target] == 0) fifo.push_back(e.target);
  }

  // Dynamic programme, successors first.
  auto t0 = Clock::now();
  weight::ScopedWeightOpCache cache;
  uint64_t dp_word_contributions = 0;
  size_t max_state_words = 0;
  std::vector<AcceptedWords> words(n);
  std::map<ShortWord, absl::InlinedVector<Weight, 4>> contributions;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const StateId u = *it;
    const NWAState& st = nwa.states()[u];
    contributions.clear();
    if (st.final_weight) contributions[ShortWord{}].push_back(*st.final_weight);
    for (const WeightedTarget& e : st.epsilons) {
      for (const auto& [word, w] : words[e.target]) {
        ++dp_word_contributions;
        Weight i = cache.intersection(e.weight, w);
        if (!i.is_empty()) contributions[word].push_back(std::move(i));
      }
    }
    for (const auto& [label, edges] : st.transitions) {
      for (const WeightedTarget& e : edges) {
        for (const auto& [word, w] : words[e.target]) {
          Weight i = cache.intersection(e.weight, w);
          if (word.size() >= 2) {
            if (!i.is_empty()) return std::unexpected(compilation_error(kDeepPathMessage));
            continue;
          }
          ++dp_word_contributions;
          if (i.is_empty()) continue;
          contributions[ShortWord::prepend(label, word)].push_back(std::move(i));
        }
      }
    }
    AcceptedWords& mine = words[u];
    for (auto& [word, ws] : contributions) {
      Weight w = ws.size() == 1 ? ws.front() : Weight::union_all(std::span<const Weight>(ws));
      if (!w.is_empty()) mine.emplace(word, std::move(w));
    }
    max_state_words = std::max(max_state_words, mine.size());
  }
  const double dp_ms = util::ms_since(t0);

  // Start merge.
  t0 = Clock::now();
  std::map<ShortWord, Weight> language;
  for (StateId s : nwa.start_states()) {
    check_target(nwa, s);
    for (const auto& [word, w] : words[s]) {
      if (w.is_empty()) continue;
      auto [pos, fresh] = language.try_emplace(word, w);
      if (!fresh) pos->second = Weight::union_(pos->second, w);
    }
  }
  const double start_merge_ms = util::ms_since(t0);

  // Build.
  t0 = Clock::now();
  Weight empty_word = Weight::empty();
  struct FirstLabel {
    Weight one = Weight::empty();
    absl::btree_map<Label, Weight> seconds;
  };
  absl::btree_map<Label, FirstLabel> first;
  for (const auto& [word, w] : language) {
    switch (word.size()) {
      case 0:
        empty_word = Weight::union_(empty_word, w);
        break;
      case 1: {
        FirstLabel& f = first[word[0]];
        f.one = Weight::union_(f.one, w);
        break;
      }
      case 2: {
        auto [pos, fresh] = first[word[0]].seconds.try_emplace(word[1], w);
        if (!fresh) pos->second = Weight::union_(pos->second, w);
        break;
      }
      default:
        invariant::fail_internal_invariant(
            "internal error: entered unreachable code: depth-2 language contains an overlong word");
    }
  }
  DWA dwa;
  if (!empty_word.is_empty()) dwa.set_final_weight(0, empty_word);
  std::optional<StateId> accept;
  for (const auto& [a, f] : first) {
    std::vector<const Weight*> parts{&f.one};
    for (const auto& [_, w] : f.seconds) parts.push_back(&w);
    Weight edge = Weight::union_all(std::span<const Weight* const>(parts));
    StateId s_a = dwa.add_state();
    dwa.add_transition(0, a, s_a, std::move(edge));
    if (!f.one.is_empty()) dwa.set_final_weight(s_a, f.one);
    if (f.seconds.empty()) continue;
    if (!accept) {
      accept = dwa.add_state();
      dwa.set_final_weight(*accept, Weight::all());
    }
    for (const auto& [b, w2] : f.seconds) dwa.add_transition(s_a, b, *accept, w2);
  }
  const double build_ms = util::ms_since(t0);

  if (profile) {
    std::string line = fmt::format(
        "[zorvane/profile][determinize_depth2] nwa_states={} dp_word_contributions={} "
        "max_state_words={} accepted_words={} intersection_cache_entries={} dp_ms={:.3f} "
        "start_merge_ms={:.3f} build_ms={:.3f} total_ms={:.3f}\n",
        n, dp_word_contributions, max_state_words, language.size(),
        cache.intersection_entries(), dp_ms, start_merge_ms, build_ms,
        util::ms_since(total_start));
    std::fputs(line.c_str(), stderr);
  }
  return dwa;
}

}  // namespace zorvane::weighted_automata
