// Bounded repeats: the repeat compiler, layered DFAs over a base DFA, the
// literal and regex suffix builders, and deterministic prefixes.
#include <gtest/gtest.h>

#include <limits>

#include "rewrite_test_util.hpp"
#include "zorvane/lexer/compiler/bounded_repeat.hpp"
#include "zorvane/lexer/compiler/deterministic_prefix.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/repeat_regex_suffix.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

DFA base_of(const Expr& body) {
  auto base = compile_direct_bounded_repeat_base_dfa_unconditionally(body);
  EXPECT_TRUE(base.has_value()) << body.debug();
  return base.value_or(DFA());
}

std::vector<uint32_t> accepting_states(const DFA& d) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < d.num_states(); ++i) {
    if (d.states()[i].finalizers.contains(0)) out.push_back(i);
  }
  return out;
}

TEST(RepeatCompiler, ZeroCountsAddNothingAndExactUsesBinaryDigits) {
  Expr body = lit("a");
  NFA nfa{build_states(2), 0};
  RepeatCompiler rc(body, nfa);
  EXPECT_EQ(rc.compile_upto(0, 1), 1u);
  EXPECT_EQ(rc.compile_exact(0, 1), 1u);
  EXPECT_EQ(nfa.states.size(), 2u);
  // 5 = 4 + 1: one state per copy, nothing else.
  uint32_t entry = rc.compile_exact(5, 1);
  EXPECT_EQ(nfa.states.size(), 2u + 5u);
  nfa.states[0].epsilon_targets.push_back(entry);
  nfa.states[1].finalizers.insert(0);
  nfa.condense_epsilon_sccs();
  DFA d = nfa.to_minimized_dfa();
  for (const std::string& w : all_strings("a", 7)) EXPECT_EQ(dfa_accepts(d, w), w.size() == 5) << w;
}

TEST(RepeatCompiler, UptoAndExactMatchCountsInRange) {
  for (uint64_t min : {0, 1, 3}) {
    for (uint64_t extra : {0, 1, 2, 5, 6}) {
      Expr body = alt({lit("a"), lit("bb")});
      NFA nfa{build_states(2), 0};
      RepeatCompiler rc(body, nfa);
      uint32_t entry = rc.compile_exact(min, rc.compile_upto(extra, 1));
      nfa.states[0].epsilon_targets.push_back(entry);
      nfa.states[1].finalizers.insert(0);
      nfa.condense_epsilon_sccs();
      DFA d = nfa.to_minimized_dfa();
      Expr ref = rep(body, min, min + extra);
      for (const std::string& w : all_strings("ab", 8)) {
        ASSERT_EQ(dfa_accepts(d, w), ref_matches(ref, w)) << min << "+" << extra << " " << w;
      }
    }
  }
}

TEST(LayeredRepeat, WorkedExampleAbTwoToThree) {
  DFA base = base_of(lit("ab"));
  ASSERT_EQ(base.num_states(), 3u);
  auto d = build_bounded_repeat_dfa_from_base(base, 2, 3);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->num_states(), 12u);
  EXPECT_EQ(accepting_states(*d), (std::vector<uint32_t>{6, 9}));
  for (const std::string& w : all_strings("ab", 8)) {
    EXPECT_EQ(dfa_accepts(*d, w), w == "abab" || w == "ababab") << w;
  }
}

TEST(LayeredRepeat, BoundsAndLimits) {
  DFA base = base_of(lit("a"));
  auto zero = build_bounded_repeat_dfa_from_base(base, 0, 2);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->states()[0].finalizers.contains(0));
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(base, 3, 2).has_value());
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(base, 0, std::numeric_limits<uint64_t>::max()));
  // (max + 1) * 2 = 2^32.
  EXPECT_FALSE(build_bounded_repeat_dfa_from_base(base, 0, (uint64_t{1} << 31) - 1));
}

TEST(LayeredRepeat, BodiesWithoutBaseDfa) {
  EXPECT_FALSE(compile_direct_bounded_repeat_base_dfa_unconditionally(rep(lit("a"), 0, 1)));
  EXPECT_FALSE(compile_direct_bounded_repeat_base_dfa_unconditionally(alt({lit("a"), lit("ab")})));
  // The empty language is vacuously a base: its repeats match only the empty word.
  EXPECT_TRUE(compile_direct_bounded_repeat_base_dfa_unconditionally(alt({})));
  EXPECT_TRUE(compile_direct_bounded_repeat_base_dfa_unconditionally(alt({lit("a"), lit("bc")})));
}

TEST(LayeredRepeat, CachedBaseComesFromTheCacheOnlyWhenPresent) {
  RepeatBaseCache cache;
  auto marker = std::make_shared<const DFA>(base_of(lit("zz")));
  cache.emplace(lit("q"), marker);
  auto hit = cached_direct_bounded_repeat_base_dfa_unconditionally(Expr::shared(lit("q")), &cache);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->get(), marker.get());
  auto miss = cached_direct_bounded_repeat_base_dfa_unconditionally(lit("r"), &cache);
  ASSERT_TRUE(miss.has_value());
  EXPECT_NE(miss->get(), marker.get());
  EXPECT_EQ(cache.size(), 1u);
}

TEST(LayeredRepeat, BaseUseCountsAndProductCache) {
  Expr x = seq({rep(Expr::shared(lit("ab")), 0, 3), rep(lit("ab"), 1, std::nullopt),
                Expr::exclude(rep(lit("ab"), 2, 5), rep(rep(lit("c"), 0, 1), 0, 2))});
  ExprCountMap counts;
  count_bounded_repeat_base_uses(x, counts);
  EXPECT_EQ(counts[lit("ab")], 2u);
  EXPECT_EQ(counts[rep(lit("c"), 0, 1)], 1u);
  EXPECT_EQ(counts[lit("c")], 1u);
  std::vector<Expr> exprs{x, rep(rep(lit("c"), 0, 1), 0, 2)};
  RepeatBaseCache cache = build_repeat_base_cache(exprs);
  // "ab" and "c" (twice each, bases) stay; "c?" (twice, nullable) has no base DFA.
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.contains(lit("ab")));
  EXPECT_TRUE(cache.contains(lit("c")));
}

TEST(LiteralSuffixRepeat, MatchesReference) {
  for (uint64_t min : {0, 1, 2}) {
    for (uint64_t max : {0, 1, 3}) {
      std::vector<Expr> parts{rep(lit("ab"), min, max), lit("x"), Expr::shared(lit("y"))};
      auto d = build_bounded_repeat_with_suffix_dfa_with_cache(parts, nullptr);
      ASSERT_TRUE(d.has_value());
      Expr ref = seq(parts);
      for (const std::string& w : all_strings("abxy", 6)) {
        ASSERT_EQ(dfa_accepts(*d, w), ref_matches(ref, w)) << min << ".." << max << " " << w;
      }
    }
  }
}

TEST(LiteralSuffixRepeat, Declines) {
  // Body starts on the suffix byte: a new word and the suffix would compete.
  std::vector<Expr> clash{rep(alt({lit("xa"), lit("b")}), 0, 3), lit("x")};
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(clash, nullptr));
  std::vector<Expr> unbounded{rep(lit("a"), 0, std::nullopt), lit("x")};
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(unbounded, nullptr));
  std::vector<Expr> empty_suffix{rep(lit("a"), 0, 2), lit("")};
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(empty_suffix, nullptr));
  std::vector<Expr> class_suffix{rep(lit("a"), 0, 2), cls("x")};
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(class_suffix, nullptr));
  std::vector<Expr> one{rep(lit("a"), 0, 2)};
  EXPECT_FALSE(build_bounded_repeat_with_suffix_dfa_with_cache(one, nullptr));
}

TEST(LiteralSuffixRepeat, MinZeroLetsTheFirstByteStartTheSuffix) {
  std::vector<Expr> parts{rep(lit("ab"), 0, 2), lit("x")};
  auto d = build_bounded_repeat_with_suffix_dfa_with_cache(parts, nullptr);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(dfa_accepts(*d, "x"));
  EXPECT_TRUE(d->step(0, 'x').has_value());
}

TEST(RegexSuffixRepeat, WorkedExamples) {
  // a{1,2}b
  std::vector<Expr> ab{rep(lit("a"), 1, 2), lit("b")};
  auto d = build_bounded_repeat_with_regex_suffix_with_options_and_cache(ab, false, nullptr);
  ASSERT_TRUE(d.has_value());
  for (const std::string& w : all_strings("ab", 6)) {
    EXPECT_EQ(dfa_accepts(*d, w), w == "ab" || w == "aab") << w;
  }
  // a{1,2}a: the second a starts either the next copy or the suffix.
  std::vector<Expr> aa{rep(lit("a"), 1, 2), lit("a")};
  auto e = build_bounded_repeat_with_regex_suffix_with_options_and_cache(aa, false, nullptr);
  ASSERT_TRUE(e.has_value());
  for (const std::string& w : all_strings("a", 6)) {
    EXPECT_EQ(dfa_accepts(*e, w), w == "aa" || w == "aaa") << w;
  }
}

TEST(RegexSuffixRepeat, AgreesWithReferenceWhereItBuilds) {
  const auto words = all_strings("abc", 6);
  std::vector<std::vector<Expr>> cases;
  cases.push_back({rep(alt({lit("ab"), lit("c")}), 0, 3), rep(cls("ab"), 1, std::nullopt)});
  cases.push_back({seq({rep(lit("ab"), 2, 3), lit("c")}), rep(lit("a"), 1, 2)});
  cases.push_back({rep(cls("ab"), 1, 3), lit("c"), rep(lit("c"), 0, std::nullopt)});
  cases.push_back({rep(lit("a"), 5, 2), lit("b")});  // min above max: nothing
  cases.push_back({Expr::shared(rep(lit("ca"), 1, 4)), alt({lit("b"), lit("cb")})});
  int built = 0;
  for (const auto& parts : cases) {
    auto d = build_bounded_repeat_with_regex_suffix_with_options_and_cache(parts, false, nullptr);
    if (!d) continue;
    ++built;
    Expr ref = seq(parts);
    for (const std::string& w : words) ASSERT_EQ(dfa_accepts(*d, w), ref_matches(ref, w)) << ref.debug() << " " << w;
  }
  EXPECT_GE(built, 4);
}

TEST(RegexSuffixRepeat, Declines) {
  auto none = [](std::vector<Expr> parts) {
    return !build_bounded_repeat_with_regex_suffix_with_options_and_cache(parts, false, nullptr);
  };
  EXPECT_TRUE(none({rep(lit("a"), 1, 2)}));
  EXPECT_TRUE(none({lit("a"), lit("b")}));
  EXPECT_TRUE(none({rep(lit("a"), 0, 0), lit("b")}));
  EXPECT_TRUE(none({rep(rep(lit("a"), 0, 1), 1, 2), lit("b")}));  // nullable body
  EXPECT_TRUE(none({rep(lit("a"), 1, 2), rep(lit("b"), 0, 1)}));   // nullable suffix
  // The body word could go on where the suffix starts.
  EXPECT_TRUE(none({rep(rep(lit("a"), 1, std::nullopt), 1, 3), lit("a")}));
}

TEST(RegexSuffixRepeat, TripleBound) {
  // max + 1 = 100, B + 1 = 100: a suffix of 50 states exceeds 500000, of 49 passes.
  Expr body = lit(std::string(98, 'a'));
  auto with_suffix = [&](size_t suffix_bytes) {
    std::vector<Expr> parts{rep(body, 1, 99), lit(std::string(suffix_bytes, 'b'))};
    return build_bounded_repeat_with_regex_suffix_with_options_and_cache(parts, false, nullptr);
  };
  EXPECT_FALSE(with_suffix(49).has_value());
  EXPECT_TRUE(with_suffix(48).has_value());
}

TEST(DeterministicPrefix, CollectSplitsTheFixedHead) {
  std::vector<DeterministicPrefixAtom> items;
  Expr rest = deterministic_prefix::collect(
      seq({lit("abc"), cls("xyz"), alt({lit("x"), lit("y")}), lit("d")}), items);
  EXPECT_EQ(items, (std::vector<DeterministicPrefixAtom>{
                       DeterministicPrefixAtom::byte('a'), DeterministicPrefixAtom::byte('b'),
                       DeterministicPrefixAtom::byte('c'), DeterministicPrefixAtom::klass(set_of("xyz"))}));
  EXPECT_EQ(rest, seq({alt({lit("x"), lit("y")}), lit("d")}));

  std::vector<DeterministicPrefixAtom> none;
  Expr choice = alt({lit("x"), lit("y")});
  EXPECT_EQ(deterministic_prefix::collect(choice, none), choice);
  EXPECT_TRUE(none.empty());

  std::vector<DeterministicPrefixAtom> all;
  EXPECT_EQ(deterministic_prefix::collect(Expr::shared(seq({lit("a"), lit("")})), all), Expr::epsilon());
  EXPECT_EQ(all.size(), 1u);

  std::vector<DeterministicPrefixAtom> last;
  EXPECT_EQ(deterministic_prefix::collect(seq({lit("a"), rep(lit("b"), 0, 2)}), last),
            rep(lit("b"), 0, 2));
}

}  // namespace
}  // namespace zorvane::lexer
