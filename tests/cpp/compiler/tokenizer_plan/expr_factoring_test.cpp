// Expression and choice factoring: the documented rewrites, shared nodes,
// and language preservation on random expressions.
#include <gtest/gtest.h>

#include <random>

#include "compiler/tokenizer_plan/tokenizer_testing.hpp"
#include "grammar/lower/language_enumerator.hpp"
#include "zorvane/compiler/tokenizer_plan/choice_factoring.hpp"
#include "zorvane/compiler/tokenizer_plan/expr_factoring.hpp"

namespace zorvane::compiler {
namespace {

using namespace testing;  // NOLINT

Expr seq(std::vector<Expr> items) { return Expr::seq(std::move(items)); }
Expr choice(std::vector<Expr> items) { return Expr::choice(std::move(items)); }

TEST(ExprFactoring, SequencesFlattenAndDropEpsilon) {
  EXPECT_EQ(factor_regex_expr(seq({seq({lit("a"), lit("b")}), Expr::epsilon(), lit("c")})),
            seq({lit("a"), lit("b"), lit("c")}));
  EXPECT_EQ(factor_regex_expr(seq({Expr::epsilon()})), Expr::epsilon());
}

TEST(ExprFactoring, LargeLiteralChoicesStayWhole) {
  std::vector<Expr> arms;
  for (int i = 0; i < 64; ++i) arms.push_back(lit(std::string("x") + static_cast<char>('0' + i)));
  const Expr big = choice(arms);
  EXPECT_EQ(factor_regex_expr(big), big);
  arms.pop_back();
  const Expr smaller = factor_regex_expr(choice(arms));
  ASSERT_EQ(smaller.kind(), lexer::ExprKind::Seq) << smaller;
  EXPECT_EQ(smaller.as<Expr::SeqNode>()->items.front(), lit("x"));
}

TEST(ExprFactoring, IntersectionsOfUnitRepeats) {
  auto rep = [](std::string_view bytes, uint64_t lo, uint64_t hi) {
    return Expr::repeat(cls(bytes), lo, hi);
  };
  EXPECT_EQ(factor_regex_expr(Expr::intersect(rep("ab", 2, 5), rep("bc", 3, 9))), rep("b", 3, 5));
  EXPECT_EQ(factor_regex_expr(Expr::intersect(rep("ab", 2, 2), rep("bc", 3, 9))), empty_class());
  EXPECT_EQ(factor_regex_expr(Expr::intersect(rep("a", 0, 4), rep("c", 0, 9))), Expr::epsilon());
}

TEST(ExprFactoring, DelimitedRepeatsWithOneBody) {
  const Expr body = seq({lit("a"), cls("bc")});
  auto delimited = [&](uint64_t lo, uint64_t hi, std::string_view suffix) {
    return seq({lit("<"), Expr::repeat(body, lo, hi), lit(suffix)});
  };
  EXPECT_EQ(factor_regex_expr(Expr::intersect(delimited(0, 5000, ">"), delimited(0, 6000, ">"))),
            factor_regex_expr(delimited(0, 5000, ">")));
  EXPECT_EQ(factor_regex_expr(Expr::intersect(delimited(0, 5000, ">"), delimited(0, 6000, ">>"))),
            empty_class());
  EXPECT_EQ(factor_regex_expr(Expr::intersect(delimited(1, 5000, ">"), delimited(0, 6000, ">")))
                .kind(),
            lexer::ExprKind::Intersect);
  EXPECT_EQ(factor_regex_expr(Expr::intersect(delimited(2, 10, ">"), delimited(0, 20, ">"))).kind(),
            lexer::ExprKind::Intersect);
}

TEST(ExprFactoring, SharedNodesAndTheCache) {
  auto inner = std::make_shared<const Expr>(seq({Expr::epsilon(), lit("q")}));
  const Expr e = seq({lit("p"), Expr::shared(inner)});
  EXPECT_EQ(factor_regex_expr(e), seq({lit("p"), lit("q")}));

  SharedFactorCache cache;
  auto factored = std::make_shared<const Expr>(lit("q"));
  cache.entries.emplace(inner.get(), std::make_pair(inner, factored));
  const Expr with = factor_regex_expr_with_shared_cache(e, cache);
  const auto* items = with.as<Expr::SeqNode>();
  ASSERT_NE(items, nullptr);
  const auto* shared = items->items[1].as<Expr::SharedNode>();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->expr.get(), factored.get());
}

TEST(ChoiceFactoring, Rules) {
  const Expr x = cls("x"), y = cls("y"), z = cls("z"), w = cls("w"), r = cls("r");
  struct Case {
    const char* name;
    std::vector<Expr> arms;
    Expr expected;
  } cases[] = {
      {"common first byte", {lit("ab"), lit("ac"), lit("a")},
       seq({lit("a"), choice({lit("b"), lit("c"), Expr::epsilon()})})},
      {"common first element", {seq({x, y}), seq({x, z})}, seq({x, choice({y, z})})},
      {"common last element", {seq({y, x}), seq({z, x})}, seq({choice({y, z}), x})},
      {"repeated exclusion", {Expr::exclude(x, r), Expr::exclude(y, r), z},
       choice({Expr::exclude(choice({x, y}), r), z})},
      {"single exclusion", {Expr::exclude(x, r), Expr::exclude(y, r)},
       Expr::exclude(choice({x, y}), r)},
      {"prefix subset", {seq({x, y}), seq({x, z}), w}, choice({seq({x, choice({y, z})}), w})},
      {"epsilon blocks the common head", {seq({x, y}), seq({x, z}), Expr::epsilon()},
       choice({seq({x, choice({y, z})}), Expr::epsilon()})},
      {"nothing shared", {x, y}, choice({x, y})},
      {"one arm", {x}, x},
      {"no arm", {}, choice({})},
  };
  for (auto& c : cases) {
    EXPECT_EQ(factor_choice_of_factored(std::move(c.arms)), c.expected) << c.name;
  }
}

// Random expressions over a, b, c with shared nodes used several times.
class RandomExpr {
 public:
  explicit RandomExpr(std::mt19937& rng) : rng_(rng) {}
  Expr make(int depth) {
    const int pick = static_cast<int>(rng_() % (depth <= 0 ? 4 : 11));
    switch (pick) {
      case 0: return lit(words_[rng_() % 5]);
      case 1: return cls(classes_[rng_() % 4]);
      case 2: return Expr::epsilon();
      case 3:
        if (!shared_.empty()) return Expr::shared(shared_[rng_() % shared_.size()]);
        return lit("a");
      case 4:
      case 5: {
        std::vector<Expr> items;
        for (int i = 0, n = 1 + rng_() % 3; i < n; ++i) items.push_back(make(depth - 1));
        return Expr::seq(std::move(items));
      }
      case 6:
      case 7: {
        std::vector<Expr> items;
        for (int i = 0, n = 1 + rng_() % 4; i < n; ++i) items.push_back(make(depth - 1));
        return Expr::choice(std::move(items));
      }
      case 8: {
        const uint64_t lo = rng_() % 3;
        return Expr::repeat(make(depth - 1), lo, lo + rng_() % 3);
      }
      case 9:
        return rng_() % 2 ? Expr::exclude(make(depth - 1), make(depth - 1))
                          : Expr::intersect(make(depth - 1), make(depth - 1));
      default: {
        auto h = std::make_shared<const Expr>(make(depth - 1));
        shared_.push_back(h);
        return Expr::shared(h);
      }
    }
  }

 private:
  std::mt19937& rng_;
  std::vector<Expr::Handle> shared_;
  const char* words_[5] = {"a", "ab", "ba", "abc", ""};
  const char* classes_[4] = {"a", "ab", "bc", "abc"};
};

TEST(ExprFactoring, PreservesLanguageOnRandomExpressions) {
  std::mt19937 rng(11);
  grammar::testing::Enumerator en("abc", 4);
  for (int round = 0; round < 400; ++round) {
    RandomExpr gen(rng);
    const Expr e = gen.make(4);
    const Expr f = factor_regex_expr(e);
    EXPECT_EQ(en.expr(f), en.expr(e)) << e << "\n -> " << f;
  }
}

}  // namespace
}  // namespace zorvane::compiler
