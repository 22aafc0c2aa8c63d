// The mask tokenizer of a tokenizer with two repeat-intersection components:
// from state sets deep inside both repeats, the exact tokenizer and the mask
// tokenizer (through the runtimes' projections) match the same terminals, and
// can still match the same ones, on every byte string of up to the horizon.
// The pairs of components: two with minimum 0, and an exact count (whose
// projection caps the words still required) before or after one with
// minimum 0.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

// The terminals that the set matches (`futures` false) or can still match
// after more bytes (`futures` true).
std::set<uint32_t> terminals(const Tokenizer& t, const StateIdList& set, bool futures) {
  std::set<uint32_t> out;
  for (uint32_t s : set) {
    for (uint64_t x : (futures ? t.state_futures(s) : t.state_finalizers(s)).iter()) {
      out.insert(static_cast<uint32_t>(x));
    }
  }
  return out;
}

struct Pair {
  const char* name;
  Expr first;  // the runtime of terminal 1, each a repeat run as its intersection with itself
  Expr second;  // terminal 2
};

class BinaryRepeatMaskTokenizer : public ::testing::TestWithParam<int> {};

Pair pair_case(int i) {
  const Expr words = Expr::repeat(Expr::choice({Expr::u8seq("a"), Expr::u8seq("bc")}), 0, 120);
  const Expr pairs = Expr::repeat(Expr::u8seq("ab"), 0, 70);
  // Far more words than the horizon: its mask keys never reach a count that
  // accepts, so their futures cannot be found by what the mask automaton
  // reaches.
  const Expr exact = Expr::repeat(Expr::u8seq("a"), 60, 60);
  const Expr bees = Expr::repeat(Expr::u8seq("b"), 0, 70);
  switch (i) {
    case 0: return {"both minimums 0", words.clone(), pairs.clone()};
    case 1: return {"exact count, then minimum 0", exact.clone(), bees.clone()};
    default: return {"minimum 0, then exact count", bees.clone(), exact.clone()};
  }
}

TEST_P(BinaryRepeatMaskTokenizer, AgreesWithTheExactTokenizerUpToTheHorizon) {
  constexpr uint64_t kHorizon = 4;
  const Pair c = pair_case(GetParam());
  SCOPED_TRACE(c.name);
  // Terminal 0 physical; 1 and 2 served by runtimes (blanked here).
  const std::vector<Expr> exprs = {parse_regex("[0-9]+", false), Expr::u8class(U8Set()), Expr::u8class(U8Set())};
  Tokenizer t = build_regex_monolithic(exprs).into_tokenizer(3, std::make_shared<const std::vector<Expr>>(exprs));
  (void)t.isolate_start_state_and_drain_nullable_terminals();
  std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, uint32_t>> components;
  for (auto [expr, terminal] : {std::pair{&c.first, 1u}, std::pair{&c.second, 2u}}) {
    auto spec = virtual_bounded_repeat_spec_with_minimum(*expr, 0);
    ASSERT_TRUE(spec);
    components.push_back({{*spec, *spec, expr_u8set(*expr)}, terminal});
  }
  ASSERT_TRUE(t.install_virtual_binary_repeat_intersection_components(components));
  const uint32_t physical = t.num_states();

  auto built = t.virtual_binary_repeat_intersections_mask_tokenizer(kHorizon);
  ASSERT_TRUE(built);
  const Tokenizer& mask = built->first;
  const auto& projections = built->second;
  ASSERT_EQ(projections.size(), 2u);
  EXPECT_FALSE(mask.has_virtual_runtimes());
  EXPECT_LT(mask.num_states(), physical + 120u + 70u) << "counts are folded";

  auto to_mask = [&](const StateIdList& set) {
    StateIdList out;
    for (uint32_t s : set) {
      std::optional<uint32_t> m;
      for (const auto& p : projections) {
        if (!m) m = p.project(s);
      }
      EXPECT_TRUE(m) << s;
      if (m) out.push_back(*m);
    }
    return mask.epsilon_closure_states(out);
  };
  const std::string alphabet = "abc1";
  std::mt19937 rng(23);
  int compared = 0;
  for (int walk = 0; walk < 30; ++walk) {
    // A random walk through sets that can still complete a terminal, then
    // probes from where it stops.
    StateIdList exact = t.epsilon_closure_states(std::vector<uint32_t>{0});
    const int depth = static_cast<int>(rng() % 150);
    for (int i = 0; i < depth; ++i) {
      std::vector<StateIdList> next;
      for (char ch : std::string("abc")) {
        StateIdList n = t.step_all(exact, static_cast<uint8_t>(ch));
        bool future = false;
        for (uint32_t s : n) future |= !t.state_futures(s).is_empty();
        if (future) next.push_back(std::move(n));
      }
      if (next.empty()) break;
      exact = std::move(next[rng() % next.size()]);
    }
    const StateIdList start = to_mask(exact);
    for (bool futures : {false, true}) {
      ASSERT_EQ(terminals(t, exact, futures), terminals(mask, start, futures)) << "depth " << depth;
    }
    for (int probe = 0; probe < 20; ++probe) {
      StateIdList e = exact, m = start;
      for (uint64_t i = 0; i < kHorizon && !e.empty(); ++i) {
        const auto byte = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
        e = t.step_all(e, byte);
        m = mask.step_all(m, byte);
        ASSERT_EQ(e.empty(), m.empty()) << "depth " << depth;
        for (bool futures : {false, true}) {
          ASSERT_EQ(terminals(t, e, futures), terminals(mask, m, futures)) << "depth " << depth << " byte " << i;
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 500);
}

INSTANTIATE_TEST_SUITE_P(Pairs, BinaryRepeatMaskTokenizer, ::testing::Range(0, 3));

}  // namespace
}  // namespace zorvane::lexer
