// The mask fill entry's own rules, with a scripted engine in place of the
// dynamic mask engine: buffer length, terminated states, the words past the
// body, end-token bits, the empty-byte rule, late-grammar placeholders, and
// the cache (a hit gives exactly what a miss gives).
#include <gtest/gtest.h>

#include <optional>

#include "runtime/state/state_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/special_tokens.hpp"
#include "zorvane/runtime/state/dynamic_mask_entry.hpp"

namespace zorvane::runtime {
namespace {

using state_testing::ones;
using state_testing::started;
using zorvane::testing::vocab_of;

constexpr uint32_t kEnd = 40;  // an end token in the second mask word

// Scripted engine: every body bit set, calls counted. Restores the real
// engine when the test ends.
struct FakeEngine {
  int calls = 0;
  FakeEngine() {
    detail::set_dynamic_fill_hook_for_testing(
        [this](const ConstraintState&, std::span<uint32_t> body) -> Result<void> {
          ++calls;
          for (uint32_t& w : body) w = 0xFFFFFFFFu;
          return {};
        });
  }
  ~FakeEngine() { detail::set_dynamic_fill_hook_for_testing(nullptr); }
};

// Grammar "a" "b"; tokens 0 "a", 1 "b", 2 "ab", 3 "x", 4 "" (empty bytes).
Constraint ab_record() {
  Result<Constraint> c = state_testing::build_record("start s;\nnt s ::= 'a' 'b';\n",
                                                     vocab_of({"a", "b", "ab", "x", ""}), {kEnd});
  EXPECT_TRUE(c) << c.error();
  c->empty_byte_token_ids = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{4});
  return std::move(*c);
}

// The terminal that the start state can take first ('a').
uint32_t first_terminal(const Constraint& c) {
  ParserStateMap start_map = started(std::make_shared<const Constraint>(c)).state_map();
  for (uint32_t t = 0; t < c.tokenizer->num_terminals(); ++t) {
    Constraint probe = c;
    probe.special_token_terminals = {{t, 4}};
    std::optional<ParserGss> g = commit::advance_special_token_paths(probe, start_map, 4);
    if (g && !g->is_empty()) return t;
  }
  ADD_FAILURE() << "no terminal starts the grammar";
  return 0;
}

std::vector<uint32_t> filled(const ConstraintState& s, size_t words, uint32_t garbage = 0xA5A5A5A5u) {
  std::vector<uint32_t> out(words, garbage);
  Result<void> r = s.fill_mask(out);
  EXPECT_TRUE(r) << r.error();
  return out;
}

TEST(MaskFill, BufferTerminatedEndTokenAndEmptyByteRules) {
  FakeEngine engine;
  auto c = std::make_shared<const Constraint>(ab_record());
  ASSERT_EQ(c->mask_len(), 2u);
  ConstraintState fresh = started(c);
  ConstraintState accepting = started(c);
  ASSERT_TRUE(accepting.commit_bytes("ab"));
  ConstraintState terminated = started(c);
  ASSERT_TRUE(terminated.commit_bytes("ab"));
  ASSERT_TRUE(terminated.commit_token(kEnd));

  // Body word: every bit but the empty-byte token 4 (no special-token entry
  // keeps it); words past the body: only the end-token bit, which follows
  // acceptance.
  const uint32_t body = ~(1u << 4);
  struct Case {
    const char* name;
    const ConstraintState* state;
    size_t words;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"fresh, exact buffer", &fresh, 2, {body, 0}},
      {"fresh, longer buffer", &fresh, 4, {body, 0, 0, 0}},
      {"accepting", &accepting, 3, {body, 1u << (kEnd - 32), 0}},
      {"terminated", &terminated, 3, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(filled(*k.state, k.words), k.expected) << k.name;
  }
  std::vector<uint32_t> short_buffer(1);
  Result<void> refused = fresh.fill_mask(short_buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::state("mask buffer is smaller than constraint mask"));
}

TEST(MaskFill, EmptyByteTokenKeptOnlyWhereItsSpecialTerminalAdvances) {
  FakeEngine engine;
  Constraint record = ab_record();
  record.special_token_terminals = {{first_terminal(record), 4}};
  auto c = std::make_shared<const Constraint>(std::move(record));
  ConstraintState s = started(c);
  EXPECT_TRUE(state_testing::has_bit(filled(s, 2), 4));
  ASSERT_TRUE(s.commit_token(0));  // after "a" the terminal of 'a' cannot come
  EXPECT_FALSE(state_testing::has_bit(filled(s, 2), 4));
}

TEST(MaskFill, LateGrammarPlaceholderTokensAreCleared) {
  FakeEngine engine;
  Constraint record = ab_record();
  uint32_t t = first_terminal(record);
  record.special_token_terminals = {{t, 3}};
  record.late_grammar_slots = {{"slot", t}};
  auto c = std::make_shared<const Constraint>(std::move(record));
  ConstraintState s = started(c);
  std::vector<uint32_t> m = filled(s, 2);
  EXPECT_FALSE(state_testing::has_bit(m, 3));
  EXPECT_TRUE(state_testing::has_bit(m, 2));
  EXPECT_FALSE(s.knows_token_id(99));
}

TEST(MaskFill, CacheHitGivesWhatAMissGives) {
  FakeEngine engine;
  Constraint record = ab_record();
  record.special_token_terminals = {{first_terminal(record), 4}};
  auto c = std::make_shared<const Constraint>(std::move(record));
  ConstraintState s = started(c);
  EXPECT_FALSE(s.cached_mask_for_testing().has_value());  // dynamic starts prefill nothing

  std::vector<uint32_t> miss = filled(s, 2);
  EXPECT_EQ(engine.calls, 1);
  std::vector<uint32_t> hit = filled(s, 2);
  EXPECT_EQ(engine.calls, 1);
  EXPECT_EQ(hit, miss);
  ASSERT_TRUE(s.cached_mask_for_testing().has_value());
  EXPECT_EQ(s.cached_mask_for_testing()->generation, 0u);

  // A prefilled cache answers the first request the same way.
  ConstraintState p = started(c);
  int before = engine.calls;
  ASSERT_TRUE(p.prefill_mask_cache());
  EXPECT_EQ(filled(p, 2), miss);
  EXPECT_EQ(engine.calls, before + 1);  // the prefill, then a hit

  // After a commit the first fill misses; a clone starts with no cache.
  ASSERT_TRUE(s.commit_token(0));
  std::vector<uint32_t> after_miss = filled(s, 2);
  EXPECT_EQ(engine.calls, before + 2);
  EXPECT_EQ(filled(s, 2), after_miss);
  ConstraintState clone = *s.clone();
  EXPECT_EQ(filled(clone, 2), after_miss);
  EXPECT_EQ(engine.calls, before + 3);
}

TEST(MaskFill, UnchangedCommitCarriesTheCachedMaskOver) {
  FakeEngine engine;
  auto c = std::make_shared<const Constraint>(ab_record());
  ConstraintState s = started(c);
  std::vector<uint32_t> first = filled(s, 2);
  ASSERT_TRUE(s.commit_bytes(""));  // the map stays entry for entry the same
  EXPECT_EQ(s.generation(), 1u);
  EXPECT_EQ(filled(s, 2), first);
  EXPECT_EQ(engine.calls, 1);
  ASSERT_FALSE(s.commit_token(3));  // a failed commit never carries over
  filled(s, 2);
  EXPECT_EQ(engine.calls, 2);
}

TEST(MaskFill, DynamicRoadProfileLinesForTheSelectedGeneration) {
  FakeEngine engine;
  auto c = std::make_shared<const Constraint>(ab_record());
  ConstraintState s = started(c);
  test_support::ScopedEnv selected("ZORVANE_PROFILE_DYNAMIC_STATE_CACHE_GENERATION", "+0");
  ::testing::internal::CaptureStderr();
  filled(s, 2);
  filled(s, 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane/profile][dynamic_state_cache] generation=0 local_hit=false local_us="),
            std::string::npos) << err;
  EXPECT_NE(err.find(" dynamic_us="), std::string::npos) << err;
  EXPECT_NE(err.find("[zorvane/profile][dynamic_state_cache] generation=0 local_hit=true local_us="),
            std::string::npos) << err;
  EXPECT_NE(err.find("[zorvane/profile][dynamic_state_cache] generation=0 clear_us="), std::string::npos) << err;
  ASSERT_TRUE(s.commit_token(0));  // generation 1 is not selected
  ::testing::internal::CaptureStderr();
  filled(s, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MaskFill, ConstraintWithoutTokensTakesAnEmptyBuffer) {
  FakeEngine engine;
  Constraint record = ab_record();
  record.token_bytes = std::make_shared<const vocab::VocabEntries>(std::vector<vocab::TokenBytes>{});
  record.end_tokens = nullptr;
  auto c = std::make_shared<const Constraint>(std::move(record));
  ASSERT_EQ(c->mask_len(), 0u);
  ConstraintState s = started(c);
  std::vector<uint32_t> none;
  EXPECT_TRUE(s.fill_mask(none));
  EXPECT_EQ(filled(s, 2), (std::vector<uint32_t>{0, 0}));
}

TEST(MaskFill, StaticConstraintsTakeTheStaticRoad) {
  Constraint record = ab_record();
  record.runtime_backend = ConstraintRuntimeBackend::Static;
  auto c = std::make_shared<const Constraint>(std::move(record));
  ConstraintState s = started(c);  // starts, and commits work
  ASSERT_TRUE(s.commit_token(0));
  // Without parser-DWA weights nothing is allowed; the static road answers
  // without the dynamic engine (the trap below stays silent for it).
  test_support::ScopedEnv quiet("ZORVANE_STRICT_STATIC_TRAP_DYNAMIC", "1");
  Result<std::vector<uint32_t>> m = s.mask();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, std::vector<uint32_t>(m->size(), 0));

  std::vector<uint32_t> body(1);
  Result<void> dyn = s.fill_mask_dynamic(body);
  ASSERT_FALSE(dyn);
  EXPECT_EQ(dyn.error().message(),
            "ZORVANE_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback "
            "'ConstraintState::fill_mask_dynamic' fired on a strict-static path");
  Result<void> entry = fill_mask_dynamic(s, body);
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().message().find("'fill_mask_dynamic'"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::runtime
