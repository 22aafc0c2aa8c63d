// Partition-local tokenizers: the gates that keep a partition on the global
// tokenizer, the acceptance test, the prebuilt slots, and the promise of a
// built local tokenizer: every token of the partition scans alike from a
// global state and from its local image.
#include <gtest/gtest.h>

#include <string>

#include "state_reduction_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/state_reduction/partition_local_tokenizer.hpp"

namespace zorvane::terminal_dwa {
namespace {

using test_support::ScopedEnv;
using namespace testing;

PartitionLocalSynthesisPlan plan_of(const std::vector<std::string>& patterns, std::vector<uint32_t> protected_ids,
                                    uint64_t horizon_limit) {
  PartitionLocalSynthesisPlan plan;
  plan.terminal_expressions = std::make_shared<const std::vector<lexer::Expr>>(exprs_of(patterns));
  plan.protected_terminals = std::make_shared<const std::vector<uint32_t>>(std::move(protected_ids));
  plan.horizon_limit = horizon_limit;
  return plan;
}

// `count` distinct tokens over a, b, c with at most `max_len` bytes, the
// longest exactly `max_len`.
vocab::Vocab partition_vocab(size_t count, size_t max_len) {
  std::vector<std::string> tokens = {std::string(max_len, 'a')};
  for (size_t i = 0; tokens.size() < count; ++i) {
    std::string t;
    size_t x = i;
    do {
      t.push_back("abc"[x % 3]);
      x /= 3;
    } while (x != 0 && t.size() < max_len);
    tokens.push_back(t);
  }
  return vocab_of(tokens);
}

// What a build prints when compile profiling is on, and whether it built.
std::pair<bool, std::string> build_and_capture(const lexer::Tokenizer& global, const vocab::Vocab& vocab,
                                               const PartitionLocalSynthesisPlan& plan) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  const bool built = build_partition_local_tokenizer(global, vocab, plan).has_value();
  return {built, ::testing::internal::GetCapturedStderr()};
}

TEST(PartitionLocalTokenizer, AcceptanceTest) {
  struct Case {
    uint64_t global, local;
    bool allow_half, accepted;
  } cases[] = {
      {4000, 3000, false, false},  // 4 * 3000 == 3 * 4000, but saving 1000 < 1024
      {5000, 3000, false, true},
      {10'000, 9500, true, false},  // saving 500
      {30'000, 28'000, true, true},  // 560,000 <= 570,000
      {30'000, 29'000, true, false},
      {3000, 3000, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partition_local_tokenizer_accepted(c.global, c.local, c.allow_half), c.accepted) << c.global << " " << c.local;
  }
}

TEST(PartitionLocalTokenizer, PartitionFilter) {
  EXPECT_TRUE(partition_local_synthesis_selected("p5"));
  {
    ScopedEnv filter("ZORVANE_PARTITION_LOCAL_SYNTHESIS_FILTER", " , p1, ,p3");
    for (const char* label : {"p1", "p3"}) EXPECT_TRUE(partition_local_synthesis_selected(label)) << label;
    for (const char* label : {"p0", "p", "p13"}) EXPECT_FALSE(partition_local_synthesis_selected(label)) << label;
  }
  ScopedEnv empty("ZORVANE_PARTITION_LOCAL_SYNTHESIS_FILTER", "");
  EXPECT_FALSE(partition_local_synthesis_selected("p0"));
}

TEST(PartitionLocalTokenizer, GatesDeclineSilentlyBeforeSynthesis) {
  // Nothing protected changes: a partition past the gates declines with the
  // "unchanged_candidate" line, one stopped at a gate prints nothing.
  const lexer::Tokenizer global = tokenizer_of_exprs(exprs_of({"a+", "b"}));
  const vocab::Vocab v32 = partition_vocab(40, 32);
  ScopedEnv min_vocab("ZORVANE_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", "10");
  struct Case {
    const char* name;
    uint64_t limit;
    const char* allow_half;
    const char* enabled;
    bool line;
  } cases[] = {
      {"horizon at the limit", 32, nullptr, nullptr, false},
      {"half horizon allowed", 64, nullptr, nullptr, true},
      {"half horizon refused", 64, "0", nullptr, false},
      {"below half", 65, "0", nullptr, true},
      {"switch read leniently", 64, nullptr, "no", true},
      {"switch off", 64, nullptr, "FALSE", false},
  };
  for (const auto& c : cases) {
    ScopedEnv half("ZORVANE_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON", c.allow_half);
    ScopedEnv enabled("ZORVANE_PARTITION_LOCAL_SYNTHESIS", c.enabled);
    const auto [built, text] = build_and_capture(global, v32, plan_of({"a+", "b"}, {0}, c.limit));
    EXPECT_FALSE(built) << c.name;
    const std::string line = "[zorvane/profile][partition_local_synthesis] selected=false stage=unchanged_candidate "
                             "horizon=32 global_states=" + std::to_string(global.num_states()) + "\n";
    EXPECT_EQ(text, c.line ? line : "") << c.name;
  }
  // MIN_VOCAB: "+50" is 50 (the 40 tokens fail), "-5" and "12x" are the default 2000.
  for (const char* value : {"+50", "-5", "12x"}) {
    ScopedEnv bad(("ZORVANE_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB"), value);
    EXPECT_EQ(build_and_capture(global, v32, plan_of({"a+", "b"}, {0}, 64)).second, "") << value;
  }
}

TEST(PartitionLocalTokenizer, ShortTokensOfALargeLexerNeedTheEstimate) {
  // Horizon 4: the size gate fails, but states x tokens >= 50,000,000 lets
  // the partition on to the volume estimate, which a 10,000-state repeat
  // does not pass.
  const std::vector<std::string> grammar = {"[ab]{0,10000}", "c"};
  const lexer::Tokenizer global = tokenizer_of_exprs(exprs_of(grammar));
  ASSERT_GE(global.num_states(), 10'000u);
  const auto plan = plan_of(grammar, {0}, 16);
  const auto [built, text] = build_and_capture(global, partition_vocab(5000, 4), plan);
  EXPECT_FALSE(built);
  EXPECT_NE(text.find("[zorvane/profile][partition_local_synthesis_estimate] horizon=4 source_states="), std::string::npos)
      << text;
  EXPECT_NE(text.find("full_volume=20003 local_volume=15 saving_volume=19988 "), std::string::npos) << text;
  EXPECT_NE(text.find("stage=insufficient_estimated_reduction"), std::string::npos) << text;
  // Fewer than 512 tokens: no waiver, no line.
  EXPECT_EQ(build_and_capture(global, partition_vocab(400, 4), plan).second, "");
}

TEST(PartitionLocalTokenizer, BuiltTokenizerScansLikeTheGlobalOne) {
  const std::vector<std::string> grammar = {"[ab]{1,3000}", "c+a", "(cb){2,900}a?", "ba"};
  const lexer::Tokenizer global = tokenizer_of_exprs(exprs_of(grammar));
  ScopedEnv min_vocab("ZORVANE_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", "1");
  for (uint32_t seed = 0; seed < 2; ++seed) {
    std::vector<std::string> tokens = random_tokens(seed, 50, "abc", 9);
    tokens.push_back(std::string(10, 'b'));
    const vocab::Vocab vocab = vocab_of(tokens);
    const auto local = build_partition_local_tokenizer(global, vocab, plan_of(grammar, {0, 2}, 64));
    ASSERT_TRUE(local.has_value()) << seed;
    EXPECT_TRUE(partition_local_tokenizer_accepted(global.num_states(), local->tokenizer.num_states(), true));
    expect_same_records(equivalence::FlatDfa::from_tokenizer(global), equivalence::FlatDfa::from_tokenizer(local->tokenizer),
                        local->state_map.full_to_synthesized, tokens);
  }
  // Only unprotected terminals would change: nothing to build.
  const vocab::Vocab vocab = vocab_of(random_tokens(9, 50, "abc", 10));
  EXPECT_FALSE(build_partition_local_tokenizer(global, vocab, plan_of(grammar, {1, 3}, 64)));
  // A lexer with epsilon edges has no certified map here.
  EXPECT_FALSE(build_partition_local_tokenizer(component_tokenizer_of(grammar), vocab, plan_of(grammar, {0}, 64)));
}

TEST(PartitionLocalTokenizer, PreparedSlotsAreFinishedOnce) {
  const std::vector<std::string> grammar = {"[ab]{1,3000}", "c+a"};
  const lexer::Tokenizer global = tokenizer_of_exprs(exprs_of(grammar));
  ScopedEnv min_vocab("ZORVANE_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", "1");
  const vocab::Vocab p0 = partition_vocab(30, 16);
  const vocab::Vocab p1 = partition_vocab(20, 12);  // below the prebuild's horizon of 16
  const vocab::Vocab whole = partition_vocab(50, 16);
  auto subs = [&](const vocab::Vocab&) { return std::vector<vocab::Vocab>{p0, p1, p0}; };
  const auto plan = plan_of(grammar, {0}, 64);

  const auto prepared = prepare_partition_local_tokenizers(whole, plan, subs);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->slot_count(), 3u);
  EXPECT_TRUE(prepared->slot_filled(0));
  EXPECT_FALSE(prepared->slot_filled(1));
  EXPECT_TRUE(prepared->slot_filled(2));

  // Another vocabulary size leaves the slot as it is.
  EXPECT_FALSE(prepared->prepare_if_available(0, global, p1));
  EXPECT_TRUE(prepared->slot_filled(0));
  const auto ready = prepared->prepare_if_available(0, global, p0);
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(prepared->slot_filled(0));
  EXPECT_FALSE(prepared->prepare_if_available(0, global, p0));
  EXPECT_FALSE(prepared->prepare_if_available(7, global, p0));
  EXPECT_EQ(ready->flat_transitions->size(), size_t{ready->local.tokenizer.num_states()} * 256);
  EXPECT_TRUE(ready->classify_bytesets->is_set());
  expect_same_records(equivalence::FlatDfa::from_tokenizer(global),
                      equivalence::FlatDfa::from_tokenizer(ready->local.tokenizer),
                      ready->local.state_map.full_to_synthesized, token_texts(p0));

  {
    ScopedEnv filter("ZORVANE_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER", "p2");
    const auto only_p2 = prepare_partition_local_tokenizers(whole, plan, subs);
    EXPECT_FALSE(only_p2->slot_filled(0));
    EXPECT_TRUE(only_p2->slot_filled(2));
  }
  ScopedEnv scheme("ZORVANE_PARTITION_SCHEME", " char_type");
  EXPECT_EQ(prepare_partition_local_tokenizers(whole, plan, subs), nullptr);
}

}  // namespace
}  // namespace zorvane::terminal_dwa
