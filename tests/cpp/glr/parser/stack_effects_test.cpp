// Virtual stacks, top-state and single-path stack effects, stack-effect
// application of table cells, guarded shifts, bounded enumeration.
#include <gtest/gtest.h>

#include <random>

#include "glr/parser/parser_test_support.hpp"
#include "zorvane/glr/parser/advance_modes.hpp"
#include "zorvane/glr/parser/stack_effect_application.hpp"

namespace zorvane::glr {
namespace {

using testing::gss_of;
using testing::Stacks;
using testing::stacks_of;

TEST(VirtualStack, PopsAcrossSegmentsAndReportsLeftover) {
  ParserGSS g = ParserGSS::from_single_stack({1, 2, 3}, TerminalsDisallowed());
  auto v = try_virtual_stack(g);
  ASSERT_TRUE(v);
  v->push(4);
  EXPECT_EQ(v->concrete_depth(), 4u);
  EXPECT_EQ(v->state_at_depth(0), 4u);
  EXPECT_EQ(v->state_at_depth(3), 1u);
  EXPECT_FALSE(v->state_at_depth(4));
  VirtualStack w = *v;
  EXPECT_EQ(w.pop(2), 0u);
  EXPECT_EQ(w.top(), 2u);
  EXPECT_EQ(stacks_of(w.to_gss()), (Stacks{{1, 2}}));
  EXPECT_EQ(v->pop(6), 2u);  // the floor is the bottom node
  EXPECT_EQ(stacks_of(into_gss_after_popping(*v, 0)), (Stacks{{}}));
}

TEST(VirtualStack, PushOntoASharedRunLeavesOtherViewsAlone) {
  EXPECT_EQ(push_mode_from_env_value("harder"), PushMode::kHarder);
  EXPECT_EQ(push_mode_from_env_value("eager"), PushMode::kHarder);
  EXPECT_EQ(push_mode_from_env_value("Harder"), PushMode::kNormal);
  EXPECT_EQ(push_mode_from_env_value(nullptr), PushMode::kNormal);
  DynStackVec run = DynStackVec::from_vec({1, 2}, StackVecVariant::kArcArray);
  VirtualStack v{run, std::nullopt, TerminalsDisallowed(), bottom_lower()};
  v.realize_push(3);
  EXPECT_EQ(std::vector<uint32_t>(run.begin(), run.end()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(stacks_of(v.to_gss()), (Stacks{{1, 2, 3}}));
  if (push_mode() == PushMode::kNormal) {
    EXPECT_EQ(v.states.size(), 1u);  // the shared run moved into the floor
    EXPECT_TRUE(v.floor->is_segment());
  } else {
    EXPECT_EQ(v.states.size(), 3u);  // copied into a run of its own
  }
  // An empty shared run becomes a one-state run without an empty segment.
  DynStackVec empty = run.take(0);
  VirtualStack w{empty, std::nullopt, TerminalsDisallowed(), bottom_lower()};
  w.realize_push(5);
  EXPECT_FALSE(w.floor->is_segment());
  EXPECT_EQ(stacks_of(w.to_gss()), (Stacks{{5}}));
}

TEST(VirtualStack, RebuildsAfterPopAndBranches) {
  ParserGSS g = ParserGSS::from_single_stack({1, 2}, TerminalsDisallowed());
  uint32_t targets[] = {7, 9};
  auto r = into_gss_after_popping_and_pushing_unique_single_branches(*try_virtual_stack(g), 1, targets);
  ASSERT_TRUE(r);
  EXPECT_EQ(stacks_of(*r), (Stacks{{1, 7}, {1, 9}}));
  uint32_t repeated[] = {7, 3, 7};
  r = into_gss_after_popping_and_pushing_single_branches(*try_virtual_stack(g), 0, repeated);
  EXPECT_EQ(stacks_of(*r), (Stacks{{1, 2, 3}, {1, 2, 7}}));
  std::vector<uint32_t> b1 = {4, 5}, b2 = {6}, empty;
  std::vector<std::span<const uint32_t>> branches = {b1, b2};
  r = into_gss_after_popping_and_pushing_branches(*try_virtual_stack(g), 2, branches);
  EXPECT_EQ(stacks_of(*r), (Stacks{{4, 5}, {6}}));
  branches.push_back(empty);
  EXPECT_FALSE(into_gss_after_popping_and_pushing_branches(*try_virtual_stack(g), 0, branches));
  // Pops below a branching floor decline.
  ParserGSS branching = gss_of({{0, 1, 5}, {0, 2, 5}});
  ParserGSS pushed = branching.push(6).push(7);
  auto v = try_virtual_stack(pushed);
  ASSERT_TRUE(v);
  EXPECT_FALSE(into_gss_after_popping_and_pushing_unique_single_branches(*v, 4, targets));
  EXPECT_EQ(stacks_of(into_gss_after_popping(*v, 4)), (Stacks{{0}}));
}

TEST(StackEffects, SingleConcretePathRoutes) {
  ParserGSS g = ParserGSS::from_single_stack({1, 2, 3}, TerminalsDisallowed());
  std::vector<uint32_t> p1 = {4}, p2 = {5, 6};
  std::vector<StackEffect> effects = {{1, p1}, {2, p2}};
  auto r = apply_stack_effects_to_single_concrete_path(g, effects, 256);
  ASSERT_TRUE(r);
  EXPECT_EQ(stacks_of(*r), (Stacks{{1, 2, 4}, {1, 5, 6}}));
  std::vector<StackEffect> too_deep = {{4, p1}};
  r = apply_stack_effects_to_single_concrete_path(g, too_deep, 256);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_empty());
  // A path of two states over a branching node: a pop of 3 needs the
  // explicit copy, which declines for several stacks.
  ParserGSS branching = gss_of({{0, 1}, {0, 2}}).push(3).push(4);
  std::vector<StackEffect> deep = {{1, p1}, {3, p1}};
  EXPECT_FALSE(apply_stack_effects_to_single_concrete_path(branching, deep, 256));
  std::vector<StackEffect> shallow = {{2, p1}};
  r = apply_stack_effects_to_single_concrete_path(branching, shallow, 256);
  EXPECT_EQ(stacks_of(*r), (Stacks{{0, 1, 4}, {0, 2, 4}}));
}

TEST(StackEffects, TopPureShiftsAndRemaps) {
  ParserGSS g = ParserGSS::from_single_stack({1, 2}, TerminalsDisallowed());
  PureShift push[] = {{2, 5, false}}, replace[] = {{2, 5, true}}, miss[] = {{3, 5, false}};
  EXPECT_EQ(stacks_of(apply_top_pure_shifts(g, push)), (Stacks{{1, 2, 5}}));
  EXPECT_EQ(stacks_of(apply_top_pure_shifts(g, replace)), (Stacks{{1, 5}}));
  EXPECT_TRUE(apply_top_pure_shifts(g, miss).is_empty());
  EXPECT_FALSE(try_apply_selective_top_pure_shifts(g, miss));
  ParserGSS two = gss_of({{1, 2}, {1, 4}});
  PureShift same_target[] = {{2, 7, false}, {4, 7, false}};
  EXPECT_EQ(stacks_of(apply_top_pure_shifts(two, same_target)), (Stacks{{1, 2, 7}, {1, 4, 7}}));
  std::pair<uint32_t, uint32_t> pairs[] = {{2, 7}, {4, 7}};
  ParserGSS remapped = remap_top_values(two, pairs);
  EXPECT_EQ(upper_children_keys(*remapped.root()), (std::vector<uint32_t>{7}));
  EXPECT_EQ(stacks_of(remapped), (Stacks{{1, 2, 7}, {1, 4, 7}}));
  auto sel = try_apply_selective_top_pure_shifts(two, push);
  ASSERT_TRUE(sel);
  EXPECT_EQ(stacks_of(*sel), (Stacks{{1, 2, 5}}));
}

TEST(StackEffects, AbsorbKeepsEveryStack) {
  ParserGSS result = gss_of({{0, 1}});
  ParserGSS base = gss_of({{0, 2}, {0, 3}});
  ParserGSS r = absorb_push_same_acc(result, 9, base);
  EXPECT_EQ(stacks_of(r), (Stacks{{0, 1}, {0, 2, 9}, {0, 3, 9}}));
  EXPECT_EQ(stacks_of(result), (Stacks{{0, 1}}));  // the input is unchanged
  // A virtual stack with nothing above its floor stands for the floor's
  // stacks; absorbing it must keep them.
  VirtualStack v{DynStackVec(), std::nullopt, TerminalsDisallowed(), base.popn(0).root()->iface().lower};
  EXPECT_EQ(stacks_of(absorb_vstack_same_acc_owned(result, v)), (Stacks{{0, 1}, {0, 2}, {0, 3}}));
  VirtualStack w = *try_virtual_stack(ParserGSS::from_single_stack({0, 4}, TerminalsDisallowed()));
  w.push(5);
  EXPECT_EQ(stacks_of(absorb_vstack_same_acc_owned(result, w)), (Stacks{{0, 1}, {0, 4, 5}}));
  // Different accumulators: both kept.
  TerminalsDisallowed acc = TerminalsDisallowed().with_insert(1, 2);
  VirtualStack x = *try_virtual_stack(ParserGSS::from_single_stack({0, 6}, acc));
  auto listed = *absorb_vstack_same_acc_owned(result, x).to_stacks(8);
  ASSERT_EQ(listed.size(), 2u);
}

TEST(StackEffects, ExactPopDropsShortStacks) {
  ParserGSS g = gss_of({{0, 1}, {5, 6, 7, 4}});
  EXPECT_EQ(stacks_of(pop_exact(g, 3)), (Stacks{{5}}));
  EXPECT_EQ(stacks_of(pop_exact(g, 2)), (Stacks{{}, {5, 6}}));
  EXPECT_TRUE(pop_exact(g, 5).is_empty());
}

TEST(StackEffectApplication, PushSequencesShareTheirCommonSuffix) {
  ParserGSS g = gss_of({{0}});
  std::vector<uint32_t> a = {1, 2, 9}, b = {3, 9}, c = {9};
  std::vector<std::span<const uint32_t>> ab = {a, b};
  ParserGSS r = apply_push_sequences(g, ab);
  EXPECT_EQ(stacks_of(r), (Stacks{{0, 1, 2, 9}, {0, 3, 9}}));
  EXPECT_EQ(upper_children_keys(*r.root()), (std::vector<uint32_t>{9}));
  std::vector<std::span<const uint32_t>> cb = {c, b};
  EXPECT_EQ(stacks_of(apply_push_sequences(g, cb)), (Stacks{{0, 3, 9}, {0, 9}}));
  EXPECT_TRUE(apply_push_sequences(g, {}).is_empty());
}

TEST(StackEffectApplication, StackShiftsEveryRoad) {
  // A shift that pops more states than a stack holds kills that stack on
  // every road.
  ParserGSS branching = gss_of({{0, 1}, {5, 6, 7, 4}});
  std::vector<StackShift> deep = {{3, {8}}};
  EXPECT_EQ(stacks_of(apply_stack_shifts(branching, deep)), (Stacks{{5, 8}}));
  ParserGSS single = ParserGSS::from_single_stack({0, 1}, TerminalsDisallowed());
  EXPECT_TRUE(apply_stack_shifts(single, deep).is_empty());
  std::vector<StackShift> mixed = {{1, {5}}, {0, {3}}, {1, {2, 4}}};
  EXPECT_EQ(stacks_of(apply_stack_shifts(single, mixed)), (Stacks{{0, 1, 3}, {0, 2, 4}, {0, 5}}));
  EXPECT_EQ(stacks_of(apply_stack_shifts(branching, mixed)),
            (Stacks{{0, 1, 3}, {0, 2, 4}, {0, 5}, {5, 6, 7, 2, 4}, {5, 6, 7, 4, 3}, {5, 6, 7, 5}}));
  std::vector<StackShift> unordered = {{1, {5}}, {1, {3}}, {1, {5}}};
  EXPECT_EQ(stacks_of(apply_stack_shifts(single, unordered)), (Stacks{{0, 3}, {0, 5}}));
  uint32_t targets[] = {4, 2};
  EXPECT_EQ(stacks_of(apply_replace_shifts(branching, targets)),
            (Stacks{{0, 2}, {0, 4}, {5, 6, 7, 2}, {5, 6, 7, 4}}));
  EXPECT_TRUE(apply_replace_shifts(branching, {}).is_empty());
}

TEST(StackEffectApplication, EffectivePureShift) {
  GLRTable t;
  t.forwarded_shifts.insert({3, 1});
  EXPECT_EQ(effective_pure_frontier_shift(t, 3, 1, Action::shift(7, true)), (ShiftTarget{7, false}));
  EXPECT_EQ(effective_pure_frontier_shift(t, 3, 2, Action::shift(7, true)), (ShiftTarget{7, true}));
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, Action::replace_shifts({4})), (ShiftTarget{4, true}));
  Action two_pop = action::StackShifts{{StackShift{2, {5}}}};
  EXPECT_FALSE(effective_pure_frontier_shift(t, 0, 0, two_pop));
  Action one_pop = action::StackShifts{{StackShift{1, {5}}}};
  EXPECT_EQ(effective_pure_frontier_shift(t, 0, 0, one_pop), (ShiftTarget{5, true}));
}

// Guarded shifts applied per explicit stack, the meaning every road keeps.
Stacks guarded_by_hand(const Stacks& stacks, const std::vector<GuardedStackShift>& shifts) {
  std::set<std::vector<uint32_t>> out;
  for (const auto& k : stacks) {
    for (const auto& sh : shifts) {
      bool ok = std::all_of(sh.guards.begin(), sh.guards.end(), [&](const StackShiftGuard& g) {
        return k.size() > g.pop &&
               std::binary_search(g.states.begin(), g.states.end(), k[k.size() - 1 - g.pop]);
      });
      if (!ok || k.size() < sh.pop) continue;
      std::vector<uint32_t> r(k.begin(), k.end() - sh.pop);
      r.insert(r.end(), sh.pushes.begin(), sh.pushes.end());
      out.insert(r);
    }
  }
  return Stacks(out.begin(), out.end());
}

TEST(GuardedStackShifts, EveryRoadMatchesPerStackMeaning) {
  std::mt19937 rng(7);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    Stacks stacks;
    size_t count = 1 + pick(4);
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint32_t> s = {0};
      size_t len = pick(5);
      for (size_t j = 0; j < len; ++j) s.push_back(1 + pick(4));
      stacks.push_back(s);
    }
    std::vector<GuardedStackShift> shifts;
    size_t n = pick(4);
    for (size_t i = 0; i < n; ++i) {
      GuardedStackShift sh;
      size_t guards = pick(3);
      for (size_t g = 0; g < guards; ++g) {
        StackShiftGuard guard{pick(4), {}};
        for (uint32_t s = 0; s < 5; ++s) {
          if (pick(2) == 0) guard.states.push_back(s);
        }
        sh.guards.push_back(guard);
      }
      std::sort(sh.guards.begin(), sh.guards.end(),
                [](const auto& a, const auto& b) { return a.pop < b.pop; });
      sh.pop = pick(4);
      for (size_t p = pick(3); p > 0; --p) sh.pushes.push_back(6 + pick(3));
      shifts.push_back(sh);
    }
    // Build the index the table would keep for this cell.
    GLRTable t;
    t.num_states = 1;
    t.num_terminals = 1;
    t.action.push_back(ActionRow::from_pairs({{0, action::GuardedStackShifts{shifts}}}));
    t.rebuild_guarded_shift_index();
    const GuardedShiftCellIndex* index = guarded_cell_index(t, 0, 0);
    ParserGSS g = gss_of(stacks);
    Stacks want = guarded_by_hand(stacks, shifts);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_EQ(stacks_of(apply_guarded_stack_shifts(g, shifts, nullptr)), want);
    EXPECT_EQ(stacks_of(apply_guarded_stack_shifts(g, shifts, index)), want);
    EXPECT_EQ(stack_may_apply_guarded_shifts(g, shifts), !want.empty());
    if (auto v = try_virtual_stack(g)) {
      EXPECT_EQ(stacks_of(apply_guarded_stack_shifts_from_vstack(*v, shifts, index)), want);
    }
  }
}

TEST(BoundedEnumeration, StopsAfterTheBound) {
  Stacks sixteen, seventeen;
  for (uint32_t i = 1; i <= 17; ++i) {
    if (i <= 16) sixteen.push_back({0, i});
    seventeen.push_back({0, i});
  }
  size_t calls = 0;
  auto visit = [&](std::span<const uint32_t>, const TerminalsDisallowed&) { ++calls; };
  EXPECT_TRUE(gss_of(sixteen).for_each_stack_top_first_bounded(16, visit));
  EXPECT_EQ(calls, 16u);
  calls = 0;
  EXPECT_FALSE(gss_of(seventeen).for_each_stack_top_first_bounded(16, visit));
  EXPECT_EQ(calls, 16u);
}

}  // namespace
}  // namespace zorvane::glr
