// K-bounded refinement and canonical maps by depth against brute force over
// every byte string of bounded length.
#include <gtest/gtest.h>

#include <map>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"

namespace zorvane::terminal_dwa::state::max_length {
namespace {

using equivalence::FlatDfa;
using equivalence::kNone;
using equivalence::TokenizerView;
using test_support::ScopedEnv;
using V = std::vector<uint32_t>;

// What a state shows: matched and future terminals and whether it has any
// transition; `kNone` stands for no state.
using Observation = std::tuple<std::vector<uint64_t>, std::vector<uint64_t>, bool>;
Observation observe(const TokenizerView& v, uint32_t s) {
  if (s == kNone) return {{}, {kNone}, false};
  bool live = false;
  for (int b = 0; b < 256; ++b) live = live || v.target(s, static_cast<uint8_t>(b)) != kNone;
  return {v.states[s].matched_groups, v.states[s].future_groups, live};
}

// States keyed by what every string of at most k bytes over `bytes` shows.
std::vector<std::vector<Observation>> bounded_behaviour(const TokenizerView& v, const std::vector<uint8_t>& bytes,
                                                        uint64_t k) {
  std::vector<std::vector<Observation>> out(v.num_states());
  for (uint32_t s = 0; s < v.num_states(); ++s) {
    std::vector<uint32_t> frontier{s};
    out[s].push_back(observe(v, s));
    for (uint64_t d = 0; d < k; ++d) {
      std::vector<uint32_t> next;
      for (uint32_t f : frontier) {
        for (uint8_t b : bytes) {
          const uint32_t t = f == kNone ? kNone : v.target(f, b);
          next.push_back(t);
          out[s].push_back(observe(v, t));
        }
      }
      frontier = std::move(next);
    }
  }
  return out;
}

TEST(KBoundedRefinement, MatchesBruteForceForEveryDepthAndMode) {
  for (const auto& gc : testing::grammar_cases()) {
    const auto tok = testing::tokenizer_of(gc.terminals);
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    const uint32_t n = v.num_states();
    Presence presence{};
    for (const auto& t : gc.vocab) {
      for (char c : t) presence[static_cast<uint8_t>(c)] = true;
    }
    const ByteClasses classes = state_equivalence::max_length::compute_byte_classes(tok);
    const auto bytes = state_equivalence::max_length::active_byte_representatives(&presence, &classes);
    V all(n);
    std::iota(all.begin(), all.end(), 0u);
    // A partial query, in shuffled order.
    V partial;
    for (uint32_t s = n; s-- > 0;) {
      if (s % 3 != 1) partial.push_back(s);
    }
    // Initial labels for the canonical maps: the depth-0 observation.
    std::map<Observation, uint32_t> ids;
    V initial(n);
    for (uint32_t s = 0; s < n; ++s) initial[s] = ids.emplace(observe(v, s), ids.size()).first->second;
    const auto maps = find_canonical_state_maps_by_depth_from_labels(v, 4, initial, presence, classes);
    ASSERT_EQ(maps.size(), 5u);
    for (uint64_t k = 0; k <= 4; ++k) {
      const auto behaviour = bounded_behaviour(v, bytes, k);
      for (const V* query : {&all, &partial}) {
        const auto got = find_state_equivalence_classes_kbounded(v, *query, k, nullptr, presence, classes, "test");
        for (size_t i = 0; i < query->size(); ++i) {
          // The representative is the smallest query state that behaves alike.
          size_t expected = kNone;
          for (uint32_t q : *query) {
            if (behaviour[q] == behaviour[(*query)[i]]) expected = std::min<size_t>(expected, q);
          }
          ASSERT_EQ(got[i], expected) << gc.name << " k=" << k << " state " << (*query)[i];
        }
      }
      for (uint32_t s = 0; s < n; ++s) {
        uint32_t expected = s;
        for (uint32_t q = 0; q < s; ++q) {
          if (behaviour[q] == behaviour[s]) {
            expected = q;
            break;
          }
        }
        ASSERT_EQ((*maps[k])[s], expected) << gc.name << " depth " << k;
      }
    }
  }
}

TEST(KBoundedRefinement, InterningAndSortingAgree) {
  // Two states apart only after three bytes.
  const auto tok = testing::tokenizer_of({"xaaab|yaaac"});
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  Presence presence{};
  for (char c : std::string("xyabc")) presence[static_cast<uint8_t>(c)] = true;
  const ByteClasses classes = state_equivalence::max_length::compute_byte_classes(tok);
  const auto bytes = state_equivalence::max_length::active_byte_representatives(&presence, &classes);
  const V states = {v.target(0, 'x'), v.target(0, 'y')};
  EXPECT_EQ(find_state_equivalence_classes_kbounded(v, states, 3, nullptr, presence, classes, "t")[1],
            std::min(states[0], states[1]));
  EXPECT_EQ(find_state_equivalence_classes_kbounded(v, states, 4, nullptr, presence, classes, "t")[1], states[1]);
  const V all = [&] { V a(v.num_states()); std::iota(a.begin(), a.end(), 0u); return a; }();
  const auto table = state_equivalence::max_length::build_active_transition_table(*v.transitions, v.num_states(), bytes);
  const auto init = state_equivalence::max_length::build_initial_label_partition(
      state_equivalence::max_length::build_state_keys(v, nullptr));
  auto sorted = state_equivalence::max_length::refine_once_sorted(init.labels, init.labels, table, bytes.size());
  auto interned = refine_once_interned(init.labels, init.labels, table, bytes.size());
  const auto sizes = build_full_canonical_mapping(init.labels, init.count).class_sizes;
  auto monotone = refine_once_sorted_monotone(init.labels, init.labels, sizes, table, bytes.size());
  EXPECT_TRUE(state_equivalence::max_length::same_partition(sorted.labels, sorted.count, interned.labels,
                                                            interned.count));
  EXPECT_TRUE(state_equivalence::max_length::same_partition(sorted.labels, sorted.count, monotone.labels,
                                                            monotone.count));
}

TEST(KBoundedRefinement, CanonicalMappingAndSwitches) {
  const auto m = build_full_canonical_mapping(V{7, 7, 3}, 8);
  EXPECT_EQ(m.canonical, (V{0, 0, 2}));
  EXPECT_EQ(m.class_sizes[7], 2u);
  EXPECT_EQ(m.singletons, 1u);
  EXPECT_EQ(parse_refine_mode(" Interned "), RefineMode::Interned);
  EXPECT_EQ(parse_refine_mode("SORTED"), RefineMode::Sorted);
  EXPECT_EQ(parse_refine_mode("fast"), RefineMode::Auto);
  {
    ScopedEnv e("ZORVANE_MAX_LENGTH_SINGLETON_PRUNING", "FALSE");
    EXPECT_FALSE(singleton_pruning_enabled());
  }
  {
    ScopedEnv e("ZORVANE_MAX_LENGTH_SINGLETON_PRUNING", "no");
    EXPECT_TRUE(singleton_pruning_enabled());
  }
  // All initial labels distinct: every depth maps each state to itself.
  const auto tok = testing::tokenizer_of({"ab"});
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  V distinct(v.num_states());
  std::iota(distinct.begin(), distinct.end(), 0u);
  Presence p{};
  p['a'] = p['b'] = true;
  const auto maps = find_canonical_state_maps_by_depth_from_labels(v, 3, distinct, p, ByteClasses{});
  ASSERT_EQ(maps.size(), 4u);
  for (const auto& map : maps) EXPECT_EQ(*map, distinct);
  EXPECT_TRUE(find_state_equivalence_classes_kbounded(v, {}, 3, nullptr, p, ByteClasses{}, "t").empty());
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state::max_length
