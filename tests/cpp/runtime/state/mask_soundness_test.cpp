// Masks from the dynamic mask engine against the commit engine: along a walk
// through each grammar, a token is in the mask exactly when committing it to
// a clone of the state succeeds (end tokens exactly when the state accepts).
// Small grammars with small vocabularies, and the JSON grammar with the
// Llama-3 vocabulary.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "runtime/state/state_test_support.hpp"
#include "zorvane/runtime/commit/token_bytes.hpp"
#include "zorvane/runtime/state/commit_validation.hpp"
#include "zorvane/runtime/state/dynamic_mask_entry.hpp"

namespace zorvane::runtime {
namespace {

using state_testing::has_bit;
using state_testing::started;
using zorvane::testing::vocab_of;

// Every token id below the mask length: bit set <=> commit succeeds.
// Returns the allowed tokens.
std::vector<uint32_t> check_mask_against_commits(const ConstraintState& s, const std::string& where) {
  Result<std::vector<uint32_t>> mask = s.mask();
  EXPECT_TRUE(mask) << where << ": " << mask.error();
  if (!mask) return {};
  // The fill at an unchanged generation answers from the cache: the same words.
  EXPECT_EQ(*s.mask(), *mask) << where;
  std::vector<uint32_t> allowed;
  for (uint32_t t = 0; t < mask->size() * 32; ++t) {
    if (!s.knows_token_id(t) && !(s.constraint().end_tokens &&
                                  std::binary_search(s.constraint().end_tokens->begin(),
                                                     s.constraint().end_tokens->end(), t))) {
      EXPECT_FALSE(has_bit(*mask, t)) << where << ": unknown token " << t << " in the mask";
      continue;
    }
    ConstraintState c = *s.clone();
    bool committed = c.commit_token(t).has_value();
    bool in_mask = has_bit(*mask, t);
    if (committed != in_mask) {
      ADD_FAILURE() << where << ": token " << t << " "
                    << commit::format_optional_token_bytes(commit::token_bytes_for_id(s.constraint(), t))
                    << " in_mask=" << in_mask << " commit=" << committed;
    }
    if (in_mask) allowed.push_back(t);
  }
  return allowed;
}

// Commits `token` and checks the reference commit (no fast path) reaches the
// same parse from the same map.
// End tokens are the state's own business and have no reference commit.
void commit_checked(ConstraintState& s, uint32_t token, const std::string& where) {
  ParserStateMap reference = s.state_map();
  ASSERT_TRUE(s.commit_token(token)) << where;
  if (s.terminated()) return;
  auto slow = commit::commit_token_no_fast_path_reference(s.constraint(), reference, token);
  ASSERT_TRUE(slow) << where << ": " << slow.error();
  EXPECT_EQ(commit::canonical_commit_state_for_equivalence_assert(s.state_map()),
            commit::canonical_commit_state_for_equivalence_assert(reference))
      << where;
}

struct SmallCase {
  const char* name;
  const char* zorv;
  std::vector<std::string> tokens;
};

TEST(MaskSoundness, SmallGrammarsAgreeWithCommits) {
  const SmallCase cases[] = {
      {"sequence", "start s;\nnt s ::= 'ab' 'c';\n", {"a", "b", "c", "ab", "abc", "bc", "x", "ca"}},
      {"choice and repeat", "start s;\nnt s ::= 'x' | 'y' s;\n", {"x", "y", "yy", "yx", "xy", "z", "yyx"}},
      {"nested brackets", "start s;\nnt s ::= '(' s ')' | 'n';\n",
       {"(", ")", "n", "((", "))", "(n", "n)", "()", "(n)", " "}},
      {"terminals with ignore",
       "start s;\nignore ws;\nt ws ::= [ ]+;\nt word ::= [a-c]+;\nnt s ::= word | word ',' s;\n",
       {"a", "b", "c", "ab", "a,", ",", " ", " a", "a ", ",b", "d", "abc,"}},
  };
  std::mt19937 rng(7);
  for (const SmallCase& k : cases) {
    std::vector<std::string> tokens = k.tokens;
    vocab::Vocab v = vocab_of(tokens);
    uint32_t end = static_cast<uint32_t>(tokens.size()) + 3;
    auto c = state_testing::build(k.zorv, v, {end});
    if (!c) continue;
    for (int walk = 0; walk < 3; ++walk) {
      ConstraintState s = started(c);
      for (int step = 0; step < 8 && !s.is_rejected() && !s.terminated(); ++step) {
        std::string where = std::string(k.name) + " walk " + std::to_string(walk) + " step " + std::to_string(step);
        std::vector<uint32_t> allowed = check_mask_against_commits(s, where);
        if (allowed.empty()) break;
        uint32_t next = allowed[std::uniform_int_distribution<size_t>(0, allowed.size() - 1)(rng)];
        commit_checked(s, next, where);
      }
    }
  }
}

TEST(MaskSoundness, AdditiveEntryPointsOrTheEngineMaskIn) {
  vocab::Vocab v = vocab_of({"a", "b", "ab", "x", "y"});
  auto c = state_testing::build("start s;\nnt s ::= 'a' 'b' | 'x';\n", v);
  ASSERT_TRUE(c);
  ConstraintState s = started(c);
  std::vector<uint32_t> body(1, 0);
  ASSERT_TRUE(fill_mask_dynamic(s, body));
  EXPECT_EQ(state_testing::ones(body), (std::vector<uint32_t>{0, 2, 3}));  // a, ab, x

  std::vector<uint32_t> words{1u << 4, 0xFFFFu};  // token y set; a tail word past the body
  ASSERT_TRUE(or_mask_dynamic_additions(s, words));
  EXPECT_EQ(words, (std::vector<uint32_t>{(1u << 4) | body[0], 0}));

  std::vector<uint32_t> some{0};
  std::vector<uint32_t> candidates{(1u << 0) | (1u << 1)};  // a and b: only a is allowed
  ASSERT_TRUE(or_mask_dynamic_candidate_additions(s, some, candidates));
  EXPECT_EQ(some, (std::vector<uint32_t>{1u << 0}));
}

TEST(MaskSoundness, ConcurrentFillsOfOneStateAgree) {
  vocab::Vocab v = vocab_of({"(", ")", "n", "((", "))", "(n", "n)"});
  auto c = state_testing::build("start s;\nnt s ::= '(' s ')' | 'n';\n", v);
  ASSERT_TRUE(c);
  ConstraintState s = started(c);
  ASSERT_TRUE(s.commit_token(0));
  std::vector<uint32_t> expected = *(*s.clone()).mask();
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) got[i] = s.mask().value_or(std::vector<uint32_t>{});
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(MaskSoundness, JsonWithLlama3AgreesWithCommits) {
  const vocab::Vocab& v = zorvane::testing::llama3_vocab();
  if (v.entries().empty()) GTEST_SKIP() << "tests/data/llama3-128k.json.gz missing";
  auto c = state_testing::build(zorvane::testing::kZorvJsonGrammar, v,
                                zorvane::testing::llama3_eos_token_ids());
  ASSERT_TRUE(c);
  // Walk a document by the longest allowed token that begins the rest.
  const std::string document = R"({"k": [1, "v"]})";
  ConstraintState s = started(c);
  size_t pos = 0;
  for (int step = 0; step < 3 && pos < document.size(); ++step) {
    std::vector<uint32_t> allowed = check_mask_against_commits(s, "json step " + std::to_string(step));
    std::optional<uint32_t> best;
    size_t best_len = 0;
    for (uint32_t t : allowed) {
      std::optional<commit::ByteSpan> b = commit::token_bytes_for_id(*c, t);
      if (!b || b->size() <= best_len || b->size() > document.size() - pos) continue;
      if (std::equal(b->begin(), b->end(), document.begin() + static_cast<ptrdiff_t>(pos))) {
        best = t;
        best_len = b->size();
      }
    }
    ASSERT_TRUE(best) << "no allowed token continues the document at " << pos;
    commit_checked(s, *best, "json step " + std::to_string(step));
    pos += best_len;
  }
}

}  // namespace
}  // namespace zorvane::runtime
