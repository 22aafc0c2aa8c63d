#include "zorvane/lexer/runtime_residual/residual_arena.hpp"

#include <gtest/gtest.h>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "fmt/format.h"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kE = ResidualArena::kEmpty;
constexpr uint32_t kEps = ResidualArena::kEpsilon;
constexpr uint32_t kSigma = ResidualArena::kSigmaStar;

Expr cls(std::string_view bytes) {
  return Expr::u8class(U8Set::from_bytes(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

std::pair<ResidualArena, uint32_t> build(const Expr& e) {
  auto built = ResidualArena::from_expr(e);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

TEST(ResidualArena, RootsOfTrivialExpressions) {
  EXPECT_EQ(build(Expr::u8seq("")).second, kEps);
  EXPECT_EQ(build(Expr::u8class(U8Set())).second, kE);
  auto [arena, root] = build(Expr::u8seq("ab"));
  EXPECT_EQ(arena.node(0).kind, ResidualKind::Empty);
  EXPECT_EQ(arena.node(1).kind, ResidualKind::Epsilon);
  EXPECT_EQ(arena.node(2).kind, ResidualKind::SigmaStar);
  EXPECT_EQ(root, 3u);
  // Nesting past the compiler's guard gives no arena rather than a stack
  // overflow.
  Expr deep = Expr::u8seq("x");
  for (int i = 0; i < 5000; ++i) {
    std::vector<Expr> items;
    items.push_back(std::move(deep));
    items.push_back(Expr::u8seq("y"));
    deep = Expr::seq(std::move(items));
  }
  EXPECT_FALSE(ResidualArena::from_expr(deep));
  // A DFA without states cannot be compiled.
  EXPECT_FALSE(ResidualArena::from_expr(Expr::dfa(std::make_shared<const DFA>(DFA::new_(0)))));
}

TEST(ResidualArena, SmartConstructorRules) {
  auto [a, root] = build(Expr::seq({Expr::u8seq("x"), cls("ab")}));
  const uint32_t x = *a.compile_expr(Expr::u8seq("x"));
  const uint32_t y = *a.compile_expr(Expr::u8seq("y"));
  const uint32_t lo = std::min(x, y), hi = std::max(x, y);
  EXPECT_EQ(a.repeat(x, 3, 2), kE);
  EXPECT_EQ(a.repeat(x, 0, 0), kEps);
  EXPECT_EQ(a.repeat(*a.compile_expr(Expr::u8class(U8Set::full())), 0, std::nullopt), kSigma);
  EXPECT_EQ(a.repeat(x, 1, 1), x);
  EXPECT_EQ(a.seq({x, kE, y}), kE);
  EXPECT_EQ(a.seq({kEps, x}), x);
  EXPECT_EQ(a.choice({x, kSigma}), kSigma);
  EXPECT_EQ(a.intersect(x, x), x);
  EXPECT_EQ(a.exclude(x, x), kE);
  const uint32_t c = *a.choice({y, x, y});
  EXPECT_EQ(a.node(c).kind, ResidualKind::Choice);
  EXPECT_EQ(a.node(c).items, (std::vector<uint32_t>{lo, hi}));

  // A nullable body is stripped of the empty word and the repeat starts at 0.
  const uint32_t opt = *a.choice({x, kEps});
  const uint32_t r = *a.repeat(opt, 2, 5);
  ASSERT_EQ(a.node(r).kind, ResidualKind::Repeat);
  EXPECT_EQ(a.node(r).min, 0u);
  EXPECT_EQ(a.node(a.node(r).items[0]).kind, ResidualKind::Exclude);
  EXPECT_TRUE(a.nullable(r));
}

TEST(ResidualArena, Derivatives) {
  auto [a, root] = build(Expr::u8seq("ab"));
  const uint32_t b = *a.step(root, 'a');
  EXPECT_EQ(a.step(b, 'b'), kEps);
  EXPECT_EQ(a.step(root, 'z'), kE);
  ASSERT_NE(a.transition_row(root), nullptr);
  EXPECT_EQ((*a.transition_row(root))['z'], kE);
  EXPECT_EQ((*a.transition_row(root))['q'], ResidualArena::kNotComputed);

  // (c){3,5} by c: Seq(epsilon-free d, Repeat(c, 2, 4)) = Repeat(c, 2, 4).
  auto [r, rep] = build(Expr::repeat(cls("cd"), 3, 5));
  const uint32_t d = *r.step(rep, 'c');
  ASSERT_EQ(r.node(d).kind, ResidualKind::Repeat);
  EXPECT_EQ(r.node(d).min, 2u);
  EXPECT_EQ(r.node(d).max, 4u);
  // A multi-byte body leaves a Seq of the body's rest and the shorter repeat.
  auto [s, srep] = build(Expr::repeat(Expr::u8seq("xy"), 0, std::nullopt));
  const uint32_t sd = *s.step(srep, 'x');
  ASSERT_EQ(s.node(sd).kind, ResidualKind::Seq);
  EXPECT_EQ(s.node(sd).items[1], srep);
}

TEST(ResidualArena, FutureTests) {
  auto [a, root] = build(Expr::u8seq("a"));
  EXPECT_EQ(a.has_nonempty_fast(kEps), 0);
  ResidualLivenessBudget budget;
  // A DFA whose start accepts but has no move: only the empty word.
  DFA only_empty = DFA::new_(0);
  only_empty.ensure_group_capacity(1);
  uint32_t s = only_empty.add_state();
  BitSet fin(1);
  fin.set(0);
  only_empty.overwrite_state_metadata(s, fin, BitSet(1));
  auto [d, droot] = build(Expr::dfa(std::make_shared<const DFA>(only_empty)));
  EXPECT_EQ(d.has_nonempty_fast(droot), 2);
  EXPECT_EQ(d.has_future_with_work_budget(droot, budget), false);
  EXPECT_EQ(d.known_nonempty(droot), false);

  // FIRST of an intersection may hold a byte that leads nowhere; the search
  // skips it: ([ab] & [bc]) has future via b only.
  auto [i, iroot] = build(Expr::intersect(Expr::seq({cls("ab"), Expr::u8seq("z")}),
                                          Expr::seq({cls("bc"), Expr::u8seq("z")})));
  EXPECT_TRUE(i.first_bytes(iroot)->contains('b'));
  EXPECT_EQ(i.has_future_with_work_budget(iroot, budget), true);
  auto [n, nroot] = build(Expr::intersect(Expr::u8seq("ab"), Expr::u8seq("ac")));
  EXPECT_EQ(n.has_future_with_work_budget(nroot, budget), false);
}

// The default budget admits 262144 residuals; the next one fails with the
// limit in the message and nothing is recorded.
TEST(ResidualArena, BudgetExhaustion) {
  {
    // a{300000} & a*: one new residual per byte, acceptance only at the end.
    const Expr a = Expr::u8seq("a");
    auto [arena, root] = build(Expr::intersect(
        Expr::repeat(a, 300000, 300000), Expr::repeat(a, 0, std::nullopt)));
    ResidualLivenessBudget budget;
    auto r = arena.has_future_with_work_budget(root, budget);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "dynamic residual liveness exceeded state budget (262144)");
    EXPECT_EQ(arena.known_nonempty(root), std::nullopt);
    // The arena stays usable.
    EXPECT_NE(arena.step(root, 'a'), std::nullopt);
  }
}

// A budget of N transitions admits exactly N: the search that needs U
// derivatives passes with U and fails with U - 1, naming the limit.
TEST(ResidualArena, TransitionBudgetExhaustion) {
  const Expr any = Expr::u8class(U8Set::full());
  const Expr e = Expr::intersect(Expr::repeat(any, 40, 40), Expr::repeat(any, 0, 60));
  ResidualLivenessBudget defaults;
  EXPECT_EQ(defaults.max_states, 262144u);
  EXPECT_EQ(defaults.max_transitions, 4194304u);
  uint64_t used = 0;
  {
    auto [arena, root] = build(e);
    ResidualLivenessBudget ample{.max_states = 1000, .max_transitions = 1000000};
    ASSERT_EQ(arena.has_future_with_work_budget(root, ample), true);
    used = ample.transitions_used;
    ASSERT_GT(used, 256u);
  }
  {
    auto [arena, root] = build(e);
    ResidualLivenessBudget exact{.max_states = 1000, .max_transitions = used};
    EXPECT_EQ(arena.has_future_with_work_budget(root, exact), true);
  }
  auto [arena, root] = build(e);
  ResidualLivenessBudget short_by_one{.max_states = 1000, .max_transitions = used - 1};
  auto r = arena.has_future_with_work_budget(root, short_by_one);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            fmt::format("dynamic residual liveness exceeded transition budget ({})", used - 1));
  ResidualLivenessBudget tiny{.max_states = 1, .max_transitions = 0};
  EXPECT_TRUE(tiny.consume_state().has_value());
  EXPECT_FALSE(tiny.consume_state().has_value());
  ResidualLivenessBudget full{.states_used = UINT64_MAX};
  EXPECT_EQ(full.consume_state().error(), "dynamic residual liveness state count overflow");
}

}  // namespace
}  // namespace zorvane::lexer
