// Stack-effect summaries: reading them off compiler tables and regular
// programs, composing components over CALL links, validation and the saved
// record.
#include <gtest/gtest.h>

#include "parser_dwa/templates/characterize/characterization_sim.hpp"

#include "zorvane/runtime/parser_backend/boundary/compiler_effects.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::runtime::parser_backend::boundary {
namespace {

using glr::Action;
using glr::GLRTable;
using parser_dwa::templates::native::NativeTableIndex;
using LabelDfa = finite_automata::unweighted_u32::dfa::DFA;

constexpr const char* kInvalid = "invalid compiler stack-effect metadata";

GLRTable blank(uint32_t n, uint32_t terminals) {
  return parser_dwa::templates::characterize::testing::blank_table(n, terminals);
}

std::expected<CompilerEffects, std::string> effects_of(const GLRTable& t, std::vector<bool> selected) {
  auto ix = NativeTableIndex::create(t, selected);
  EXPECT_TRUE(ix) << ix.error();
  return CompilerEffects::from_index(*ix);
}

Effect E(uint32_t source, uint64_t pop, std::vector<uint32_t> pushes) { return Effect{source, pop, std::move(pushes)}; }

TEST(CompilerEffectsTest, FromIndexReadsEveryPushStep) {
  GLRTable t = blank(4, 3);
  // Terminal 0: a replacing shift on a forwarded pair gives pop 1 and pop 0
  // effects, but only the pop-1 step is an entry.
  t.action[0].insert(0, Action::shift(2, true));
  t.forwarded_shifts.insert({0, 0});
  t.action[0].insert(1, glr::action::StackShifts{{{2, {1, 3}}, {0, {3}}}});
  t.action[1].insert(0, glr::action::Split{glr::ShiftTarget{3, false}, {{0, 1}}, false});
  t.action[1].insert(2, Action::replace_shifts({2, 1, 2}));
  t.action[2].insert(glr::kEndOfInput, Action::accept());
  t.action[3].insert(glr::kEndOfInput, glr::action::Split{std::nullopt, {{0, 2}}, true});
  t.action[3].insert(1, Action::reduce(0, 1));
  t.action[3].insert(2, glr::action::GuardedStackShifts{{{{}, 1, {0}}}});
  t.goto_rows[2].insert(0, glr::ShiftTarget{1, false});
  t.goto_rows[2].insert(1, glr::ShiftTarget{1, false});  // duplicate candidate, dropped

  auto got = effects_of(t, {true, false, true});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->states, 4u);
  EXPECT_EQ(got->terminals, 3u);
  EXPECT_EQ(got->effects, (std::vector<Effect>{E(0, 0, {2}), E(0, 0, {3}), E(0, 1, {2}), E(0, 2, {1, 3}),
                                               E(1, 0, {3}), E(1, 1, {1}), E(1, 1, {2}), E(2, 0, {1}),
                                               E(3, 1, {0})}));
  // Terminal 2 is selected but has no shift: an empty list is kept.
  EXPECT_EQ(got->entries, (std::map<uint32_t, std::vector<Effect>>{{0, {E(0, 1, {2}), E(1, 0, {3})}}, {2, {}}}));
  EXPECT_EQ(got->accepting, (std::vector<uint32_t>{2, 3}));
}

TEST(CompilerEffectsTest, FromIndexFailures) {
  GLRTable empty = blank(0, 1);
  EXPECT_EQ(effects_of(empty, {true}).error(), kInvalid);  // no rows, but no state either
  GLRTable one = blank(1, 1);
  auto ok = effects_of(one, {true});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->effects.empty() && ok->accepting.empty());

  GLRTable control = blank(1, 1);
  control.control_terminals.insert(0);
  EXPECT_EQ(effects_of(control, {true}).error(), "unmapped in-table control terminals");

  struct Case {
    uint32_t pop;
    size_t pushes;
    uint32_t pushed;
    bool fits;
  };
  for (Case c : {Case{1024, 1, 0, true}, Case{1025, 1, 0, false}, Case{0, 1024, 1, true}, Case{0, 1025, 1, false},
                 Case{0, 1, 2, false}}) {
    GLRTable t = blank(2, 1);
    t.action[0].insert(0, glr::action::StackShifts{{{c.pop, std::vector<uint32_t>(c.pushes, c.pushed)}}});
    auto got = effects_of(t, {false});
    EXPECT_EQ(got.has_value(), c.fits) << c.pop << " " << c.pushes << " " << c.pushed;
    if (!c.fits) {
      EXPECT_EQ(got.error(), "stack effect coordinate or resource bound");
    }
  }
}

// One regular program: POP start --o--> n, PUSH start --(u | sign)--> final.
RegularEffectProgram program(std::vector<std::pair<int32_t, int32_t>> steps) {
  artifact::CommitTemplateDfas p;
  p.pop = LabelDfa::new_();
  p.push = LabelDfa::new_();
  for (auto [o, u] : steps) {
    uint32_t n = p.pop.add_state();
    uint32_t push_start = p.push.add_state();
    uint32_t fin = p.push.add_state();
    p.push.states[fin].is_accepting = true;
    p.pop.add_transition(p.pop.start_state, o, n);
    p.push.add_transition(push_start, u, fin);
    p.pop_to_push.resize(n + 1);
    p.pop_to_push[n] = push_start;
  }
  p.pop_to_push.resize(p.pop.states.size());
  return std::make_shared<const artifact::CommitTemplateDfas>(std::move(p));
}

constexpr int32_t kPush = static_cast<int32_t>(0x80000000u);

TEST(CompilerEffectsTest, FromRegularPrograms) {
  LabelDfa domain = LabelDfa::new_();
  uint32_t acc = domain.add_state();
  uint32_t mid = domain.add_state();
  uint32_t deep = domain.add_state();
  domain.states[acc].is_accepting = true;
  domain.states[deep].is_accepting = true;
  domain.add_transition(0, 2, acc);
  domain.add_transition(0, 1, mid);
  domain.add_transition(mid, 0, deep);  // deeper accepting paths add nothing
  domain.add_transition(0, 0, acc);

  std::vector<RegularEffectProgram> programs{program({{2, kPush | 1}, {0, kPush | 2}}), program({}),
                                             program({{0, kPush | 2}})};
  auto got = CompilerEffects::from_regular_programs(programs, domain, 3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->terminals, 3u);
  EXPECT_EQ(got->effects, (std::vector<Effect>{E(0, 1, {2}), E(2, 1, {1})}));
  EXPECT_EQ(got->entries,
            (std::map<uint32_t, std::vector<Effect>>{{0, {E(0, 1, {2}), E(2, 1, {1})}}, {1, {}}, {2, {E(0, 1, {2})}}}));
  EXPECT_EQ(got->accepting, (std::vector<uint32_t>{0, 2}));

  auto none = CompilerEffects::from_regular_programs({}, domain, 3);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->terminals, 0u);
  EXPECT_TRUE(none->entries.empty());
}

TEST(CompilerEffectsTest, FromRegularProgramsFailures) {
  LabelDfa domain = LabelDfa::new_();
  auto fail = [&](RegularEffectProgram p) {
    std::vector<RegularEffectProgram> programs{std::move(p)};
    auto got = CompilerEffects::from_regular_programs(programs, domain, 4);
    return got ? std::string("ok") : got.error();
  };
  EXPECT_EQ(fail(nullptr), "missing regular effect program");
  EXPECT_EQ(fail(program({{-1, kPush | 1}})), "nonliteral regular POP effect");
  EXPECT_EQ(fail(program({{0x7FFFFFFE, kPush | 1}})), "nonliteral regular POP effect");
  EXPECT_EQ(fail(program({{1, 1}})), "nonunit regular PUSH effect");
  EXPECT_EQ(fail(program({{1, kPush | 9}})), kInvalid);

  auto mutate = [](auto f) {
    artifact::CommitTemplateDfas p = *program({{1, kPush | 1}});
    f(p);
    return std::make_shared<const artifact::CommitTemplateDfas>(std::move(p));
  };
  EXPECT_EQ(fail(mutate([](auto& p) { p.pop_to_push[1].reset(); })), "regular effect lacks its PUSH phase");
  EXPECT_EQ(fail(mutate([](auto& p) { p.pop_to_push.resize(1); })), "regular effect lacks its PUSH phase");
  EXPECT_EQ(fail(mutate([](auto& p) { p.push.states[2].is_accepting = false; })), "nonunit regular PUSH effect");
  EXPECT_EQ(fail(mutate([](auto& p) { p.push.add_transition(2, kPush, 0); })), "nonunit regular PUSH effect");
}

// Parent: states 0..2, terminals 0..1, slot terminal 1 entered from state 0.
CompilerEffects parent() {
  CompilerEffects p;
  p.states = 3;
  p.terminals = 2;
  p.effects = {E(0, 0, {1}), E(0, 1, {2})};
  p.entries = {{0, {E(0, 0, {1})}}, {1, {E(0, 1, {2})}}};
  p.accepting = {2};
  return p;
}
// Child: states 0..1, terminal 0; unsorted, duplicated effects on purpose.
CompilerEffects child() {
  CompilerEffects c;
  c.states = 2;
  c.terminals = 1;
  c.effects = {E(1, 0, {0}), E(0, 0, {1}), E(1, 0, {0})};
  c.entries = {{0, {E(0, 0, {1})}}};
  c.accepting = {1};
  return c;
}

TEST(CompilerEffectsTest, ComposeAddsCallReturnAndNullableEffects) {
  std::vector<CompilerEffects> parts{parent(), child()};
  std::vector<uint32_t> so{0, 3}, to{0, 2};
  std::vector<ScopedSubgrammarLink> links{{0, 1, 1, 0, 2, true}, {0, 1, 1, 0, 2, false}};
  auto got = CompilerEffects::compose(parts, so, to, links, 5, 3);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->states, 5u);
  EXPECT_EQ(got->terminals, 3u);
  EXPECT_EQ(got->effects, (std::vector<Effect>{E(0, 0, {1}), E(0, 1, {2}), E(0, 1, {2, 3}), E(3, 0, {4}),
                                               E(3, 1, {}), E(4, 0, {3}), E(4, 2, {})}));
  // The slot key is gone (the second link's removal is harmless).
  EXPECT_EQ(got->entries, (std::map<uint32_t, std::vector<Effect>>{{0, {E(0, 0, {1})}}, {2, {E(3, 0, {4})}}}));
  EXPECT_EQ(got->accepting, (std::vector<uint32_t>{2}));

  // An empty slot list adds no CALL effect but still returns and drops the key.
  std::vector<CompilerEffects> empty_slot{parent(), child()};
  empty_slot[0].entries[1].clear();
  auto e = CompilerEffects::compose(empty_slot, so, to, std::span(links).first(1), 5, 3);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(std::ranges::count(e->effects, E(0, 1, {2, 3})), 0);
  EXPECT_EQ(std::ranges::count(e->effects, E(4, 2, {})), 1);
  EXPECT_FALSE(e->entries.contains(1));

  // One component without links: a copy at the totals.
  std::vector<CompilerEffects> single{parent()};
  auto s = CompilerEffects::compose(single, std::vector<uint32_t>{0}, std::vector<uint32_t>{0}, {}, 3, 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, parent());
}

TEST(CompilerEffectsTest, ComposeFailures) {
  std::vector<CompilerEffects> parts{parent(), child()};
  std::vector<uint32_t> so{0, 3}, to{0, 2};
  auto run = [&](std::vector<uint32_t> s, std::vector<uint32_t> t, ScopedSubgrammarLink link, uint32_t states = 5,
                 uint32_t terminals = 3) {
    auto got = CompilerEffects::compose(parts, s, t, std::span(&link, 1), states, terminals);
    return got ? std::string("ok") : got.error();
  };
  ScopedSubgrammarLink good{0, 1, 1, 0, 1, false};
  EXPECT_EQ(run(so, to, good), "ok");
  EXPECT_EQ(CompilerEffects::compose({}, {}, {}, {}, 1, 0).error(), "invalid effect layout");
  EXPECT_EQ(run({0}, to, good), "invalid effect layout");
  EXPECT_EQ(run({1, 3}, to, good), "invalid effect layout");
  EXPECT_EQ(run(so, {1, 2}, good), "invalid effect layout");
  EXPECT_EQ(run({0, 2}, to, good), "incomplete compiler effect coordinate");
  EXPECT_EQ(run(so, to, good, 6), "incomplete compiler effect coordinate");
  EXPECT_EQ(run(so, {0, 0xFFFFFFFFu}, good, 5, 0), "incomplete compiler effect coordinate");
  EXPECT_EQ(run(so, to, {2, 1, 1, 0, 1, false}), "invalid effect parent");
  EXPECT_EQ(run(so, to, {0, 1, 2, 0, 1, false}), "invalid effect child");
  EXPECT_EQ(run(so, to, {0, 1, 1, 2, 1, false}), "invalid effect child start");
  EXPECT_EQ(run(so, to, {0, 0, 1, 0, 1, false}), "ok");
  EXPECT_EQ(run(so, to, {1, 1, 1, 0, 1, false}), "uncertified compiler CALL effect");  // the child's own key 0 only
  parts[1].states = 50001;
  EXPECT_EQ(run(so, to, good), kInvalid);
}

TEST(CompilerEffectsTest, Validate) {
  auto with = [](auto f) {
    CompilerEffects s = parent();
    f(s);
    return CompilerEffects::validate(s).has_value();
  };
  EXPECT_TRUE(with([](CompilerEffects&) {}));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.states = 0; }));
  EXPECT_TRUE(with([](CompilerEffects& s) { s.states = 50000; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.states = 50001; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.effects.push_back(E(3, 0, {})); }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.effects.push_back(E(0, 1025, {})); }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.effects.push_back(E(0, 0, {3})); }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.accepting = {0, 1, 2, 2}; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.accepting = {3}; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.entries[2] = {}; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.entries[0] = {E(0, 0, {1, 2})}; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.entries[0] = {E(0, 2, {1})}; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.entries[0] = {E(0, 0, {})}; }));
  EXPECT_FALSE(with([](CompilerEffects& s) { s.effects.resize(200001); }));
  EXPECT_FALSE(with([](CompilerEffects& s) {
    s.entries[0].resize(100000, E(0, 0, {1}));
    s.entries[1].resize(100001, E(0, 0, {1}));
  }));
  EXPECT_EQ(CompilerEffects::validate(CompilerEffects{}).error(), kInvalid);
}

TEST(CompilerEffectsTest, RecordAndDebug) {
  CompilerEffects s = parent();
  std::vector<uint8_t> bytes = s.to_record();
  // 32 + effects (20+4 each) + 2 keys (12 each) + entries (24 each) + 1 accepting.
  EXPECT_EQ(bytes.size(), 32u + 48 + 24 + 48 + 4);
  const std::vector<uint8_t> head{3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32), head);
  auto back = util::read_record(bytes, [](util::RecordReader& r) { return CompilerEffects::read_record(r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  // A repeated key keeps the later list.
  std::vector<uint8_t> rep;
  util::RecordWriter w(rep);
  w.u32(1);
  w.u32(1);
  w.len(0);
  w.len(2);
  for (uint32_t len : {1u, 0u}) {
    w.u32(0);
    w.len(len);
    for (uint32_t i = 0; i < len; ++i) {
      w.u32(0);
      w.u64(0);
      w.len(1);
      w.u32(0);
    }
  }
  w.len(0);
  auto keep = util::read_record(rep, [](util::RecordReader& r) { return CompilerEffects::read_record(r); });
  ASSERT_TRUE(keep);
  EXPECT_TRUE(keep->entries.at(0).empty());
  auto cut = util::read_record(std::span(bytes).first(40),
                               [](util::RecordReader& r) { return CompilerEffects::read_record(r); });
  EXPECT_FALSE(cut);

  EXPECT_EQ(E(1, 1, {2, 3}).debug(), "Effect { source: 1, pop: 1, pushes: [2, 3] }");
  CompilerEffects small;
  small.states = 1;
  small.entries[0] = {E(0, 0, {0})};
  small.accepting = {0};
  EXPECT_EQ(small.debug(),
            "CompilerEffects { states: 1, terminals: 0, effects: [], entries: {0: [Effect { source: 0, pop: 0, "
            "pushes: [0] }]}, accepting: [0] }");
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend::boundary
