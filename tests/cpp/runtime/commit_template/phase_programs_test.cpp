#include "zorvane/runtime/commit_template/phase_programs.hpp"

#include <gtest/gtest.h>

#include <set>

#include "template_fixture.hpp"

namespace zorvane::runtime::commit::template_programs {
namespace {

using artifact::CommitTemplateDfas;
using testing::make_dfa;
using testing::push_label;
constexpr int32_t kDefault = 0x7FFFFFFE;

// POP 0 -(7)-> 1 -(default)-> 2; POP 1 links to READ 0, POP 2 to PUSH 0.
// READ 0 -(4)-> 1, READ 1 links to PUSH 2. PUSH 0 -> 1 (accepts); PUSH 2 is
// a dead end, so neither READ state is productive, POP 0 to 2 are (through
// the default edge and POP 2's link) and the lone POP 3 is not.
CommitTemplateDfas cursor_template() {
  CommitTemplateDfas t;
  t.pop = make_dfa(4, {}, {{0, 7, 1}, {1, kDefault, 2}});
  t.read = make_dfa(2, {}, {{0, 4, 1}});
  t.push = make_dfa(3, {1}, {{0, push_label(9), 1}});
  t.pop_to_read = {std::nullopt, 0u};
  t.pop_to_push = {std::nullopt, std::nullopt, 0u};
  t.read_to_push = {std::nullopt, 2u};
  return t;
}

TEST(InputCursor, ProductiveThroughEdgesAndLinks) {
  const auto cursor = PreparedInputCursor::prepare(cursor_template());
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->productive[0], (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(cursor->productive[1], (std::vector<bool>{false, false}));
  EXPECT_EQ(cursor->productive[2], (std::vector<bool>{true, true, false}));

  // An accepting READ end makes READ 0 and, through its link, POP 3 live.
  auto t = cursor_template();
  t.read.states[1].is_accepting = true;
  t.pop_to_read.push_back(std::nullopt);
  t.pop_to_read.push_back(0u);
  const auto live = PreparedInputCursor::prepare(t);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->productive[1], (std::vector<bool>{true, true}));
  EXPECT_EQ(live->productive[0], (std::vector<bool>{true, true, true, true}));
}

TEST(PhasePrograms, MalformedTemplatesGetNone) {
  struct Case {
    const char* name;
    CommitTemplateDfas t;
    bool cursor;
    bool dag;
  };
  auto with = [](auto edit) {
    auto t = cursor_template();
    edit(t);
    return t;
  };
  const Case cases[] = {
      {"well formed", cursor_template(), true, true},
      {"negative POP label", with([](auto& t) { t.pop.states[3].transitions[-1] = 0; }), false, false},
      {"default READ label", with([](auto& t) { t.read.states[0].transitions[kDefault] = 1; }), false, false},
      {"non-push PUSH label", with([](auto& t) { t.push.states[0].transitions[3] = 2; }), false, false},
      {"POP cycle", with([](auto& t) { t.pop.states[2].transitions[1] = 0; }), false, false},
      {"edge to a missing state", with([](auto& t) { t.push.states[0].transitions[push_label(1)] = 8; }), false,
       false},
      {"link to a missing READ state", with([](auto& t) { t.pop_to_read[0] = 5u; }), false, false},
      {"link to a missing PUSH state", with([](auto& t) { t.read_to_push[0] = 3u; }), false, false},
      {"link table longer than its automaton", with([](auto& t) { t.read_to_push.push_back(std::nullopt); }),
       false, true},
      {"READ without states", with([](auto& t) {
         t.read = {};
         t.pop_to_read = {};
         t.read_to_push = {};
       }),
       true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreparedInputCursor::prepare(c.t).has_value(), c.cursor) << c.name;
    EXPECT_EQ(PreparedPhaseDag::prepare(c.t).has_value(), c.dag) << c.name;
  }
}

TEST(PhasePrograms, RanksFollowTopologicalOrder) {
  const auto dag = PreparedPhaseDag::prepare(cursor_template());
  ASSERT_TRUE(dag);
  // POP order: 0, 3, 1, 2.
  EXPECT_EQ(dag->ranks[0], (std::vector<uint32_t>{0, 2, 3, 1}));
  EXPECT_EQ(dag->ranks[1], (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(dag->ranks[2], (std::vector<uint32_t>{0, 2, 1}));

  EXPECT_EQ(PreparedPhaseDag::from_prepared({{{0, 2, 1}, {0}, {1, 0}}}),
            (PreparedPhaseDag{{{{0, 2, 1}, {0}, {1, 0}}}}));
  EXPECT_FALSE(PreparedPhaseDag::from_prepared({{{0}, {}, {0}}}));
  EXPECT_FALSE(phase_dag::ranks_from_order({0, 3}, 2));
}

TEST(PhasePrograms, ApplyMergesItemsPerState) {
  using G = glr::LeveledGSS<glr::Unit>;
  // POP 0: top 7 pops to accepting 1, any other top pops (default) to
  // accepting 2.
  CommitTemplateDfas t;
  t.pop = make_dfa(3, {1, 2}, {{0, 7, 1}, {0, kDefault, 2}});
  t.read = make_dfa(1, {}, {});
  t.push = make_dfa(1, {}, {});
  const auto dag = PreparedPhaseDag::prepare(t);
  ASSERT_TRUE(dag);
  std::vector<TemplateWorkItem<glr::Unit>> items = {
      {Phase::Pop, 0, G::from_stacks({{{1, 7}, {}}, {{2, 8}, {}}})},
      {Phase::Pop, 0, G::from_stacks({{{3, 7}, {}}})},  // same state: merged, run once
      {Phase::Pop, 2, G()},                             // empty: schedules nothing
      {Phase::Pop, 9, G::from_stacks({{{4}, {}}})},     // beyond the automaton: nothing
  };
  const G prior = G::from_stacks({{{5}, {}}});
  const G out = dag->apply(t, std::move(items), prior);
  std::set<std::vector<uint32_t>> got;
  const auto all = out.to_stacks(100);
  for (const auto& [s, acc] : all.value()) got.insert(s);
  EXPECT_EQ(got, (std::set<std::vector<uint32_t>>{{5}, {1}, {3}, {2}}));
}

}  // namespace
}  // namespace zorvane::runtime::commit::template_programs
