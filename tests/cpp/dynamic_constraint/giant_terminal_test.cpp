// Giant terminals on the fast-build road: a repeat of one letter class up to
// 10000 is served by the counting unit-repeat runtime instead of 10000 lexer
// states. Alone and beside other terminals it compiles, takes exactly 10000
// letters, and its masks equal the tokens whose commit succeeds.
//
// The walks are checked with the residual mask projection on and off (off,
// masks walk the counting runtimes themselves and cache under their dense
// keys), and include giants that the repeat runtimes count side by side;
// ctest runs this binary once more with the mask cache disabled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_support/brute_force_mask.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/runtime_residual/master_slice.hpp"
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_lookup.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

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

// ---- Residual runtimes with the mask projection on and off

constexpr const char* kProjectionSwitch = "ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION";

bool mask_cache_disabled() { return std::getenv("ZORVANE_DISABLE_DYNAMIC_MASK_CACHE") != nullptr; }

struct GiantCase {
  const char* name;
  public_api::GrammarLanguage language;
  const char* source;
  std::string opening;  // bytes before the giant's characters
  const char* unit;     // the giant's characters are this, repeated
  int residual_runtimes;  // at least this many
  std::vector<int> marks = {0, 5000, 9990, 9999, 10000};  // numbers of characters to check at
};

const GiantCase kGiantCases[] = {
    {"alone", public_api::GrammarLanguage::Zorv, "start s; t s ::= /[a-z]{0,10000}/;", "", "q", 0},
    {"among others", public_api::GrammarLanguage::Zorv,
     "start s; nt s ::= WORD ( ',' NUM )*; t WORD ::= /[a-z]{0,10000}/; t NUM ::= /[0-9]+/;", "", "w", 0},
    // Around 10000 - 64 the longest token (64 bytes) starts to reach the
    // bound: states there must not share a cache key with deep states.
    {"json string", public_api::GrammarLanguage::JsonSchema, R"({"type":"string","maxLength":10000})", "\"", "s", 1,
     {0, 5000, 9935, 9936, 9937, 9990, 9999, 10000}},
    {"json minLength", public_api::GrammarLanguage::JsonSchema,
     R"({"type":"string","minLength":9995,"maxLength":10000})", "\"", "m", 1},
    {"json pattern", public_api::GrammarLanguage::JsonSchema,
     R"({"type":"string","pattern":"^([a-z][0-9])*$","maxLength":9999})", "\"", "a1", 1,
     {0, 5000, 9990, 9998}},  // a letter after 9998 characters can never be completed
    {"two json giants", public_api::GrammarLanguage::JsonSchema,
     R"({"type":"object","properties":{"a":{"type":"string","maxLength":10000},)"
     R"("b":{"type":"string","maxLength":6000}},"required":["a","b"],"additionalProperties":false})",
     R"({"a": ")", "t", 2},
    // An exact count beside a repeat with minimum 0, both counted by repeat
    // runtimes: masks once left out the exact one's tokens (its projected
    // root lost its future), from the start and inside it. Then across into
    // the second giant, in a choice, through Lark, and with a third giant.
    {"exact count, then minimum 0", public_api::GrammarLanguage::Zorv,
     "start s; nt s ::= W P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;", "", "a", 0, {0, 1, 4000, 4095, 4096}},
    {"across into minimum 0", public_api::GrammarLanguage::Zorv,
     "start s; nt s ::= W P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;", std::string(4096, 'a'), "b", 0,
     {0, 1, 4000, 4095, 4096}},
    {"exact count or minimum 0", public_api::GrammarLanguage::Zorv,
     "start s; nt s ::= W | P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;", "", "b", 0, {0, 1, 4096}},
    {"lark exact count, then minimum 0", public_api::GrammarLanguage::Lark,
     "start: A B\nA: \"a\"~4096\nB: \"b\"~0..4096\n", "", "a", 0, {0, 4096}},
    {"three repeats", public_api::GrammarLanguage::Zorv,
     "start s; nt s ::= W P C; t W ::= /a{4096}/; t P ::= /(bc){0,4096}/; t C ::= /c{4100}/;",
     std::string(4096, 'a') + "bcbc", "c", 0, {0, 1, 4099, 4100}},
};

class GiantProjection : public GiantTerminal {
 protected:
  // Masks along the walk equal brute force: at the case's marks (0, 5000,
  // 9990, 9999 and 10000 characters), and along short random walks of
  // allowed tokens from each of them (which reach the bound and leave the
  // giant).
  void walk(const GiantCase& c, bool projection) {
    const std::string where = std::string(c.name) + (projection ? " projected" : " unprojected");
    std::mt19937 rng(20261217);
    ASSERT_TRUE(commit(c.opening)) << where;
    int done = 0;
    for (int mark : c.marks) {
      const std::string unit = c.unit;
      std::string chars;
      for (; done < mark; ++done) chars += unit[done % unit.size()];
      ASSERT_TRUE(commit(chars)) << where << " " << mark;
      expect_mask_is_brute_force(where + " at " + std::to_string(mark));
      const ParserStateMap here = state_;
      for (int step = 0; step < 6; ++step) {
        const std::vector<uint32_t> allowed = allowed_tokens();
        if (allowed.empty()) break;
        const uint32_t token = allowed[rng() % allowed.size()];
        ASSERT_TRUE(runtime::commit::commit_token_impl(*constraint_, state_, buffers_, token)) << where;
        expect_mask_is_brute_force(where + " at " + std::to_string(mark) + " step " + std::to_string(step));
      }
      state_ = here;
    }
  }
  std::vector<uint32_t> allowed_tokens() {
    const std::vector<uint32_t> mask = testing::brute_force_mask(*constraint_, state_, constraint_->mask_len(), vocab_);
    std::vector<uint32_t> out;
    for (const auto& e : vocab_.entries()) {
      if (mask[e.id / 32] >> (e.id % 32) & 1) out.push_back(e.id);
    }
    return out;
  }
};

TEST_F(GiantProjection, MasksEqualBruteForceWithTheProjectionOnAndOff) {
  for (const GiantCase& c : kGiantCases) {
    for (bool projection : {true, false}) {
      test_support::ScopedEnv env(kProjectionSwitch, projection ? nullptr : "off");
      ASSERT_NO_FATAL_FAILURE(build_any(c.source, c.language));
      const lexer::Tokenizer& tok = *constraint_->tokenizer;
      ASSERT_GE(tok.virtual_residuals().size(), static_cast<size_t>(c.residual_runtimes)) << c.name;
      // Off, masks walk the runtimes (on, the projection may still decline
      // past its dense-state limit).
      if (!projection) {
        EXPECT_TRUE(runtime::dynamic_mask_vocab_for_runtime(*constraint_).virtual_residual_projections.empty());
      }
      ASSERT_NO_FATAL_FAILURE(walk(c, projection));
    }
  }
}

// Deep inside a residual giant, one more character keeps the dense key: the
// next state's mask is already cached, and it is the right one.
TEST_F(GiantProjection, ResidualStatesShareDenseCacheKeys) {
  if (mask_cache_disabled()) GTEST_SKIP() << "mask cache disabled";
  for (bool projection : {true, false}) {
    test_support::ScopedEnv env(kProjectionSwitch, projection ? nullptr : "off");
    ASSERT_NO_FATAL_FAILURE(build_any(R"({"type":"string","maxLength":10000})", public_api::GrammarLanguage::JsonSchema));
    ASSERT_TRUE(commit("\"" + std::string(5000, 'x')));
    expect_mask_is_brute_force("5000");
    for (const char* more : {"y", "zz", "q1"}) {
      const ParserStateMap before = state_;
      ASSERT_TRUE(commit(more));
      EXPECT_TRUE(runtime::dynamic_kernel::dynamic_mask_state_has_cached_result(*constraint_, state_))
          << more << (projection ? " projected" : " unprojected");
      expect_mask_is_brute_force(std::string("5000 and ") + more);
      state_ = before;
    }
    // Near the bound the futures differ: no sharing with the deep state.
    ASSERT_TRUE(commit(std::string(4990, 'x')));
    EXPECT_FALSE(runtime::dynamic_kernel::dynamic_mask_state_has_cached_result(*constraint_, state_));
    expect_mask_is_brute_force("9990");
  }
}

// Run-time states along a giant are live; residual states answer the
// runtime's exact liveness: a letter after 9998 characters of ([a-z][0-9])*
// bounded by 9999 can never be completed.
TEST_F(GiantProjection, RunTimeStatesAreLiveOnlyWithAFuture) {
  struct Case {
    const char* source;
    public_api::GrammarLanguage language;
    std::string opening_and_chars;
  };
  std::string pairs;
  for (int i = 0; i < 4999; ++i) pairs += "a1";
  const Case cases[] = {
      {kGiantCases[0].source, public_api::GrammarLanguage::Zorv, std::string(5000, 'q')},
      {kGiantCases[4].source, public_api::GrammarLanguage::JsonSchema, "\"" + pairs},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(build_any(c.source, c.language));
    ASSERT_TRUE(commit(c.opening_and_chars));
    const lexer::Tokenizer& tok = *constraint_->tokenizer;
    bool run_time_state = false;
    for (const auto& [s, gss] : state_) {
      run_time_state = run_time_state || s >= tok.num_states();
      auto live = runtime::exact_runtime_tokenizer_state_has_future(*constraint_, s);
      ASSERT_TRUE(live) << live.error();
      EXPECT_TRUE(*live) << s;
    }
    EXPECT_TRUE(run_time_state);
    if (tok.virtual_residuals().empty()) continue;
    ASSERT_EQ(state_.size(), 1u);
    const uint32_t s = state_[0].first;
    ASSERT_GE(s, tok.num_states());
    const auto dead = tok.step(s, 'b');
    if (dead) {
      auto live = runtime::exact_runtime_tokenizer_state_has_future(*constraint_, *dead);
      ASSERT_TRUE(live) << live.error();
      EXPECT_FALSE(*live);
    }
    EXPECT_FALSE(commit("b"));
  }
}

// The configuration profile counts member steps of residual states as
// virtual, per terminal.
TEST_F(GiantProjection, ProfileCountsResidualMemberStepsByTerminal) {
  test_support::ScopedEnv off(kProjectionSwitch, "off");
  test_support::ScopedEnv profile("ZORVANE_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", "");
  ASSERT_NO_FATAL_FAILURE(build_any(R"({"type":"string","maxLength":10000})", public_api::GrammarLanguage::JsonSchema));
  const lexer::Tokenizer& tok = *constraint_->tokenizer;
  auto scan = runtime::dynamic_kernel::DynamicNfaScanCache::new_with_tokenizer(*constraint_, tok, std::nullopt, false);
  ASSERT_FALSE(scan.scalar());
  auto config = scan.config_for_raw_start(0);
  ASSERT_TRUE(config);
  for (char b : std::string("\"abc")) {
    auto next = scan.step_config(*config, static_cast<uint8_t>(b));
    ASSERT_TRUE(next && *next);
    config = **next;
  }
  const auto& by_terminal = scan.virtual_transition_by_terminal();
  ASSERT_EQ(by_terminal.size(), 1u);
  EXPECT_EQ(by_terminal.begin()->first, lexer::virtual_residual_runtime_at(tok, 0)->terminal());
  EXPECT_EQ(by_terminal.begin()->second.first, scan.counters().virtual_member_calls);
  EXPECT_GT(scan.counters().virtual_member_calls, 0u);
}

// Preparing the runtime artifacts gives every residual runtime its master
// slice when the vocabulary has a JSON-string slice (the runtimes table
// bounds up to 4096).
TEST_F(GiantProjection, ResidualRuntimesHoldMasterSlices) {
  for (bool projection : {true, false}) {
    test_support::ScopedEnv env(kProjectionSwitch, projection ? nullptr : "off");
    ASSERT_NO_FATAL_FAILURE(build_any(R"({"type":"object","properties":{"a":{"type":"string","maxLength":4096},)"
                                      R"("b":{"type":"string","maxLength":300}},"required":["a","b"]})",
                                      public_api::GrammarLanguage::JsonSchema));
    const auto& vocab = runtime::dynamic_mask_vocab_for_runtime(*constraint_);
    ASSERT_TRUE(vocab.qlp_slice_leftovers);
    bool safe_slice = false;
    for (const auto& slice : *vocab.qlp_slice_leftovers) safe_slice = safe_slice || (slice && slice->cache_id == 0);
    ASSERT_TRUE(safe_slice);
    ASSERT_GT(vocab.qlp_master_max_safe_chars, 0);
    const lexer::Tokenizer& tok = *constraint_->tokenizer;
    ASSERT_EQ(tok.virtual_residuals().size(), 2u);
    for (uint32_t i = 0; i < tok.virtual_residuals().size(); ++i) {
      const auto* runtime = lexer::virtual_residual_runtime_at(tok, i);
      ASSERT_NE(runtime, nullptr);
      EXPECT_TRUE(runtime->master_slice_artifact()) << "runtime " << i;
    }
  }
}

}  // namespace
}  // namespace zorvane
