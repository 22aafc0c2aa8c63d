// The residual mask tokenizer of three components in two language groups
// (the first and third share a language, the second differs): each
// component's copy is placed at its own offset, and exact state sets deep
// inside any of the three strings observe the same terminals as their mask
// state sets on every string up to the horizon. With a vocabulary, each
// group's window is sized by the codes one of its tokens can cross, and the
// agreement holds on every token of that vocabulary.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr re(std::string_view s) { return parse_regex(s, false); }

// open c* close & open c{min,max} close, over c = [a-c].
Expr bounded_string(std::string_view open, std::string_view close, uint64_t min, uint64_t max) {
  Expr c = re("[a-c]");
  return Expr::intersect(Expr::seq({lit(open), Expr::repeat(c, 0, std::nullopt), lit(close)}),
                         Expr::seq({lit(open), Expr::repeat(c, min, max), lit(close)}));
}

std::set<uint32_t> matched(const Tokenizer& t, const StateIdList& set) {
  std::set<uint32_t> out;
  for (uint32_t s : set) {
    for (uint64_t x : t.state_finalizers(s).iter()) out.insert(static_cast<uint32_t>(x));
  }
  return out;
}

// The mask tokenizer's state set standing for an exact state set.
StateIdList mask_states(const std::pair<Tokenizer, std::vector<VirtualResidualMaskProjection>>& mask,
                        const StateIdList& set) {
  StateIdList out;
  for (uint32_t s : set) {
    auto m = residual_mask_state(mask.second, s);
    EXPECT_TRUE(m) << s;
    if (m) out.push_back(*m);
  }
  return mask.first.epsilon_closure_states(out);
}

TEST(ResidualMaskTokenizerGroups, ThreeComponentsTwoLanguages) {
  constexpr uint64_t kHorizon = 4;
  const std::vector<Expr> exprs = {re("[0-9]+"), Expr::u8class(U8Set()), Expr::u8class(U8Set()),
                                   Expr::u8class(U8Set())};
  Tokenizer t = build_regex_monolithic(exprs).into_tokenizer(4, std::make_shared<const std::vector<Expr>>(exprs));
  (void)t.isolate_start_state_and_drain_nullable_terminals();
  const std::pair<Expr, uint32_t> components[] = {{bounded_string("q", "q", 3, 200), 1},
                                                  {bounded_string("x", "y", 0, 150), 2},
                                                  {bounded_string("q", "q", 3, 200), 3}};
  ASSERT_TRUE(install_virtual_residual_components_preserving_oracle_coordinates(t, components));
  auto mask = virtual_residuals_mask_tokenizer(t, kHorizon);
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->second.size(), 3u);
  EXPECT_NE(mask->second[0].state_offset, mask->second[1].state_offset);
  EXPECT_NE(mask->second[0].state_offset, mask->second[2].state_offset);
  EXPECT_NE(mask->second[1].state_offset, mask->second[2].state_offset);

  auto to_mask = [&](const StateIdList& set) { return mask_states(*mask, set); };
  const std::string alphabet = "qxyabc1";
  std::mt19937 rng(19);
  for (const char* open : {"q", "x"}) {
    for (int depth : {0, 1, 2, 100, 148, 150, 199}) {
      SCOPED_TRACE(::testing::Message() << open << " depth " << depth);
      StateIdList exact = t.step_all(t.epsilon_closure_states(std::vector<uint32_t>{0}), open[0]);
      for (int i = 0; i < depth && !exact.empty(); ++i) exact = t.step_all(exact, static_cast<uint8_t>("abc"[rng() % 3]));
      if (exact.empty()) continue;
      const StateIdList start = to_mask(exact);
      ASSERT_EQ(matched(t, exact), matched(mask->first, start));
      for (int probe = 0; probe < 30; ++probe) {
        StateIdList e = exact, m = start;
        std::string more;
        for (uint64_t i = 0; i < kHorizon && !e.empty(); ++i) {
          const auto byte = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
          more.push_back(static_cast<char>(byte));
          e = t.step_all(e, byte);
          m = mask->first.step_all(m, byte);
          ASSERT_EQ(matched(t, e), matched(mask->first, m)) << more;
        }
      }
    }
  }
}

TEST(ResidualMaskTokenizerGroups, VocabularySizesTheWindows) {
  const std::vector<Expr> exprs = {re("[0-9]+"), Expr::u8class(U8Set()), Expr::u8class(U8Set())};
  Tokenizer t = build_regex_monolithic(exprs).into_tokenizer(3, std::make_shared<const std::vector<Expr>>(exprs));
  (void)t.isolate_start_state_and_drain_nullable_terminals();
  const std::pair<Expr, uint32_t> components[] = {{bounded_string("q", "q", 3, 200), 1},
                                                  {bounded_string("x", "y", 0, 150), 2}};
  ASSERT_TRUE(install_virtual_residual_components_preserving_oracle_coordinates(t, components));
  // The longest token has 6 bytes, but no token holds more than 3 letters in a row.
  std::vector<std::string> tokens = {"q", "x", "y", "a", "ab", "abc", "c1", "1", "q12345", "cq", "by"};
  std::vector<vocab::TokenBytes> pairs;
  for (const std::string& tok : tokens) {
    pairs.emplace_back(static_cast<uint32_t>(pairs.size()), std::vector<uint8_t>(tok.begin(), tok.end()));
  }
  const vocab::Vocab v = vocab::Vocab::new_(std::move(pairs));
  auto plain = virtual_residuals_mask_tokenizer(t, 6);
  auto sized = virtual_residuals_mask_tokenizer_with_vocab(t, 6, &v);
  ASSERT_TRUE(plain && sized);
  EXPECT_LT(sized->first.num_states(), plain->first.num_states());
  auto no_vocab = virtual_residuals_mask_tokenizer_with_vocab(t, 6, nullptr);
  ASSERT_TRUE(no_vocab);
  EXPECT_EQ(no_vocab->first.num_states(), plain->first.num_states());

  auto to_mask = [&](const StateIdList& set) { return mask_states(*sized, set); };
  std::mt19937 rng(23);
  for (const char* open : {"q", "x"}) {
    for (int depth : {0, 1, 2, 3, 4, 100, 146, 147, 148, 149, 150, 196, 197, 198, 199, 200}) {
      SCOPED_TRACE(::testing::Message() << open << " depth " << depth);
      StateIdList exact = t.step_all(t.epsilon_closure_states(std::vector<uint32_t>{0}), open[0]);
      for (int i = 0; i < depth && !exact.empty(); ++i) exact = t.step_all(exact, static_cast<uint8_t>("abc"[rng() % 3]));
      if (exact.empty()) continue;
      const StateIdList start = to_mask(exact);
      for (const std::string& tok : tokens) {
        StateIdList e = exact, m = start;
        for (char byte : tok) {
          e = t.step_all(e, static_cast<uint8_t>(byte));
          m = sized->first.step_all(m, static_cast<uint8_t>(byte));
          ASSERT_EQ(matched(t, e), matched(sized->first, m)) << tok;
          ASSERT_EQ(e.empty(), m.empty()) << tok;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
