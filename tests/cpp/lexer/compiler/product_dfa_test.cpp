// Product DFA construction and the compile-plan driver: languages against a
// brute-force matcher, state numbering, coordinates, traces and switches.
#include <gtest/gtest.h>

#include <cstdlib>

#include "product_oracle.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/plan_driver.hpp"
#include "zorvane/lexer/compiler/product_dfa.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::lexer {
namespace {

using testing::all_strings;
using testing::dfa_accepted_groups;
using testing::expr_matches;

using test_support::ScopedEnv;

// Per state: some accepting state of group g is reachable in one or more bytes.
std::vector<BitSet> reachable_futures(const DFA& dfa) {
  const size_t n = dfa.num_states();
  const uint64_t g = dfa.num_groups();
  std::vector<BitSet> fut(n, BitSet(g));
  bool changed = true;
  while (changed) {
    changed = false;
    for (size_t s = 0; s < n; ++s) {
      for (const auto& [b, t] : dfa.states()[s].transitions) {
        BitSet add = dfa.states()[t].finalizers.union_(fut[t]);
        if (fut[s].union_with_changed(add)) changed = true;
      }
    }
  }
  return fut;
}

void expect_language(const DFA& dfa, const std::vector<Expr>& exprs, size_t max_len,
                     const std::string& what) {
  for (const std::string& s : all_strings("abc", max_len)) {
    auto got = dfa_accepted_groups(dfa, s);
    for (size_t g = 0; g < exprs.size(); ++g) {
      ASSERT_EQ(got.count(g) > 0, expr_matches(exprs[g], s))
          << what << " group " << g << " expr " << exprs[g].debug() << " string \"" << s << "\"";
    }
  }
}

TEST(ProductLanguage, RandomTerminalSetsMatchBruteForce) {
  size_t virtual_coordinates = 0;
  for (uint32_t seed = 1; seed <= 160; ++seed) {
    // Seeds above 120 add virtual repeat coordinates.
    testing::RandomExprGen gen(seed, seed > 120);
    std::vector<Expr> exprs;
    const int n = gen.pick_int(2, 4);
    for (int i = 0; i < n; ++i) exprs.push_back(gen.gen(gen.pick_int(1, 3)));
    DFA dfa = build_regex_monolithic(exprs).dfa();
    ASSERT_EQ(dfa.num_groups(), exprs.size());
    expect_language(dfa, exprs, 5, "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
    if (seed > 120) {
      // The plan materialises nested group operations first.
      ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
      auto traced = build_product_dfa(plan.groups, std::nullopt, plan.visible_groups,
                                      plan.exclusions, plan.intersections, true, false, true);
      for (const auto& c : traced.trace->components) {
        virtual_coordinates += std::holds_alternative<ProductComponent::VirtualRepeat>(c.kind);
      }
      continue;  // a virtual repeat's live flag only bounds the count
    }
    auto fut = reachable_futures(dfa);
    for (size_t s = 0; s < dfa.num_states(); ++s) {
      ASSERT_EQ(dfa.states()[s].possible_future_group_ids, fut[s]) << "seed " << seed << " state " << s;
    }
  }
  EXPECT_GT(virtual_coordinates, 3u);
}

TEST(ProductLanguage, SingleVisibleGroupOperations) {
  // Plans of one visible group with group operations run in direct mode.
  for (uint32_t seed = 200; seed <= 280; ++seed) {
    testing::RandomExprGen gen(seed, seed > 260);
    Expr a = gen.gen(2);
    Expr b = gen.gen(2);
    Expr c = gen.gen(2);
    std::vector<Expr> exprs{Expr::exclude(Expr::intersect(a.clone(), b.clone()), c.clone())};
    DFA dfa = build_regex_monolithic(exprs).dfa();
    ASSERT_EQ(dfa.num_groups(), 1u);
    expect_language(dfa, exprs, 5, "seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
    auto fut = reachable_futures(dfa);
    for (size_t s = 0; s < dfa.num_states(); ++s) {
      // Direct mode derives futures from the finished graph: exact even with
      // virtual repeats.
      ASSERT_EQ(dfa.states()[s].possible_future_group_ids.contains(0), fut[s].contains(0))
          << "seed " << seed << " state " << s;
    }
  }
}

TEST(ProductDfa, BreadthFirstNumberingInFirstTouchClassOrder) {
  std::vector<Expr> exprs{Expr::u8seq("ab"), Expr::u8seq("ac")};
  auto r = build_product_dfa(exprs, std::nullopt, 2, {}, {}, true, false, false);
  ASSERT_TRUE(r.trace.has_value());
  EXPECT_FALSE(r.ops_applied);
  const DFA& d = r.dfa;
  ASSERT_EQ(d.num_states(), 4u);
  using P = ProductPair;
  EXPECT_EQ(r.trace->tuples.tuple(0), (ProductStateTuple{P{0, 0}, P{1, 0}}));
  EXPECT_EQ(r.trace->tuples.tuple(1), (ProductStateTuple{P{0, 1}, P{1, 1}}));
  EXPECT_EQ(r.trace->tuples.tuple(2), (ProductStateTuple{P{0, 2}}));
  EXPECT_EQ(r.trace->tuples.tuple(3), (ProductStateTuple{P{1, 2}}));
  EXPECT_EQ(d.step(0, 'a'), 1u);
  EXPECT_EQ(d.step(1, 'b'), 2u);
  EXPECT_EQ(d.step(1, 'c'), 3u);
  EXPECT_TRUE(d.states()[2].transitions.empty());
  EXPECT_EQ(d.states()[2].finalizers, BitSet::from_sparse_u32(2, std::vector<uint32_t>{0}));
  EXPECT_EQ(d.states()[3].finalizers, BitSet::from_sparse_u32(2, std::vector<uint32_t>{1}));
  EXPECT_EQ(d.states()[0].possible_future_group_ids, BitSet::all(2));
  for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(r.trace->lookup.get(r.trace->tuples.tuple(s)), s);
  // A wanted trace allows lazy components, which rules out fixed sequences.
  EXPECT_TRUE(std::holds_alternative<ProductComponent::SharedDfa>(r.trace->components[0].kind));
  auto compact = build_product_dfa(exprs, std::nullopt, 2, {}, {}, true, false, true);
  EXPECT_TRUE(
      std::holds_alternative<ProductComponent::FixedSequence>(compact.trace->components[0].kind));
  EXPECT_EQ(compact.dfa, r.dfa);
}

// One-letter DFA with an explicit 256-way dead sink (state 2).
std::shared_ptr<const DFA> letter_with_sink(uint8_t letter) {
  DFA d = DFA::new_(3);
  d.ensure_group_capacity(1);
  for (int b = 0; b < 256; ++b) {
    d.add_transition(0, static_cast<uint8_t>(b), b == letter ? 1 : 2);
    d.add_transition(1, static_cast<uint8_t>(b), 2);
    d.add_transition(2, static_cast<uint8_t>(b), 2);
  }
  BitSet f(1);
  f.set(0);
  d.overwrite_state_metadata(1, f, BitSet(1));
  d.recompute_possible_futures();
  return std::make_shared<const DFA>(std::move(d));
}

TEST(ProductDfa, AllCoordinatesDeadGiveTheEmptyTupleState) {
  std::vector<Expr> exprs{Expr::dfa(letter_with_sink('a')), Expr::dfa(letter_with_sink('b'))};
  auto r = build_product_dfa(exprs, std::nullopt, 2, {}, {}, true, false, false);
  ASSERT_TRUE(r.trace);
  const DFA& d = r.dfa;
  ASSERT_EQ(d.num_states(), 4u);
  const uint32_t on_a = *d.step(0, 'a');
  const uint32_t on_b = *d.step(0, 'b');
  const uint32_t dead = *d.step(0, 'z');
  using P = ProductPair;
  EXPECT_EQ(r.trace->tuples.tuple(on_a), ProductStateTuple{P(0, 1)});
  EXPECT_EQ(r.trace->tuples.tuple(on_b), ProductStateTuple{P(1, 1)});
  EXPECT_EQ(r.trace->tuples.tuple(dead), ProductStateTuple{});
  EXPECT_EQ(d.step(on_a, 'a'), dead);  // touched although every target is dead
  EXPECT_EQ(d.states()[on_a].transitions.size(), 256u);
  EXPECT_TRUE(d.states()[dead].transitions.empty());
  EXPECT_TRUE(d.states()[dead].finalizers.is_empty());
  EXPECT_TRUE(d.states()[dead].possible_future_group_ids.is_empty());
}

TEST(ProductDfa, VirtualRepeatComponent) {
  // Flags of a virtual repeat: min 2, max 3, base of 3 states.
  auto base3 = std::make_shared<const DFA>(compile_expr_to_dfa(Expr::u8seq("ab")));
  ASSERT_EQ(base3->num_states(), 3u);
  ProductComponent v{ProductComponent::VirtualRepeat{2, 3, base3}};
  EXPECT_EQ(product_component_state_flags(v, 6), std::make_pair(true, true));
  EXPECT_EQ(product_component_state_flags(v, 9), std::make_pair(true, false));
  EXPECT_EQ(product_component_state_flags(v, 3), std::make_pair(false, true));
  EXPECT_FALSE(product_component_has_finite_language(v));

  // A repeat with upper bound 40 runs as a virtual coordinate; 31 does not.
  std::vector<Expr> exprs{Expr::repeat(Expr::u8seq("ab"), 2, 40), Expr::u8seq("abab")};
  auto r = build_product_dfa(exprs, std::nullopt, 2, {}, {}, true, false, false);
  ASSERT_TRUE(r.trace);
  EXPECT_TRUE(std::holds_alternative<ProductComponent::VirtualRepeat>(r.trace->components[0].kind));
  std::string s;
  for (int k = 0; k <= 42; ++k) {
    auto got = dfa_accepted_groups(r.dfa, s);
    EXPECT_EQ(got.count(0) > 0, k >= 2 && k <= 40) << k;
    EXPECT_EQ(got.count(1) > 0, k == 2) << k;
    s += "ab";
  }
  auto small = compile_product_component_with_options(Expr::repeat(Expr::u8seq("ab"), 2, 31), false,
                                                      true, nullptr);
  EXPECT_FALSE(std::holds_alternative<ProductComponent::VirtualRepeat>(small.kind));
  // A bound below the minimum is never virtual and matches nothing.
  std::vector<Expr> empty{Expr::repeat(Expr::u8seq("ab"), 50, 40), Expr::u8seq("ab")};
  DFA e = build_regex_monolithic(empty).dfa();
  s.clear();
  for (int k = 0; k <= 52; ++k, s += "ab") ASSERT_EQ(dfa_accepted_groups(e, s).count(0), 0u) << k;
}

TEST(ProductDfa, SharedCoordinatesForEqualExpressions) {
  std::vector<Expr> exprs{Expr::u8seq("ab"), Expr::shared(Expr::u8seq("ab")), Expr::u8seq("b")};
  auto comps = compile_product_components_profiled(exprs, true, false, true);
  EXPECT_EQ(comps.cache_hits, 1u);
  EXPECT_EQ(comps.group_to_unique, (std::vector<size_t>{0, 0, 1}));
  ASSERT_TRUE(comps.profiles);
  EXPECT_EQ((*comps.profiles)[0].uses, 2u);
  // No trace wanted: one coordinate serves groups 0 and 1.
  auto shared = build_product_dfa(exprs, std::nullopt, 3, {}, {}, false, false, true);
  auto r = build_product_dfa(exprs, std::nullopt, 3, {}, {}, true, false, true);
  ASSERT_TRUE(r.trace);
  EXPECT_EQ(r.trace->coordinate_groups, (std::vector<std::vector<size_t>>{{0, 1}, {2}}));
  EXPECT_EQ(r.dfa, shared.dfa);
  {
    ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TRACE", "1");
    ::testing::internal::CaptureStderr();
    auto t = build_product_dfa(exprs, std::nullopt, 3, {}, {}, true, false, true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t.trace);
    EXPECT_EQ(t.trace->coordinate_groups.size(), 3u);
  }
}

TEST(ProductDfa, FingerprintAndTupleMapGiveTheSameNumbering) {
  testing::RandomExprGen gen(7);
  for (int round = 0; round < 10; ++round) {
    std::vector<Expr> terminals;
    for (int i = 0; i < 3; ++i) terminals.push_back(gen.gen(3));
    // The plan materialises nested group operations first.
    std::vector<Expr> exprs =
        build_exclusion_compile_plan_with_labels(terminals, std::nullopt).groups;
    auto plain = build_product_dfa(exprs, std::nullopt, exprs.size(), {}, {}, true, false, false);
    ScopedEnv env("ZORVANE_EXPERIMENT_PRODUCT_STATE_FINGERPRINT", "");
    auto fp = build_product_dfa(exprs, std::nullopt, exprs.size(), {}, {}, true, false, false);
    ASSERT_TRUE(fp.trace && fp.trace->lookup.is_fingerprint());
    ASSERT_FALSE(plain.trace->lookup.is_fingerprint());
    ASSERT_EQ(fp.dfa, plain.dfa) << round;
    for (uint32_t s = 0; s < fp.dfa.num_states(); ++s) {
      ASSERT_EQ(fp.trace->lookup.get(plain.trace->tuples.tuple(s)), s);
    }
  }
}

TEST(ProductDfa, DirectModeOnlyWithGroupOperations) {
  std::vector<Expr> exprs{Expr::u8seq("ab"), Expr::u8seq("ab")};
  auto plain = build_product_dfa(exprs, std::nullopt, 1, {}, {}, false, false, false);
  EXPECT_FALSE(plain.ops_applied);
  EXPECT_EQ(plain.dfa.num_groups(), 2u);
  auto direct = build_product_dfa(exprs, std::nullopt, 1, {{0, {1}}}, {}, false, false, false);
  EXPECT_TRUE(direct.ops_applied);
  EXPECT_EQ(direct.dfa.num_groups(), 1u);
  EXPECT_TRUE(dfa_accepted_groups(direct.dfa, "ab").empty());
}

ExclusionCompilePlan plan_of(std::vector<Expr> groups, size_t visible,
                             GroupRelationTable exclusions = {}) {
  ExclusionCompilePlan p;
  p.groups = std::move(groups);
  p.visible_groups = visible;
  p.exclusions = std::move(exclusions);
  return p;
}

TEST(PlanDriver, EmptySingleAndProduct) {
  auto empty = compile_with_plan_internal_options(plan_of({}, 0), true, false);
  EXPECT_EQ(empty.dfa.num_states(), 1u);
  EXPECT_EQ(empty.dfa.num_groups(), 0u);
  EXPECT_FALSE(empty.trace);

  auto single = compile_with_plan_internal_options(plan_of({Expr::u8seq("abc")}, 1), true, false);
  EXPECT_FALSE(single.trace);
  EXPECT_EQ(single.dfa.num_groups(), 1u);
  EXPECT_EQ(single.dfa.group_id_to_u8set()[0], U8Set::from_bytes({'a', 'b', 'c'}));

  auto product = compile_with_plan_internal_options(
      plan_of({Expr::u8seq("ab"), Expr::u8seq("ac")}, 2), true, false);
  ASSERT_TRUE(product.trace);
  EXPECT_EQ(product.trace->tuples.size(), product.dfa.num_states());
  {
    ScopedEnv env("ZORVANE_FORCE_TOKENIZER_MINIMIZE", "");
    auto forced = compile_with_plan_internal_options(
        plan_of({Expr::u8seq("ab"), Expr::u8seq("ac")}, 2), true, false);
    EXPECT_FALSE(forced.trace);
  }
}

TEST(PlanDriver, ProjectionAndGroupOperations) {
  // Group 0 "a|b" excluded by group 1 "a": only "b" remains, in one visible group.
  U8Set ab = U8Set::from_bytes({'a', 'b'});
  for (const char* disable : {"", "ZORVANE_DISABLE_IN_PLACE_GROUP_PROJECTION"}) {
    std::optional<ScopedEnv> env;
    if (*disable) env.emplace(disable, "1");
    auto r = compile_with_plan_internal_options(
        plan_of({Expr::u8class(ab), Expr::u8seq("a"), Expr::u8seq("c")}, 2, {{0, {1}}}), false,
        false);
    EXPECT_EQ(r.dfa.num_groups(), 2u);
    EXPECT_EQ(dfa_accepted_groups(r.dfa, "a"), (std::set<uint64_t>{1}));
    EXPECT_EQ(dfa_accepted_groups(r.dfa, "b"), (std::set<uint64_t>{0}));
    EXPECT_TRUE(dfa_accepted_groups(r.dfa, "c").empty());
    auto fut = reachable_futures(r.dfa);
    for (size_t s = 0; s < r.dfa.num_states(); ++s) {
      EXPECT_EQ(r.dfa.states()[s].possible_future_group_ids, fut[s]);
    }
  }
}

TEST(PlanDriver, ProfileLinesFollowTheSwitches) {
  {
    ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_DETAIL", "");
    ::testing::internal::CaptureStderr();
    compile_with_plan_internal_options(plan_of({Expr::u8seq("a")}, 1), false, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TRACE", "");
    ::testing::internal::CaptureStderr();
    auto r = compile_with_plan_internal_options(plan_of({Expr::u8seq("ab")}, 1), false, false);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[zorvane/profile][tokenizer] combined groups=1 visible_groups=1 "
                       "product_dfa=false pre_minimize_states=3 pre_minimize_transitions=2 "
                       "final_states=3 final_transitions=2 minimized_states=3\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[zorvane/profile][tokenizer] compile_plan groups=1 visible_groups=1 "
                       "product_dfa=false group_set_ms="),
              std::string::npos);
  }
}

TEST(PlanDriver, TraceProfilingPrintsProductGrowthPerComponent) {
  // Product of a and b: states [(0,0),(1,0)], [(0,1)], [(1,1)]. Coordinate 0
  // alone tells them apart (0, 1, gone: 3 prefixes); coordinate 1 adds none.
  ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TRACE", "");
  ::testing::internal::CaptureStderr();
  auto r = compile_with_plan_internal_options(plan_of({Expr::u8seq("a"), Expr::u8seq("b")}, 2),
                                              false, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.dfa.num_states(), 3u);
  const std::string first =
      "[zorvane/profile][tokenizer/product-growth] component_index=0 states_before=0 "
      "states_after=3 delta_states=3 expr=";
  const std::string second =
      "[zorvane/profile][tokenizer/product-growth] component_index=1 states_before=3 "
      "states_after=3 delta_states=0 expr=";
  const size_t at_first = err.find(first);
  const size_t at_second = err.find(second);
  ASSERT_NE(at_first, std::string::npos) << err;
  ASSERT_NE(at_second, std::string::npos) << err;
  EXPECT_LT(at_first, at_second);
  EXPECT_LT(at_second, err.find("[zorvane/profile][tokenizer] product_reachable states=3 "));
}

}  // namespace
}  // namespace zorvane::lexer

namespace zorvane::lexer {
namespace {

TEST(ProductComponents, FiniteLanguageAndMaterialisedForms) {
  struct Case {
    const char* what;
    Expr expr;
    bool finite;
  };
  std::vector<Case> cases;
  cases.push_back({"literal", Expr::u8seq("abc"), true});
  cases.push_back({"star", Expr::repeat(Expr::u8seq("ab"), 0, std::nullopt), false});
  cases.push_back({"bounded", Expr::repeat(Expr::u8seq("ab"), 1, 5), true});
  cases.push_back({"empty class", Expr::u8class(U8Set()), true});
  for (const auto& c : cases) {
    auto comp = ProductComponent::shared_dfa(
        std::make_shared<const DFA>(build_regex_monolithic(std::vector<Expr>{c.expr.clone()}).dfa()));
    EXPECT_EQ(product_component_has_finite_language(comp), c.finite) << c.what;
  }
  // A loop made only of dead states does not make the language infinite.
  EXPECT_TRUE(product_component_has_finite_language(ProductComponent::shared_dfa(letter_with_sink('a'))));

  // Fixed sequences: live flags, residual chain, no mapping DFA.
  auto seq = ProductComponent::fixed_sequence({U8Set::from_bytes({'a'}), U8Set::from_bytes({'b'}),
                                               U8Set(), U8Set::from_bytes({'c'})});
  const auto& live = *std::get<ProductComponent::FixedSequence>(seq.kind).live;
  EXPECT_EQ(live, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(product_component_state_flags(seq, 4), std::make_pair(true, false));
  EXPECT_EQ(product_component_state_flags(seq, 5), std::make_pair(false, false));
  EXPECT_FALSE(product_component_mapping_dfa(seq));
  auto zero = ProductComponent::fixed_sequence({}).terminal_residual_dfa_arc();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->num_states(), 1u);
  EXPECT_TRUE(zero->states()[0].finalizers.contains(0));
  auto abc = ProductComponent::fixed_sequence(
                 {U8Set::from_bytes({'a'}), U8Set::from_bytes({'b', 'c'})})
                 .terminal_residual_dfa_arc();
  EXPECT_EQ(testing::dfa_accepted_groups(*abc, "ac"), (std::set<uint64_t>{0}));
  EXPECT_TRUE(abc->states()[0].possible_future_group_ids.contains(0));

  // Lazy-intersection other side: a small virtual repeat is materialised.
  auto other = compile_lazy_intersection_materialized_other_component(
      Expr::repeat(Expr::u8seq("ab"), 1, 40), false);
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<ProductComponent::SharedDfa>(other->kind));
  EXPECT_FALSE(compile_lazy_intersection_materialized_other_component(
      Expr::repeat(Expr::u8seq("ab"), 0, std::nullopt), false));
  EXPECT_FALSE(compile_lazy_intersection_materialized_other_component(
      Expr::repeat(Expr::u8seq("ab"), 0, 50000), false));  // (max + 1) * 3 states > 100000
}

TEST(ProductComponents, DetailRankingShowsTwentyUnlessTracing) {
  std::vector<Expr> exprs;
  for (int i = 0; i < 25; ++i) exprs.push_back(Expr::u8seq(std::string(static_cast<size_t>(i + 1), 'a')));
  auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  {
    ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_DETAIL", "");
    ::testing::internal::CaptureStderr();
    build_product_dfa(exprs, std::nullopt, 25, {}, {}, false, false, false);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[zorvane/profile][tokenizer/component-rank] rank="), 20u);
    EXPECT_EQ(count(err, "[zorvane/profile][tokenizer/component-rank] omitted=5 set "
                         "ZORVANE_PROFILE_TOKENIZER_TRACE=1 for exhaustive component output\n"),
              1u);
    EXPECT_EQ(count(err, "[zorvane/profile][tokenizer] product_component_cache groups=25 "
                         "unique_components=25 cache_hits=0\n"),
              1u);
  }
  {
    ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TRACE", "");
    ::testing::internal::CaptureStderr();
    build_product_dfa(exprs, std::nullopt, 25, {}, {}, false, false, false);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[zorvane/profile][tokenizer/component-rank] rank="), 25u);
    EXPECT_EQ(count(err, "omitted="), 0u);
  }
}

}  // namespace
}  // namespace zorvane::lexer
