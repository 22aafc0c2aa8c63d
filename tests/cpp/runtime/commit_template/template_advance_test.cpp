#include "zorvane/runtime/commit_template/template_advance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "template_fixture.hpp"

namespace zorvane::runtime::commit::template_programs {
namespace {

using artifact::CommitTemplateDfas;
using testing::make_dfa;
using testing::push_label;
using G = glr::LeveledGSS<glr::Unit>;
using TD = glr::TerminalsDisallowed;
using Stacks = std::set<std::vector<uint32_t>>;
constexpr int32_t kDefault = 0x7FFFFFFE;

G gss_of(const Stacks& stacks) {
  std::vector<G::Stack> pairs;
  for (const auto& s : stacks) pairs.push_back({s, glr::Unit{}});
  return G::from_stacks(pairs);
}

Stacks stacks_of(const G& g) {
  Stacks out;
  const auto all = g.to_stacks(100000);
  for (const auto& [s, acc] : all.value()) out.insert(s);
  return out;
}

Stacks advance(const CommitTemplateDfas& t, const Stacks& in, TemplateCoordinate c = {}) {
  auto r = template_advance::advance_with_template_coordinate(t, gss_of(in), c);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? stacks_of(*r) : Stacks{};
}

// The template's meaning on one stack, run by run, with the coordinate.
void reference_runs(const CommitTemplateDfas& t, TemplateCoordinate c, Phase phase, uint32_t state,
                    std::vector<uint32_t> stack, Stacks& out) {
  auto local = [&](uint32_t g) -> std::optional<int32_t> {
    if (!c.offset) return static_cast<int32_t>(g);
    if (g < *c.offset || g >= uint64_t{*c.offset} + c.width) return std::nullopt;
    return static_cast<int32_t>(g - *c.offset);
  };
  const artifact::LabelDfa& dfa = phase == Phase::Pop ? t.pop : phase == Phase::Read ? t.read : t.push;
  if (state >= dfa.states.size()) return;
  const auto& s = dfa.states[state];
  if (s.is_accepting) out.insert(stack);
  auto link = [](const artifact::HandOverTable& tab, uint32_t i) {
    return i < tab.size() ? tab[i] : std::nullopt;
  };
  if (phase == Phase::Push) {
    for (auto [label, target] : s.transitions) {
      auto next = stack;
      next.push_back((static_cast<uint32_t>(label) & 0x7FFFFFFF) + c.offset.value_or(0));
      reference_runs(t, c, Phase::Push, target, next, out);
    }
    return;
  }
  if (!stack.empty()) {
    if (auto l = local(stack.back())) {
      auto edge = *l >= 0 && *l != kDefault ? s.transitions.find(*l) : s.transitions.end();
      if (edge == s.transitions.end() && phase == Phase::Pop) edge = s.transitions.find(kDefault);
      if (edge != s.transitions.end()) {
        auto next = stack;
        if (phase == Phase::Pop) next.pop_back();
        reference_runs(t, c, phase, edge->second, next, out);
      }
    }
  }
  if (phase == Phase::Pop) {
    if (auto r = link(t.pop_to_read, state)) reference_runs(t, c, Phase::Read, *r, stack, out);
    if (auto q = link(t.pop_to_push, state)) reference_runs(t, c, Phase::Push, *q, stack, out);
  } else if (auto q = link(t.read_to_push, state)) {
    reference_runs(t, c, Phase::Push, *q, stack, out);
  }
}

Stacks reference(const CommitTemplateDfas& t, const Stacks& in, TemplateCoordinate c = {}) {
  Stacks out;
  for (const auto& s : in) reference_runs(t, c, Phase::Pop, t.pop.start_state, s, out);
  return out;
}

// Pops 7, then either reads 4 and pushes 8, or pops anything else (default)
// and pushes 9 or 9 9; the POP start also accepts.
CommitTemplateDfas mixed_template() {
  CommitTemplateDfas t;
  t.pop = make_dfa(3, {0}, {{0, 7, 1}, {1, kDefault, 2}});
  t.read = make_dfa(2, {}, {{0, 4, 1}});
  t.push = make_dfa(4, {1, 3}, {{0, push_label(8), 1}, {2, push_label(9), 3}, {3, push_label(9), 1}});
  t.pop_to_read = {std::nullopt, 0u, std::nullopt};
  t.pop_to_push = {std::nullopt, std::nullopt, 2u};
  t.read_to_push = {std::nullopt, 0u};
  return t;
}

TEST(TemplateAdvance, RunsOnStacks) {
  CommitTemplateDfas identity;
  identity.pop = make_dfa(1, {0}, {});
  CommitTemplateDfas pop_any;
  pop_any.pop = make_dfa(2, {1}, {{0, kDefault, 1}});
  CommitTemplateDfas read_then_push;  // reads 7, pushes 8
  read_then_push.pop = make_dfa(1, {}, {});
  read_then_push.read = make_dfa(2, {}, {{0, 7, 1}});
  read_then_push.push = make_dfa(2, {1}, {{0, push_label(8), 1}});
  read_then_push.pop_to_read = {0u};
  read_then_push.read_to_push = {std::nullopt, 0u};
  const CommitTemplateDfas mixed = mixed_template();
  struct Case {
    const char* name;
    const CommitTemplateDfas* t;
    Stacks in;
    Stacks want;
  };
  const Case cases[] = {
      {"accepting start without edges", &identity, {{1, 2}, {3}, {}}, {{1, 2}, {3}, {}}},
      {"default edge pops every stack; an empty one is dropped", &pop_any, {{1, 2}, {3}, {}}, {{1}, {}}},
      {"read keeps the stack and filters by top", &read_then_push, {{1, 7}, {2, 9}}, {{1, 7, 8}}},
      {"pop, read and push together", &mixed, {{1, 3, 7}, {2, 4, 7}, {5}},
       {{1, 3, 7}, {2, 4, 7}, {5}, {2, 4, 8}, {1, 9}, {2, 9}, {1, 9, 9}, {2, 9, 9}}},
      {"empty input", &mixed, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advance(*c.t, c.in), c.want) << c.name;
    EXPECT_EQ(reference(*c.t, c.in), c.want) << c.name << " (reference)";
  }
}

TEST(TemplateAdvance, CoordinateRelocatesSymbols) {
  // Local edge 5 pops and pushes local 3; other in-range tops take the
  // default edge to an accepting state.
  CommitTemplateDfas t;
  t.pop = make_dfa(3, {2}, {{0, 5, 1}, {0, kDefault, 2}});
  t.push = make_dfa(2, {1}, {{0, push_label(3), 1}});
  t.pop_to_push = {std::nullopt, 0u};
  const TemplateCoordinate c{100u, 10};
  EXPECT_EQ(advance(t, {{1, 105}, {2, 99}, {3, 110}, {4, 104}}, c), (Stacks{{1, 103}, {4}}));
  // Without an offset the same template speaks of global symbols.
  EXPECT_EQ(advance(t, {{1, 5}, {2, 99}}, {}), (Stacks{{1, 3}, {2}}));
}

TEST(TemplateAdvance, KeepsEachStacksAccumulator) {
  const TD ka = TD::from_inline_pairs({{1, 1}});
  const TD kb = TD::from_inline_pairs({{2, 2}});
  const auto in = glr::LeveledGSS<TD>::from_stacks({{{1, 5, 7}, ka}, {{2, 5, 7}, kb}, {{3, 4}, kb}});
  auto r = template_advance::advance_with_template_coordinate(mixed_template(), in, {});
  ASSERT_TRUE(r) << r.error();
  std::set<std::pair<std::vector<uint32_t>, std::string>> got;
  const auto all = r->to_stacks(1000);
  for (const auto& [s, acc] : all.value()) got.insert({s, acc == ka ? "a" : "b"});
  const std::set<std::pair<std::vector<uint32_t>, std::string>> want = {
      {{1, 5, 7}, "a"}, {{2, 5, 7}, "b"}, {{3, 4}, "b"}, {{1, 9}, "a"}, {{2, 9}, "b"}, {{1, 9, 9}, "a"}, {{2, 9, 9}, "b"}};
  EXPECT_EQ(got, want);
}

TEST(TemplateAdvance, BrokenTemplatesAreErrors) {
  CommitTemplateDfas non_push;
  non_push.pop = make_dfa(1, {}, {});
  non_push.pop_to_push = {0u};
  non_push.push = make_dfa(3, {}, {{0, push_label(1), 1}, {1, 5, 2}});
  auto r = template_advance::advance_with_template_coordinate(non_push, gss_of({{1}}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
  EXPECT_EQ(r.error().message(), "commit template push DFA contains non-push label 5 at state 1");

  // A pushing loop would never end; it stops with an error instead.
  CommitTemplateDfas loop = non_push;
  loop.push = make_dfa(2, {1}, {{0, push_label(1), 1}, {1, push_label(2), 0}});
  r = template_advance::advance_with_template_coordinate(loop, gss_of({{1}}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);

  // A relocated push that would wrap past u32.
  CommitTemplateDfas far = non_push;
  far.push = make_dfa(2, {1}, {{0, push_label(10), 1}});
  r = template_advance::advance_with_template_coordinate(far, gss_of({{1}}), {0xFFFFFFFAu, 20});
  ASSERT_FALSE(r);

  // Links and starts beyond their automata contribute nothing.
  CommitTemplateDfas dangling;
  dangling.pop = make_dfa(1, {}, {});
  dangling.pop_to_read = {4u};
  dangling.pop_to_push = {9u};
  EXPECT_EQ(advance(dangling, {{1}}), Stacks{});
}

// Random acyclic templates: edges only to higher states, POP labels with the
// default label, plain READ labels, push labels on PUSH edges.
CommitTemplateDfas random_template(std::mt19937& rng, uint32_t size) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  CommitTemplateDfas t;
  auto build = [&](artifact::LabelDfa& dfa, uint32_t n, bool pushes, bool with_default) {
    dfa = make_dfa(n, {}, {});
    for (uint32_t s = 0; s < n; ++s) {
      dfa.states[s].is_accepting = pick(3) == 0;
      for (uint32_t k = pick(size); k > 0 && s + 1 < n; --k) {
        int32_t label = static_cast<int32_t>(pick(size + 1));
        if (pushes) label = push_label(pick(size + 1));
        if (with_default && pick(4) == 0) label = kDefault;
        dfa.states[s].transitions[label] = s + 1 + pick(n - s - 1);
      }
    }
  };
  build(t.pop, 1 + pick(size + 1), false, true);
  build(t.read, pick(size + 1), false, false);
  build(t.push, pick(size + 1), true, false);
  auto links = [&](artifact::HandOverTable& tab, uint32_t n, uint32_t targets) {
    for (uint32_t i = 0; i < n; ++i) {
      tab.push_back(targets > 0 && pick(2) == 0 ? std::optional<uint32_t>(pick(targets)) : std::nullopt);
    }
  };
  links(t.pop_to_read, t.pop.states.size(), t.read.states.size());
  links(t.pop_to_push, t.pop.states.size(), t.push.states.size());
  links(t.read_to_push, t.read.states.size(), t.push.states.size());
  return t;
}

Stacks random_stacks(std::mt19937& rng, uint32_t base, uint32_t symbols, uint32_t count) {
  Stacks in;
  for (uint32_t k = 1 + static_cast<uint32_t>(rng() % count); k > 0; --k) {
    std::vector<uint32_t> s;
    for (uint32_t d = static_cast<uint32_t>(rng() % 5); d > 0; --d) s.push_back(base + static_cast<uint32_t>(rng() % symbols));
    in.insert(s);
  }
  return in;
}

// Against the per-stack meaning, with and without a coordinate (links may
// also name missing states).
TEST(TemplateAdvance, MatchesPerStackMeaning) {
  std::mt19937 rng(36);
  for (int iter = 0; iter < 300; ++iter) {
    const bool relocated = iter % 2 == 1;
    const uint32_t base = relocated ? 100 : 0;
    CommitTemplateDfas t = random_template(rng, 3);
    const Stacks in = random_stacks(rng, base, relocated ? 6 : 5, 4);
    const TemplateCoordinate c = relocated ? TemplateCoordinate{base, 3} : TemplateCoordinate{};
    ASSERT_EQ(advance(t, in, c), reference(t, in, c)) << "iteration " << iter << "\n" << t.debug();
  }
}

// The prepared programs change the route, never the result: on one shared
// accumulator (programs and shortcuts used) and on several (neither).
TEST(TemplateAdvance, PreparedProgramsAgreeWithPlainInterpretation) {
  std::mt19937 rng(3636);
  const TD ka = TD::from_inline_pairs({{1, 1}});
  const TD kb = TD::from_inline_pairs({{2, 2}});
  int with_phase_dag = 0;
  for (int iter = 0; iter < 300; ++iter) {
    const CommitTemplateDfas t = random_template(rng, 6);
    const auto programs = TemplatePrograms::prepare(t);
    with_phase_dag += programs.phase_dag.has_value();
    const Stacks in = random_stacks(rng, 0, 7, 12);
    auto plain = template_advance::advance_with_template_coordinate(t, gss_of(in), {});
    auto fast = template_advance::advance_with_prepared_template(t, gss_of(in), &programs);
    ASSERT_TRUE(plain && fast);
    ASSERT_EQ(stacks_of(*fast), stacks_of(*plain)) << "iteration " << iter << "\n" << t.debug() << "\n"
                                                   << ::testing::PrintToString(in) << " reference "
                                                   << ::testing::PrintToString(reference(t, in));

    std::vector<glr::LeveledGSS<TD>::Stack> pairs;
    size_t i = 0;
    for (const auto& s : in) pairs.push_back({s, i++ % 2 ? ka : kb});
    const auto td_in = glr::LeveledGSS<TD>::from_stacks(pairs);
    auto td_plain = template_advance::advance_with_template_coordinate(t, td_in, {});
    auto td_fast = template_advance::advance_with_prepared_template(t, td_in, &programs);
    ASSERT_TRUE(td_plain && td_fast);
    ASSERT_EQ(td_fast->to_stacks(100000)->size(), td_plain->to_stacks(100000)->size()) << iter;
  }
  EXPECT_GT(with_phase_dag, 100);
}

TEST(TemplateAdvance, PreparedProgramsServeWideTemplates) {
  // Ten tops each pop to their own state that pushes 65 alternatives: the
  // worklist hands off to the phase DAG and pushes go through the DAG.
  CommitTemplateDfas t;
  t.pop = make_dfa(11, {}, {});
  t.read = make_dfa(1, {}, {});
  t.push = make_dfa(2, {1}, {});
  for (uint32_t x = 0; x < 10; ++x) {
    t.pop.states[0].transitions[static_cast<int32_t>(x)] = 1 + x;
    t.pop_to_push.push_back(x == 0 ? std::nullopt : std::optional<uint32_t>(0));
  }
  t.pop_to_push.push_back(0u);
  for (uint32_t w = 0; w < 65; ++w) t.push.states[0].transitions[push_label(200 + w)] = 1;
  const auto programs = TemplatePrograms::prepare(t);
  ASSERT_TRUE(programs.phase_dag && programs.push_dag && programs.input_cursor);
  Stacks in;
  for (uint32_t x = 0; x < 10; ++x) in.insert({50, x});
  auto fast = template_advance::advance_with_prepared_template(t, gss_of(in), &programs);
  ASSERT_TRUE(fast);
  EXPECT_EQ(stacks_of(*fast), reference(t, in));
  EXPECT_EQ(stacks_of(*fast).size(), 65u);  // every top pops to [50], then 65 pushes

  // A POP start that cannot reach acceptance gives nothing at once.
  t.push.states[1].is_accepting = false;
  const auto dead = TemplatePrograms::prepare(t);
  ASSERT_TRUE(dead.input_cursor);
  auto none = template_advance::advance_with_prepared_template(t, gss_of(in), &dead);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_empty());
}


Stacks td_stacks(const glr::LeveledGSS<TD>& g) {
  Stacks out;
  const auto all = g.to_stacks(100000);
  for (const auto& [s, acc] : all.value()) out.insert(s);
  return out;
}

// Linear inputs (one stack, or concrete states over a branching floor) take
// the input cursor's walk; what it leaves to the worklist finishes the job,
// and the result is the plain interpretation's.
TEST(TemplateAdvance, CursorWalkAgreesWithPlainInterpretation) {
  std::mt19937 rng(25133);
  const TD ka = TD::from_inline_pairs({{1, 1}});
  for (int iter = 0; iter < 400; ++iter) {
    const CommitTemplateDfas t = random_template(rng, 6);
    const auto programs = TemplatePrograms::prepare(t);
    std::vector<uint32_t> stack(rng() % 10);
    for (auto& x : stack) x = rng() % 7;
    auto floored = glr::LeveledGSS<TD>::from_stacks({{{1, 2}, ka}, {{5, 2}, ka}});
    for (uint32_t x : stack) floored = floored.push(x);
    for (const auto& in : {glr::LeveledGSS<TD>::from_single_stack(stack, ka), floored}) {
      auto plain = template_advance::advance_with_template_coordinate(t, in, {});
      auto fast = template_advance::advance_with_prepared_template(t, in, &programs);
      ASSERT_TRUE(plain && fast);
      ASSERT_EQ(td_stacks(*fast), td_stacks(*plain)) << "iteration " << iter << "\n" << t.debug();
    }
  }
}

// A run longer than the walk's 64 steps: 100 POPs by default, then accept.
TEST(TemplateAdvance, CursorWalkHandsLongRunsToTheWorklist) {
  CommitTemplateDfas t;
  t.pop = make_dfa(101, {100}, {});
  for (uint32_t s = 0; s < 100; ++s) t.pop.states[s].transitions[kDefault] = s + 1;
  const auto programs = TemplatePrograms::prepare(t);
  ASSERT_TRUE(programs.input_cursor);
  std::vector<uint32_t> stack(130);
  for (uint32_t i = 0; i < stack.size(); ++i) stack[i] = i;
  const auto in = glr::LeveledGSS<TD>::from_single_stack(stack, TD::from_inline_pairs({{1, 1}}));
  auto fast = template_advance::advance_with_prepared_template(t, in, &programs);
  ASSERT_TRUE(fast);
  EXPECT_EQ(td_stacks(*fast), (Stacks{std::vector<uint32_t>(stack.begin(), stack.begin() + 30)}));
  // Too short a stack: nothing.
  const auto short_in = glr::LeveledGSS<TD>::from_single_stack({1, 2, 3}, TD());
  auto none = template_advance::advance_with_prepared_template(t, short_in, &programs);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_empty());
}

}  // namespace
}  // namespace zorvane::runtime::commit::template_programs
