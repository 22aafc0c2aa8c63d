// The finite mask DFA of an oracle: layout arithmetic, folding limits and
// the unfolded automaton against exact oracle stepping.
#include "zorvane/lexer/runtime_residual/finite_mask_dfa.hpp"

#include <gtest/gtest.h>

#include <random>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"

namespace zorvane::lexer {
namespace {

using Env = BoundedCodeEnvelopeState;

Expr quoted(uint64_t min, uint64_t max, std::string_view pattern) {
  return Expr::intersect(Expr::seq({Expr::u8seq("\""),
                                    Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("bc")}),
                                                 min, max),
                                    Expr::u8seq("\"!")}),
                         parse_regex(pattern, false));
}

TEST(FiniteMaskLayout, DenseCountAndKeys) {
  // P = 2, B = 3, a 1-byte prefix, a 2-byte suffix.
  BoundedCodeIntersectionOracle o;
  o.pattern = std::make_shared<const DFA>(DFA::new_(2));
  o.body = std::make_shared<const DFA>(DFA::new_(3));
  o.prefix = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'<'});
  o.suffix = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'/', '>'});
  o.min = 1;
  o.max = 10;
  EXPECT_EQ(finite_mask_dense_state_count(o, 4), 36u);  // 2 + 30 + 2 + 2
  EXPECT_EQ(finite_mask_dense_state_count(o, 0), std::nullopt);
  EXPECT_EQ(finite_mask_dense_state_count(o, 11), std::nullopt);
  auto l = *finite_mask_layout(o, 4);
  struct Row {
    BoundedCodeOracleCoordinate x;
    std::optional<uint32_t> key;
  };
  const Row rows[] = {
      {{1, Env{Env::Prefix{0}}}, 1},
      {{0, Env{Env::Prefix{1}}}, std::nullopt},
      {{1, Env{Env::Body{4, 2}}}, 2 + 4 * 6 + 2 * 2 + 1},
      {{0, Env{Env::Body{5, 0}}}, std::nullopt},
      {{0, Env{Env::Body{0, 3}}}, std::nullopt},
      {{0, Env{Env::Suffix{0}}}, std::nullopt},
      {{1, Env{Env::Suffix{1}}}, 2 + 30 + 1},
      {{1, Env{Env::Done{}}}, 35},
      {{2, Env{Env::Done{}}}, std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(l.coordinate_local_state(r.x), r.key);
}

// Unfolded (mask_max = max), the finite DFA reads exactly the oracle's
// language; both expansions number the states alike.
TEST(FiniteMaskDfa, UnfoldedMatchesOracle) {
  for (const Expr& e : {quoted(0, 6, ".*bc.*"), quoted(2, 5, "[^a]*a[^a]*a.*"), quoted(1, 4, ".*")}) {
    auto o = *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(e, true);
    auto seq = finite_mask_dfa(o, o.max, FiniteMaskExpansion::Sequential);
    auto par = finite_mask_dfa(o, o.max, FiniteMaskExpansion::Parallel);
    ASSERT_TRUE(seq && par);
    EXPECT_EQ(seq->dfa, par->dfa);
    EXPECT_EQ(seq->dense_map, par->dense_map);
    EXPECT_EQ(seq->segment.entries, par->segment.entries);
    const auto& seg = seq->segment;
    auto step = [&](uint32_t s, uint8_t b) { return seg.local_transition(s, b); };
    std::mt19937 rng(9);
    const std::string alphabet = "\"abc!x";
    for (int walk = 0; walk < 200; ++walk) {
      std::optional<BoundedCodeOracleCoordinate> x = BoundedCodeOracleCoordinate::start();
      uint32_t s = seq->start;
      for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(!seq->dfa.states()[s].finalizers.is_empty(), o.coordinate_accepting(*x));
        const uint8_t b = alphabet[rng() % alphabet.size()];
        auto nx = o.step_coordinate(*x, b);
        auto ns = step(s, b);
        EXPECT_EQ(nx.has_value(), ns.has_value());
        if (!nx || !ns) break;
        x = nx;
        s = *ns;
      }
    }
    // A finished component reads the same language with byte transitions.
    auto prepared = PreparedBoundedCodeMaskComponent::prepare(e);
    ASSERT_TRUE(prepared);
    auto finished = std::move(*prepared).finish_with_crossed_boundaries(100, {}, 0.0);
    ASSERT_TRUE(finished);
    auto accepts = [&](std::string_view text) {
      std::optional<uint32_t> st = finished->second;
      for (char ch : text) {
        st = finished->first.step(*st, static_cast<uint8_t>(ch));
        if (!st) return false;
      }
      return !finished->first.states()[*st].finalizers.is_empty();
    };
    for (std::string_view text : {"\"bc\"!", "\"abca\"!", "\"aa\"!", "\"\"!", "\"bcbcbcbc\"!"}) {
      std::optional<BoundedCodeOracleCoordinate> x = BoundedCodeOracleCoordinate::start();
      for (char ch : text) {
        if (x) x = o.step_coordinate(*x, static_cast<uint8_t>(ch));
      }
      EXPECT_EQ(accepts(text), x && o.coordinate_accepting(*x)) << text;
    }
  }
}

TEST(FiniteMaskDfa, FoldedSeedsAndRefusals) {
  auto o = *BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
      quoted(2, 1000000, ".*bc.*"), true);
  EXPECT_FALSE(finite_mask_dfa(o, 1));  // below min
  auto folded = finite_mask_dfa(o, 12);
  ASSERT_TRUE(folded);
  auto layout = *finite_mask_layout(o, 12);
  // Counts below min stay exact; the middle shares the label min; the top
  // labels keep their distance to max.
  for (uint64_t label : {0u, 1u, 2u, 12u}) {
    bool seeded = false;
    for (uint32_t p = 0; p < o.pattern_state_count(); ++p) {
      auto key = layout.coordinate_local_state({p, Env{Env::Body{label, 0}}});
      seeded |= key && folded->dense_map[*key] != 0xFFFFFFFFu;
    }
    EXPECT_TRUE(seeded) << label;
  }
  // Without the oracle's powers the seeds cannot be computed.
  auto reduced = o;
  reduced.exact_powers.clear();
  EXPECT_FALSE(finite_mask_dfa(reduced, 12));
}

}  // namespace
}  // namespace zorvane::lexer
