// Admission checks of the static boundary road: bounded link nesting and the
// shapes of late-slot entry actions.
#include <gtest/gtest.h>

#include "parser_dwa/templates/characterize/characterization_sim.hpp"

#include "zorvane/runtime/parser_backend/boundary/boundary_transfer.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::runtime::parser_backend::boundary::boundary_transfer {
namespace {

using glr::Action;
using glr::GLRTable;

ScopedSubgrammarLink link(uint32_t parent, uint32_t child, bool nullable = false) {
  return ScopedSubgrammarLink{parent, 0, child, 0, 1, nullable};
}

std::string closure(std::vector<ScopedSubgrammarLink> links) {
  auto got = certify_bounded_closure(links);
  if (!got) return got.error();
  return std::to_string(got->control_closure_depth) + "/" + std::to_string(got->link_nesting_depth);
}

std::string cycle(uint32_t c) {
  return "bounded closure unsupported: link-level control cycle through component " + std::to_string(c) +
         "; unbounded Entry/Return episodes need general C* support (use the Dynamic backend)";
}

TEST(BoundaryTransferTest, BoundedClosure) {
  EXPECT_EQ(closure({}), "0/0");
  EXPECT_EQ(closure({link(0, 1), link(1, 2), link(0, 2)}), "4/2");
  EXPECT_EQ(closure({link(3, 4)}), "2/1");  // components unreachable from the root count too
  EXPECT_EQ(closure({link(1, 1)}), cycle(1));
  EXPECT_EQ(closure({link(0, 1), link(1, 2), link(2, 1)}), cycle(1));
  // A nullable link fails before any cycle is looked for.
  EXPECT_EQ(closure({link(1, 1), link(0, 7, true)}),
            "bounded closure unsupported: child component 7 is effectively nullable; silent Entry/Return episodes "
            "have no uniform bound (general C* support is future work; use the Dynamic backend)");
  // A deep chain neither recurses per level nor loses count.
  std::vector<ScopedSubgrammarLink> chain;
  for (uint32_t c = 0; c < 200000; ++c) chain.push_back(link(c, c + 1));
  EXPECT_EQ(closure(chain), "400000/200000");
}

GLRTable table(uint32_t n, uint32_t terminals) {
  return parser_dwa::templates::characterize::testing::blank_table(n, terminals);
}

std::string shapes(const GLRTable& t, std::set<uint32_t> slots) {
  auto got = validate_slot_entry_shapes(t, slots);
  return got ? "ok" : got.error();
}

std::string has_action(uint32_t p, uint32_t s, const char* name) {
  return "static Entry unsupported: parent state " + std::to_string(p) + " slot " + std::to_string(s) +
         " has action " + name + " which the provider Entry arm does not implement";
}

TEST(BoundaryTransferTest, SlotEntryShapes) {
  GLRTable t = table(3, 4);
  t.action[0].insert(0, Action::shift(1, false));
  t.action[1].insert(0, Action::reduce(0, 1));
  t.action[0].insert(1, glr::action::Split{std::nullopt, {{0, 1}, {1, 2}}, false});  // plain reductions
  t.action[2].insert(2, glr::action::Split{glr::ShiftTarget{1, false}, {}, false});   // plain shift
  t.action[1].insert(3, Action::skip());
  EXPECT_EQ(valid_slot_entry_terminals(t), (std::set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(shapes(t, {0, 1, 2, 9}), "ok");  // 9: past the terminals, no action anywhere
  EXPECT_EQ(shapes(t, {0, 3}), has_action(1, 3, "skip"));

  struct Case {
    Action action;
    std::string message;
  };
  const std::vector<Case> cases{
      {glr::action::StackShifts{{{1, {0}}}}, has_action(1, 3, "stack-shifts")},
      {glr::action::GuardedStackShifts{{{{}, 1, {0}}}}, has_action(1, 3, "guarded-stack-shifts")},
      {Action::accept(), has_action(1, 3, "accept")},
      {Action::replace_shifts({0}), has_action(1, 3, "replace-shifts")},
      {glr::action::Split{std::nullopt, {{0, 1}, {1, 2}}, true}, has_action(1, 3, "split")},
      {glr::action::Split{std::nullopt, {}, false}, has_action(1, 3, "split")},
      {glr::action::Split{glr::ShiftTarget{0, false}, {}, true},
       "static Entry unsupported: parent state 1 slot 3 has a shift/reduce/accept split (shift=true reduces=0 "
       "accept=true) that the provider drops; refusing to guess call-site semantics"},
      {glr::action::Split{glr::ShiftTarget{0, false}, {{0, 1}, {1, 1}}, false},
       "static Entry unsupported: parent state 1 slot 3 has a shift/reduce/accept split (shift=true reduces=2 "
       "accept=false) that the provider drops; refusing to guess call-site semantics"},
  };
  for (const Case& c : cases) {
    GLRTable bad = t;
    bad.action[0].insert(3, Action::shift(2, false));
    bad.action[1].insert(3, c.action);
    bad.action[2].insert(3, Action::skip());  // a later state: the first failing state is reported
    EXPECT_EQ(shapes(bad, {0, 3}), c.message);
  }

  // A forwarded shift fails its slot even when every action is a plain shift,
  // but a slot valid everywhere else is not affected by other forwarded pairs.
  GLRTable fwd = t;
  fwd.forwarded_shifts.insert({2, 0});
  EXPECT_EQ(valid_slot_entry_terminals(fwd), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(shapes(fwd, {1, 2}), "ok");
  EXPECT_EQ(shapes(fwd, {0, 3}),
            "static Entry unsupported: forwarded shift involving slot terminal 0 needs provider-conformance audit");
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend::boundary::boundary_transfer
