// A tokenizer's exact future test on the states of a virtual component
// against the terminal's own expanded automaton: along random words, the
// component's states have an exact future exactly when the terminal can still
// be completed. This holds for every family, also for the plain residual
// runtime whose future sets are only sound.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"

namespace zorvane::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr re(std::string_view s) { return parse_regex(s, false); }

// "q" c* "q" & "q" c{min,max} "q" & a pattern, over c = [a-c].
Expr bounded_string(uint64_t min, uint64_t max, std::string_view pattern) {
  Expr c = re("[a-c]");
  return Expr::intersect(
      Expr::intersect(Expr::seq({lit("q"), Expr::repeat(c, 0, std::nullopt), lit("q")}),
                      Expr::seq({lit("q"), Expr::repeat(c, min, max), lit("q")})),
      re(pattern));
}

enum class Family { Residual, ResidualPreserving, RepeatIntersection };

TEST(VirtualComponentExactFuture, AgreesWithTheExpandedTerminal) {
  struct Case {
    const char* name;
    Family family;
    Expr component;
    std::string alphabet;
  };
  const Case cases[] = {
      // An even number of 'b' that must fit in the count: near the bound a
      // lone 'b' leaves no future although the count still has room.
      {"residual", Family::Residual, bounded_string(0, 7, "q[ac]*(b[ac]*b[ac]*)*q"), "qabc1"},
      {"residual preserving", Family::ResidualPreserving, bounded_string(2, 7, "q[ac]*(b[ac]*b[ac]*)*q"), "qabc1"},
      {"repeat intersection", Family::RepeatIntersection, Expr::repeat(lit("ab"), 0, 6), "ab1"},
  };
  std::mt19937 rng(13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Terminal 1 is blanked in the physical automaton and served by the
    // component.
    std::vector<Expr> exprs = {re("[0-9]+"), Expr::u8class(U8Set()), lit("ab")};
    auto shared = std::make_shared<const std::vector<Expr>>(exprs);
    Tokenizer t = build_regex_monolithic(exprs).into_tokenizer(3, shared);
    (void)t.isolate_start_state_and_drain_nullable_terminals();
    const std::pair<Expr, uint32_t> one[] = {{c.component.clone(), 1}};
    switch (c.family) {
      case Family::Residual: ASSERT_TRUE(install_virtual_residual_components(t, one)); break;
      case Family::ResidualPreserving:
        ASSERT_TRUE(install_virtual_residual_components_preserving_oracle_coordinates(t, one));
        break;
      case Family::RepeatIntersection: {
        auto spec = virtual_bounded_repeat_spec_with_minimum(c.component, 0);
        ASSERT_TRUE(spec);
        ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_component(
            {*spec, *spec, expr_u8set(c.component)}, 1));
        break;
      }
    }
    const DFA ref = compile_terminal_expr_dfa(c.component.clone());
    const std::vector<bool> productive = exact_productive_states(ref);
    auto ref_future = [&](std::optional<uint32_t> d) {
      if (!d || !productive[*d]) return false;
      for (const auto& [b, target] : ref.states()[*d].transitions) {
        if (productive[target]) return true;
      }
      return false;
    };
    int compared = 0;
    for (int walk = 0; walk < 80; ++walk) {
      StateIdList set = t.epsilon_closure_states(std::vector<uint32_t>{0});
      std::optional<uint32_t> d = 0;
      std::string word;
      for (int step = 0; step < 12 && !set.empty(); ++step) {
        bool owned = false, exact = false;
        for (uint32_t s : set) {
          if (!t.state_is_virtual_runtime(s)) continue;
          owned = true;
          auto answer = t.exact_dynamic_state_has_future(s);
          ASSERT_TRUE(answer) << answer.error();
          exact |= *answer;
        }
        if (owned) {
          EXPECT_EQ(exact, ref_future(d)) << "after '" << word << "'";
          ++compared;
        } else {
          EXPECT_FALSE(ref_future(d)) << "after '" << word << "'";
        }
        // Mostly bytes the terminal can still read.
        std::string pool;
        for (char ch : c.alphabet) {
          if (d && ref.step(*d, static_cast<uint8_t>(ch))) pool.push_back(ch);
        }
        if (pool.empty() || rng() % 5 == 0) pool = c.alphabet;
        const auto byte = static_cast<uint8_t>(pool[rng() % pool.size()]);
        word.push_back(static_cast<char>(byte));
        set = t.step_all(set, byte);
        d = d ? ref.step(*d, byte) : std::nullopt;
      }
    }
    EXPECT_GT(compared, 300);
  }
}

}  // namespace
}  // namespace zorvane::lexer
