// The terminal DWA merge driver, the plain merges and the token-deterministic
// NWA merge on small hand-made partitions.
#include <gtest/gtest.h>

#include "dwa_merge/merge_fixture.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::dwa_merge {
namespace {

using namespace testing;
using test_support::ScopedEnv;
using weight::TokenSet;
constexpr uint32_t X = kUnmapped;

ManyToOneIdMap map_of(std::vector<uint32_t> o2i, uint32_t classes) {
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), classes);
}

Weight w_of(std::map<uint32_t, std::vector<uint32_t>> items) { return Weight::from_per_tsid_token_sets(items); }

// Start --label--> accepting state (full final weight) for each edge.
DWA immediate(std::vector<std::pair<Label, Weight>> edges) {
  DWA dwa;
  dwa.add_state();
  dwa.set_final_weight(1, Weight::all());
  for (auto& [label, w] : edges) dwa.add_transition(0, label, 1, w);
  return dwa;
}

// A partition over two lexer states (one TSID class each) mapping `tokens`
// each to its own class.
LocalIdMapTerminalDwa partition(std::vector<uint32_t> token_classes, DWA dwa) {
  uint32_t n = 0;
  for (uint32_t c : token_classes)
    if (c != X) n = std::max(n, c + 1);
  return {InternalIdMap{map_of({0, 1}, 2), map_of(std::move(token_classes), n), nullptr}, std::move(dwa),
          {1, 2, 3, 4, 5, 6, 7}};
}

TEST(MergeDriver, OneInputComesBackUnchangedWithAZeroProfile) {
  // Not immediate: three states.
  DWA dwa = immediate({{0, w_of({{0, {0}}})}});
  dwa.add_state();
  dwa.add_transition(1, 2, 2, w_of({{1, {0}}}));
  const auto in = partition({0, X}, dwa);
  auto [merged, profile] = merge_id_maps_and_terminal_dwas({in}, 2, 1);
  EXPECT_EQ(merged.artifact.states(), in.dwa.states());
  EXPECT_EQ(merged.id_map, in.id_map);
  EXPECT_EQ(profile, TerminalDwaPhaseProfile{});
  auto [local, local_profile] = merge_local_id_maps_and_terminal_dwas({in}, 2, 1);
  EXPECT_EQ(local.artifact.states(), in.dwa.states());
  EXPECT_EQ(local_profile, TerminalDwaPhaseProfile{});
  const auto mapped = merge_mapped_dwas({{in.dwa, in.id_map}}, 2, 1);
  EXPECT_EQ(mapped.artifact.states(), in.dwa.states());
  EXPECT_EQ(mapped.id_map, in.id_map);
}

TEST(MergeDriver, EmptyInputsAbort) {
  EXPECT_EQ(invariant_message([] { merge_id_maps_and_terminal_dwas({}, 1, 0); }),
            "merge_id_maps_and_terminal_dwas called with empty inputs");
  EXPECT_EQ(invariant_message([] { merge_local_id_maps_and_terminal_dwas({}, 1, 0); }),
            "merge_local_id_maps_and_terminal_dwas called with empty inputs");
  EXPECT_EQ(invariant_message([] { merge_mapped_dwas({}, 1, 0); }), "merge_mapped_dwas called with empty inputs");
}

TEST(MergeDriver, ImmediateShape) {
  const Weight a = w_of({{0, {0}}});
  const Weight b = w_of({{1, {0}}});
  DWA three_states = immediate({{0, a}});
  three_states.add_state();
  DWA start_final = immediate({{0, a}});
  start_final.set_final_weight(0, a);
  DWA empty_start_final = immediate({{0, a}});
  empty_start_final.set_final_weight(0, Weight::empty());
  DWA accept_moves = immediate({{0, a}});
  accept_moves.add_transition(1, 0, 0, a);
  DWA cut_to_nothing = immediate({{0, a}});
  cut_to_nothing.set_final_weight(1, b);
  DWA cut = immediate({{0, Weight::union_(a, b)}, {3, b}});
  cut.set_final_weight(1, b);
  struct Case {
    const char* name;
    DWA dwa;
    std::optional<std::vector<std::pair<Label, Weight>>> edges;
  };
  const Case cases[] = {
      {"two edges", immediate({{2, b}, {0, a}}), {{{0, a}, {2, b}}}},
      {"edges cut to the final weight", cut, {{{0, b}, {3, b}}}},
      {"empty start final weight", empty_start_final, {{{0, a}}}},
      {"negative label", immediate({{-1, a}}), std::nullopt},
      {"start final weight", start_final, std::nullopt},
      {"three states", three_states, std::nullopt},
      {"accepting state with an edge", accept_moves, std::nullopt},
      {"edge weight empty", immediate({{0, Weight::empty()}}), std::nullopt},
      {"edge disjoint from the final weight", cut_to_nothing, std::nullopt},
      {"no edge", immediate({}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = immediate_dwa_accepting_edges(c.dwa);
    ASSERT_EQ(got.has_value(), c.edges.has_value()) << c.name;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.edges->size()) << c.name;
    for (size_t k = 0; k < got->size(); ++k) {
      EXPECT_EQ((*got)[k].label, (*c.edges)[k].first) << c.name;
      EXPECT_EQ((*got)[k].weight, (*c.edges)[k].second) << c.name;
    }
  }
}

TEST(MergeDriver, ImmediateRoadKeepsTwoStatesAndDropsEmptyLabels) {
  // Local TSID class 1 of the second input holds no lexer state, so its
  // label-5 weight remaps to nothing.
  LocalIdMapTerminalDwa first = partition({0, X}, immediate({{1, w_of({{0, {0}}})}}));
  LocalIdMapTerminalDwa second = partition({X, 0}, immediate({{1, w_of({{0, {0}}})}, {5, w_of({{1, {0}}})}}));
  second.id_map.tokenizer_states = map_of({0, 0}, 2);
  auto [merged, profile] = merge_id_maps_and_terminal_dwas({first, second}, 2, 1);
  const DWA& dwa = merged.artifact;
  ASSERT_EQ(dwa.num_states(), 2u);
  ASSERT_EQ(dwa.num_transitions(), 1u);
  EXPECT_NE(dwa.states()[0].transitions.find(1), nullptr);
  EXPECT_TRUE(dwa.states()[1].final_weight->is_full());
  EXPECT_EQ(profile[profile_slot::kCompactMs], 0);

  // No edge survives at all: a start state and the accepting state remain.
  LocalIdMapTerminalDwa only_empty = second;
  only_empty.dwa = immediate({{5, w_of({{1, {0}}})}});
  auto [bare, bare_profile] = merge_id_maps_and_terminal_dwas({only_empty, only_empty}, 2, 1);
  ASSERT_EQ(bare.artifact.num_states(), 2u);
  EXPECT_EQ(bare.artifact.num_transitions(), 0u);
  EXPECT_TRUE(bare.artifact.states()[1].final_weight->is_full());
}

TEST(MergeDriver, DirectRoadSkipsMinimisationAndCompactionByDefault) {
  // Two disjoint partitions, not immediate (a word of two labels).
  auto two_step = [](uint32_t token) {
    DWA dwa;
    dwa.add_state();
    dwa.add_state();
    dwa.add_transition(0, 0, 1, w_of({{0, {token}}, {1, {token}}}));
    dwa.add_transition(1, 1, 2, w_of({{0, {token}}}));
    dwa.set_final_weight(2, Weight::all());
    return dwa;
  };
  const auto first = partition({0, X}, two_step(0));
  const auto second = partition({X, 0}, two_step(0));
  const InternalIdMap* maps[] = {&first.id_map, &second.id_map};
  const InternalIdMap unified = build_unified_global_id_map(maps, 2, 1).id_map;
  {
    auto [merged, profile] = merge_id_maps_and_terminal_dwas({first, second}, 2, 1);
    EXPECT_EQ(merged.id_map, unified);  // not compacted
    EXPECT_EQ(profile[profile_slot::kCompactMs], 0);
    // The product keeps one state per reached tuple: start, (1, 1), (2, 2).
    EXPECT_EQ(merged.artifact.num_states(), 3u);
  }
  // The plain merge minimises and compacts the same union.
  auto [local, local_profile] = merge_local_id_maps_and_terminal_dwas({first, second}, 2, 1);
  EXPECT_EQ(compare_with_inputs({first, second}, local.artifact, local.id_map, Universe{2, 2, 2, 2}), "");
}

TEST(MergeDriver, PhaseSwitchReader) {
  const char* name = "ZORVANE_MINIMIZE_MERGED_TERMINAL_DWA";
  struct Case {
    const char* value;
    bool expected_with_default_on;
    bool expected_with_default_off;
  };
  const Case cases[] = {
      {nullptr, true, false}, {"", false, false},   {" False ", false, false}, {"0", false, false},
      {"no", true, true},     {"off", true, true},  {"1", true, true},         {" yes", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(name, c.value);
    EXPECT_EQ(merged_terminal_dwa_phase_enabled(name, true), c.expected_with_default_on) << (c.value ? c.value : "unset");
    EXPECT_EQ(merged_terminal_dwa_phase_enabled(name, false), c.expected_with_default_off);
    EXPECT_EQ(merged_terminal_dwa_phase_enabled("ZORVANE_COMPACT_MERGED_TERMINAL_DWA", true), true);
  }
}

TEST(DisjointUnion, SharedTokenGivesNothingAndOffsetsAreReported) {
  const Weight w = w_of({{0, {0}}});
  // Input 0 maps tokens 0, 1 to classes 0, 1; input 1 tokens 2, 3.
  const auto first = partition({0, 1, X, X}, immediate({{0, w}}));
  const auto second = partition({X, X, 0, 1}, immediate({{0, w}}));
  // Input 2's first local class has no token.
  const auto third = partition({X, X, X, X, 1}, immediate({{0, w_of({{0, {1}}})}}));
  std::vector<LocalIdMapTerminalDwa> inputs{first, second, third};
  std::vector<const InternalIdMap*> maps{&first.id_map, &second.id_map, &third.id_map};
  const auto unified = build_unified_global_id_map(maps, 2, 4);
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const auto dwa = try_merge_disjoint_token_domain_dwas(inputs, unified.id_map, &*unified.one_to_one, 4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dwa.has_value());
  EXPECT_NE(err.find("input=0 local_tsids=2 tsid_pairs=2 tsid_one_to_one=2 tsid_max_fanout=1 local_tokens=2 "
                     "token_offset=Some(0)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("input=1 local_tsids=2 tsid_pairs=2 tsid_one_to_one=2 tsid_max_fanout=1 local_tokens=2 "
                     "token_offset=Some(2)"),
            std::string::npos);
  EXPECT_NE(err.find("token_offset=None"), std::string::npos);

  const auto sharing = partition({0, X, X, X, X}, immediate({{0, w}}));
  std::vector<LocalIdMapTerminalDwa> overlapping{first, sharing};
  std::vector<const InternalIdMap*> overlapping_maps{&first.id_map, &sharing.id_map};
  const auto shared_map = build_unified_global_id_map(overlapping_maps, 2, 4);
  EXPECT_FALSE(try_merge_disjoint_token_domain_dwas(overlapping, shared_map.id_map, nullptr, 4).has_value());
}

TEST(TokenNwaMerge, DeclinesSingleAndOverlappingInputs) {
  const Weight w = w_of({{0, {0}}});
  const auto first = partition({0, X}, immediate({{0, w}}));
  const auto second = partition({0, 1}, immediate({{1, w}}));
  std::vector<LocalIdMapTerminalDwa> one{first};
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa(one, 2, 1).has_value());
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(one, 2, 1).has_value());
  std::vector<LocalIdMapTerminalDwa> overlapping{first, second};
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa(overlapping, 2, 1).has_value());
  // The proven entry trusts its caller unless asked to check.
  EXPECT_TRUE(try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(overlapping, 2, 1).has_value());
  ScopedEnv check("ZORVANE_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS", "");
  EXPECT_EQ(invariant_message([&] {
              try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(overlapping, 2, 1);
            }),
            "caller-proven token-NWA merge received overlapping vocabulary domains");
}

TEST(TokenNwaMerge, FusesStartStatesAndPrunesTheRest) {
  DWA a = immediate({{0, w_of({{0, {0}}})}});
  a.set_final_weight(0, w_of({{0, {0}}}));
  DWA b = immediate({{0, w_of({{1, {0}}})}, {1, w_of({{0, {0}}})}});
  b.set_final_weight(0, w_of({{1, {0}}}));
  const auto first = partition({0, X}, a);
  const auto second = partition({X, 0}, b);
  std::vector<LocalIdMapTerminalDwa> inputs{first, second};
  const auto merged = try_merge_id_maps_and_token_deterministic_nwa(inputs, 2, 1);
  ASSERT_TRUE(merged.has_value());
  const NWA& nwa = *merged->first.artifact.nwa();
  ASSERT_EQ(nwa.start_states().size(), 1u);
  // The fused start and the two accepting states; the second start is gone.
  EXPECT_EQ(nwa.num_states(), 3u);
  const InternalIdMap& g = merged->first.id_map;
  const auto& start = nwa.states()[nwa.start_states()[0]];
  ASSERT_TRUE(start.final_weight.has_value());
  EXPECT_TRUE(holds(*start.final_weight, g.tokenizer_states.original_to_internal[0],
                    g.vocab_tokens.original_to_internal[0]));
  EXPECT_TRUE(holds(*start.final_weight, g.tokenizer_states.original_to_internal[1],
                    g.vocab_tokens.original_to_internal[1]));
  EXPECT_EQ(start.transitions.at(0).size(), 2u);
  EXPECT_EQ(merged->second[profile_slot::kCompactMs], 0);
}

TEST(TokenNwaMerge, OrderingSourceFollowsTheSwitch) {
  // Input 0 numbers lexer states 0,1,2 as 0,1,2, input 1 as 2,1,0; both have
  // three local TSIDs, so input 1 (the later) orders by default.
  const Weight w = w_of({{0, {0}}});
  auto make = [&](std::vector<uint32_t> states, std::vector<uint32_t> tokens) {
    LocalIdMapTerminalDwa in = partition(std::move(tokens), immediate({{0, w}}));
    in.id_map.tokenizer_states = map_of(std::move(states), 3);
    return in;
  };
  std::vector<LocalIdMapTerminalDwa> inputs{make({0, 1, 2}, {0, X}), make({2, 1, 0}, {X, 0})};
  struct Case {
    const char* value;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {nullptr, {2, 1, 0}}, {" 0 ", {0, 1, 2}}, {"+0", {0, 1, 2}}, {"1", {2, 1, 0}},
      {"-1", {2, 1, 0}},    {"abc", {2, 1, 0}}, {"", {2, 1, 0}},   {"2", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    ScopedEnv order("ZORVANE_EXPERIMENTAL_ORDER_TOKEN_NWA_TSID_BY_SOURCE", c.value);
    const auto merged = try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(inputs, 3, 1);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->first.id_map.tokenizer_states.original_to_internal, c.expected)
        << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace zorvane::dwa_merge
