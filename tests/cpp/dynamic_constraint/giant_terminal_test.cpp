// Giant terminals on the fast-build road: a repeat of one letter class up to
// 10000 is served by the counting unit-repeat runtime instead of 10000 lexer
// states. Alone and beside other terminals it compiles, takes exactly 10000
// letters, and its masks equal the tokens whose commit succeeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/brute_force_mask.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"

namespace zorvane {
namespace {

using runtime::Constraint;
using runtime::ParserStateMap;

// Letters, runs of letters (one longer than any distance to the bound that
// the tests stop at), digits, ':' and mixed tokens.
vocab::Vocab giant_vocab() {
  std::vector<std::string> texts;
  for (char c = 'a'; c <= 'z'; ++c) texts.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) texts.emplace_back(1, c);
  for (const char* t : {"ab", "xyz", "abcdefghij", "a:", ":", ":1", "q1", "ab1", "42", "A", " ", "abc:"}) texts.emplace_back(t);
  texts.emplace_back(std::string(7, 'k'));
  texts.emplace_back(std::string(64, 'm'));
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t i = 0; i < texts.size(); ++i) {
    pairs.emplace_back(i, std::vector<uint8_t>(texts[i].begin(), texts[i].end()));
  }
  return vocab::Vocab::new_(std::move(pairs));
}

Result<Constraint> compile_fast(const std::string& source, const vocab::Vocab& v,
                                public_api::GrammarLanguage language = public_api::GrammarLanguage::Zorv) {
  public_api::BuildOptions options;
  options.optimization = public_api::Optimization::FastBuild;
  return public_api::compile_with(public_api::Grammar(language, source), v, std::move(options));
}

class GiantTerminal : public ::testing::Test {
 protected:
  void build(const std::string& zorv) {
    build_any(zorv);
    // Counted, not expanded: a handful of physical states, and masks walk a
    // folded mask tokenizer.
    ASSERT_TRUE(constraint_->tokenizer->virtual_unit_repeat());
    EXPECT_TRUE(runtime::dynamic_mask_vocab_for_runtime(*constraint_).virtual_unit_repeat_projection);
  }
  void build_any(const std::string& source,
                 public_api::GrammarLanguage language = public_api::GrammarLanguage::Zorv) {
    auto c = compile_fast(source, vocab_, language);
    ASSERT_TRUE(c) << c.error();
    constraint_ = std::make_shared<Constraint>(std::move(*c));
    state_ = runtime::initial_state_map(*constraint_);
    EXPECT_LT(constraint_->tokenizer->num_states(), 100u);
  }
  // After `opening`, 10000 letters in three commits with brute-force masks on
  // the way; letter 10001 is refused. Leaves the state at the bound.
  void walk_to_the_bound(const std::string& opening) {
    expect_mask_is_brute_force("start");
    ASSERT_TRUE(commit(opening + "ab"));
    expect_mask_is_brute_force("2 letters");
    ASSERT_TRUE(commit(std::string(9990, 'c')));
    expect_mask_is_brute_force("9992 letters");
    ASSERT_TRUE(commit(std::string(8, 'd')));
    expect_mask_is_brute_force("10000 letters");
    const ParserStateMap full = state_;
    EXPECT_FALSE(commit("e"));
    state_ = full;
  }
  runtime::commit::CommitResult commit(const std::string& bytes) {
    return runtime::commit::commit_bytes_impl(*constraint_, state_, bytes, buffers_);
  }
  // The dynamic mask equals the brute-force mask, asked twice (the second
  // answer may come from the mask cache).
  void expect_mask_is_brute_force(const std::string& where) {
    const size_t words = constraint_->mask_len();
    const std::vector<uint32_t> want = testing::brute_force_mask(*constraint_, state_, words, vocab_);
    for (int ask = 0; ask < 2; ++ask) {
      std::vector<uint32_t> got(words, 0xFFFFFFFFu);
      auto r = runtime::dynamic_kernel::fill_mask_dynamic_impl({*constraint_, state_, 0}, got, false, std::nullopt);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(got, want) << where << " ask " << ask << ":" << testing::mask_diff(got, want);
    }
  }

  vocab::Vocab vocab_ = giant_vocab();
  std::shared_ptr<Constraint> constraint_;
  ParserStateMap state_;
  runtime::CommitBuffers buffers_ = runtime::CommitBuffers::for_mask_only_shadow();
};

TEST_F(GiantTerminal, AloneTakesExactlyTheBound) {
  build("start s; t s ::= /[a-z]{0,10000}/;");
  expect_mask_is_brute_force("start");
  ASSERT_TRUE(commit(std::string(5000, 'a')));
  expect_mask_is_brute_force("5000 letters");
  ASSERT_TRUE(commit(std::string(4990, 'b')));
  expect_mask_is_brute_force("9990 letters");  // the 64-letter run no longer fits, "abcdefghij" does
  ASSERT_TRUE(commit("abcdefghi"));
  expect_mask_is_brute_force("9999 letters");
  ParserStateMap full = state_;
  ASSERT_TRUE(commit("z"));
  expect_mask_is_brute_force("10000 letters");
  EXPECT_FALSE(commit("z"));  // letter 10001
  state_ = full;
  EXPECT_FALSE(commit("zz"));
  state_ = full;
  EXPECT_FALSE(commit("1"));
}

TEST_F(GiantTerminal, BesideOtherTerminals) {
  build("start s; nt s ::= WORD ':' NUM | NUM; t WORD ::= /[a-z]{0,10000}/; t NUM ::= /[0-9]+/;");
  ASSERT_NO_FATAL_FAILURE(walk_to_the_bound(""));
  ASSERT_TRUE(commit(":4"));
  expect_mask_is_brute_force("after the number");
  // One letter too many never reaches ':'.
  state_ = runtime::initial_state_map(*constraint_);
  EXPECT_FALSE(commit(std::string(10001, 'a') + ":1"));
  state_ = runtime::initial_state_map(*constraint_);
  ASSERT_TRUE(commit(":1"));  // the empty word
}

// A JSON string of at most 10000 characters is one terminal `"c*" & "c{0,10000}"`,
// lexed by a residual runtime that counts characters with its oracle.
TEST_F(GiantTerminal, JsonStringMaxLength) {
  build_any(R"({"type":"string","maxLength":10000})", public_api::GrammarLanguage::JsonSchema);
  ASSERT_FALSE(constraint_->tokenizer->virtual_residuals().empty());
  // Masks walk the folded mask tokenizer, not the counting runtime.
  EXPECT_FALSE(runtime::dynamic_mask_vocab_for_runtime(*constraint_).virtual_residual_projections.empty());
  ASSERT_NO_FATAL_FAILURE(walk_to_the_bound("\""));
  ASSERT_TRUE(commit("\""));
  expect_mask_is_brute_force("closed");
}

// Two giants in one grammar, and a large repeat of a two-byte word, which the
// repeat-intersection runtime counts word by word.
TEST_F(GiantTerminal, TwoGiantsAndRepeatedWords) {
  build_any("start s; nt s ::= WORD ':' PAIRS; t WORD ::= /[a-z]{0,10000}/; t PAIRS ::= /(ab){0,5000}/;");
  EXPECT_FALSE(constraint_->tokenizer->virtual_repeat_intersections().empty());
  EXPECT_FALSE(runtime::dynamic_mask_vocab_for_runtime(*constraint_).virtual_repeat_intersection_projections.empty());
  expect_mask_is_brute_force("start");
  ASSERT_TRUE(commit(std::string(10000, 'q') + ":"));
  expect_mask_is_brute_force("after the colon");
  std::string pairs;
  for (int i = 0; i < 4999; ++i) pairs += "ab";
  ASSERT_TRUE(commit(pairs + "a"));
  expect_mask_is_brute_force("one letter before the bound");
  const ParserStateMap before = state_;
  ASSERT_TRUE(commit("b"));
  expect_mask_is_brute_force("at the bound");
  EXPECT_FALSE(commit("a"));
  state_ = before;
  EXPECT_FALSE(commit("a"));
}

}  // namespace
}  // namespace zorvane
