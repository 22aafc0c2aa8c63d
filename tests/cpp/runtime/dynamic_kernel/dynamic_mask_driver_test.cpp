// The driver's buffer contract: sizing, the zeroed tail, OR modes that never
// clear a caller's bit, candidate filtering, the cache's lookup key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_lookup.hpp"
#include "zorvane/runtime/dynamic_kernel/initial_prune_guard.hpp"
#include "zorvane/runtime/dynamic_kernel/special_token_mask.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

// Ids 0..39 are filler that JSON never allows at the start; "{" is 40,
// "[" 41, "1" 42, "x" 43, " " 44: two mask words.
std::shared_ptr<Constraint> small_json() {
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; ++i) tokens.push_back("}" + std::to_string(i));
  for (const char* t : {"{", "[", "1", "x", " "}) tokens.emplace_back(t);
  auto c = testing::constraint_from_zorv(testing::kZorvJsonGrammar, testing::vocab_of(tokens));
  EXPECT_TRUE(c.has_value());
  auto p = std::make_shared<Constraint>(std::move(*c));
  EXPECT_TRUE(p->rebuild_dynamic_runtime_caches().has_value());
  return p;
}

constexpr uint32_t kStartWord1 = (1u << 8) | (1u << 9) | (1u << 10) | (1u << 12);  // { [ 1 and " "

TEST(DynamicMaskDriver, FillSizesAndZeroesTheTail) {
  auto c = small_json();
  const ParserStateMap s = initial_state_map(*c);
  std::vector<uint32_t> words(4, 0xFFFFFFFFu);
  ASSERT_TRUE(fill_mask_dynamic_impl({*c, s, 0}, words, false, std::nullopt).has_value());
  EXPECT_EQ(words, (std::vector<uint32_t>{0, kStartWord1, 0, 0}));
  std::vector<uint32_t> short_words(1);
  auto r = fill_mask_dynamic_impl({*c, s, 0}, short_words, false, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::internal_invariant("mask buffer is smaller than constraint mask"));
}

TEST(DynamicMaskDriver, OrModesNeverClearTheCallersBits) {
  auto c = small_json();
  const ParserStateMap s = initial_state_map(*c);
  std::vector<uint32_t> words{0x5, 0x80000000u, 0xFF};
  ASSERT_TRUE(fill_mask_dynamic_impl({*c, s, 0}, words, true, std::nullopt).has_value());
  EXPECT_EQ(words, (std::vector<uint32_t>{0x5, 0x80000000u | kStartWord1, 0}));

  // Candidates restrict what is added; word 1 lies past a one-word
  // candidate list, so nothing is added there.
  std::vector<uint32_t> w2{0x5, 0x1};
  const std::vector<uint32_t> one_word{0xFFFFFFFFu};
  ASSERT_TRUE(fill_mask_dynamic_impl({*c, s, 0}, w2, true, std::span<const uint32_t>(one_word)).has_value());
  EXPECT_EQ(w2, (std::vector<uint32_t>{0x5, 0x1}));
  const std::vector<uint32_t> only_brace{0, 1u << 8};
  ASSERT_TRUE(fill_mask_dynamic_impl({*c, s, 0}, w2, true, std::span<const uint32_t>(only_brace)).has_value());
  EXPECT_EQ(w2, (std::vector<uint32_t>{0x5, 0x1 | (1u << 8)}));
}

TEST(DynamicMaskDriver, AfterABraceAndFillsTheCacheAnswers) {
  auto c = small_json();
  ParserStateMap s = initial_state_map(*c);
  CommitBuffers buffers = CommitBuffers::for_mask_only_shadow();
  ASSERT_TRUE(commit::commit_token_impl(*c, s, buffers, 40).has_value());  // "{"
  std::vector<uint32_t> words(2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fill_mask_dynamic_impl({*c, s, 1}, words, false, std::nullopt).has_value());
    // "}0".."}39" would put a number after the finished document: only the
    // whitespace token can follow "{" here.
    EXPECT_EQ(words, (std::vector<uint32_t>{0, 1u << 12})) << i;
  }
  EXPECT_TRUE(dynamic_mask_state_has_cached_result(*c, s));
}

TEST(DynamicMaskDriver, LookupQueryIgnoresMapOrderAndCollapsesEqualEntries) {
  auto c = small_json();
  const ParserStateMap s = initial_state_map(*c);
  const auto& vocab = dynamic_mask_vocab_for_runtime(*c);
  auto q1 = dynamic_mask_lookup_query_for_vocab(*c, s, vocab);
  ASSERT_TRUE(q1.has_value());
  ParserStateMap doubled = s;
  doubled.push(s[0].first, s[0].second);  // a duplicate pair
  auto q2 = dynamic_mask_lookup_query_for_vocab(*c, doubled, vocab);
  ASSERT_TRUE(q2.has_value());
  EXPECT_EQ(q1->hash, q2->hash);
  EXPECT_TRUE(q2->scratch.matches_state(q1->scratch.to_owned_state_key()));
  const ParserStateMap empty;
  auto q3 = dynamic_mask_lookup_query_for_vocab(*c, empty, vocab);
  ASSERT_TRUE(q3.has_value());
  EXPECT_EQ(q3->hash, 0u);
  EXPECT_TRUE(q3->scratch.entries.empty());
}

TEST(DynamicMaskDriver, ExclusionsBlockTheTokensThatCompleteTheRefusedTerminal) {
  const std::vector<std::string> tokens{"1", "12", "1x", "-", "-3", "x1", "\"1\"", " "};
  auto built = testing::constraint_from_zorv(testing::kZorvJsonGrammar, testing::vocab_of(tokens));
  ASSERT_TRUE(built.has_value());
  Constraint& c = *built;
  ASSERT_TRUE(c.rebuild_dynamic_runtime_caches().has_value());
  // Internal token i stands for original token 7 - i.
  for (uint32_t id = 0; id < tokens.size(); ++id) {
    c.original_token_to_internal.push_back(7 - id);
    c.internal_token_to_tokens.push_back({7 - id});
  }
  uint32_t number = 0;
  while (number < c.terminal_display_names.size() && c.terminal_display_names[number] != "number") ++number;
  ASSERT_LT(number, c.terminal_display_names.size());
  std::vector<uint64_t> blocked(1, 0);
  EXPECT_TRUE(or_blocked_internal_tokens_for_exclusions(c, {}, blocked).has_value());
  EXPECT_EQ(blocked[0], 0u);
  const auto exclusions = glr::TerminalsDisallowed{}.with_insert(0, number);
  ASSERT_TRUE(or_blocked_internal_tokens_for_exclusions(c, exclusions, blocked).has_value());
  // A number completes after "1" (so "12" and "1x" too) and after "-3";
  // "-" alone, "x1", the string and the space never complete one.
  for (uint32_t id = 0; id < tokens.size(); ++id) {
    const bool want = id <= 2 || id == 4;
    const uint32_t internal = 7 - id;
    EXPECT_EQ(((blocked[0] >> internal) & 1) != 0, want) << tokens[id];
  }
}

TEST(DynamicMaskDriver, InitialPruneGuardBlocksTokensCompletingARefusedTerminal) {
  const std::vector<std::string> tokens{"1", "12", "1x", "-", "-3", "x1", "\"1\"", " "};
  auto built = testing::constraint_from_zorv(testing::kZorvJsonGrammar, testing::vocab_of(tokens));
  ASSERT_TRUE(built.has_value());
  Constraint& c = *built;
  ASSERT_TRUE(c.rebuild_dynamic_runtime_caches().has_value());
  uint32_t number = 0;
  while (number < c.terminal_display_names.size() && c.terminal_display_names[number] != "number") ++number;
  ASSERT_LT(number, c.terminal_display_names.size());

  auto none = InitialPruneGuard::blocked_output_mask(nullptr, c, 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  const auto memories = InitialPruneGuard::new_recursive(glr::TerminalsDisallowed{}.with_insert(0, number));
  ASSERT_NE(memories, nullptr);
  auto blocked = InitialPruneGuard::blocked_output_mask(memories, c, 1);
  ASSERT_TRUE(blocked.has_value());
  ASSERT_NE(*blocked, nullptr);
  EXPECT_EQ(**blocked, (std::vector<uint32_t>{(1u << 0) | (1u << 1) | (1u << 2) | (1u << 4)}));
  // The same memories hit the cache; another word count is another entry.
  EXPECT_EQ(InitialPruneGuard::blocked_output_mask(memories, c, 1).value(), *blocked);
  auto wider = InitialPruneGuard::blocked_output_mask(memories, c, 2);
  ASSERT_TRUE(wider.has_value());
  EXPECT_EQ(**wider, (std::vector<uint32_t>{(1u << 0) | (1u << 1) | (1u << 2) | (1u << 4), 0}));
  EXPECT_EQ(InitialPruneGuard::new_recursive(glr::TerminalsDisallowed{}), nullptr);
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
