#include "zorvane/runtime/commit_template/read_shift.hpp"

#include <gtest/gtest.h>

#include "template_fixture.hpp"
#include "zorvane/runtime/commit_template/template_advance.hpp"

namespace zorvane::runtime::commit::template_programs {
namespace {

using artifact::CommitTemplateDfas;
using testing::make_dfa;
using testing::push_label;
using G = glr::LeveledGSS<glr::Unit>;
constexpr int32_t kDefault = 0x7FFFFFFE;

// Reads 3 and pushes 30, reads 5 and pushes 50; reading 6 would push 60,
// but popping 6 on the POP start reaches an accepting state, so 6 has more
// runs than the shift and gets no entry.
CommitTemplateDfas shift_template() {
  CommitTemplateDfas t;
  t.pop = make_dfa(2, {1}, {{0, 6, 1}});
  t.pop_to_read = {0u, std::nullopt};
  t.pop_to_push = {std::nullopt, std::nullopt};
  t.read = make_dfa(4, {}, {{0, 3, 1}, {0, 5, 2}, {0, 6, 3}});
  t.read_to_push = {std::nullopt, 0u, 2u, 4u};
  t.push = make_dfa(6, {1, 3, 5},
                    {{0, push_label(30), 1}, {2, push_label(50), 3}, {4, push_label(60), 5}});
  return t;
}

TEST(ReadShift, ShiftsSharedTopsAndDeclinesOtherwise) {
  const auto t = shift_template();
  const auto program = PreparedReadShift::prepare(t);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->by_top.find(3), std::optional<uint32_t>(30));
  EXPECT_EQ(program->by_top.find(5), std::optional<uint32_t>(50));
  EXPECT_EQ(program->by_top.find(6), std::nullopt);

  const G same_top = G::from_stacks({{{1, 3}, {}}, {{2, 3}, {}}});
  const auto shifted = simple_read_shift::apply(program.get(), same_top);
  ASSERT_TRUE(shifted);
  // The program agrees with the general interpretation where it applies.
  const auto general = template_advance::advance_with_template_coordinate(t, same_top, {});
  ASSERT_TRUE(general);
  EXPECT_EQ(shifted->to_stacks(10), general->to_stacks(10));
  EXPECT_EQ(*shifted->to_stacks(10), (std::vector<G::Stack>{{{1, 3, 30}, {}}, {{2, 3, 30}, {}}}));

  const G mixed = G::from_stacks({{{1, 3}, {}}, {{2, 5}, {}}});
  const G with_empty = G::from_stacks({{{1, 3}, {}}, {{}, {}}});
  const G unknown = G::from_stacks({{{4}, {}}});
  for (const G* g : {&mixed, &with_empty, &unknown}) {
    EXPECT_FALSE(simple_read_shift::apply(program.get(), *g));
  }
  EXPECT_FALSE(simple_read_shift::apply(nullptr, same_top));
}

TEST(ReadShift, OtherShapesGetNoProgram) {
  struct Case {
    const char* name;
    void (*edit)(CommitTemplateDfas&);
  };
  const Case cases[] = {
      {"POP start accepts", [](auto& t) { t.pop.states[0].is_accepting = true; }},
      {"POP start links to PUSH", [](auto& t) { t.pop_to_push[0] = 0u; }},
      {"no READ link", [](auto& t) { t.pop_to_read[0] = std::nullopt; }},
      {"READ link out of range", [](auto& t) { t.pop_to_read[0] = 9u; }},
      {"first READ accepts", [](auto& t) { t.read.states[0].is_accepting = true; }},
      {"first READ links to PUSH", [](auto& t) { t.read_to_push[0] = 0u; }},
      {"default label on the first READ", [](auto& t) { t.read.states[0].transitions[kDefault] = 1; }},
      {"negative label on the first READ", [](auto& t) { t.read.states[0].transitions[-3] = 1; }},
      {"more than 512 READ edges",
       [](auto& t) {
         for (int32_t g = 100; g < 611; ++g) t.read.states[0].transitions[g] = 1;
       }},
      {"POP default pops into a live state",
       [](auto& t) {
         t.pop.states[0].transitions.erase(6);
         t.pop.states[0].transitions[kDefault] = 1;
       }},
      {"every push accepts too early",
       [](auto& t) {
         for (uint32_t q : {0u, 2u, 4u}) t.push.states[q].is_accepting = true;
       }},
  };
  for (const auto& c : cases) {
    auto t = shift_template();
    c.edit(t);
    EXPECT_FALSE(PreparedReadShift::prepare(t)) << c.name;
  }
  // 512 edges are still served.
  auto t = shift_template();
  for (int32_t g = 100; g < 609; ++g) t.read.states[0].transitions[g] = 1;
  ASSERT_EQ(t.read.states[0].transitions.size(), 512u);
  EXPECT_TRUE(PreparedReadShift::prepare(t));
}

}  // namespace
}  // namespace zorvane::runtime::commit::template_programs
