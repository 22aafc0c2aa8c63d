// JSON-string slices over a small vocabulary.
#include "zorvane/runtime/constraint/json_string_slices.hpp"

#include <gtest/gtest.h>

#include "runtime/dynamic_mask/vocab_fixture.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime {
namespace {

using testing::table_of;

struct Fixture {
  Constraint constraint;
  DynamicMaskVocab vocab;
};

Fixture make(const std::vector<std::pair<uint32_t, std::string>>& tokens) {
  const auto table = table_of(tokens);
  Fixture f;
  std::vector<vocab::TokenBytes> pairs(table.begin(), table.end());
  f.constraint.token_bytes = std::make_shared<const vocab::VocabEntries>(std::move(pairs));
  auto v = testing::vocab_from_table(table);
  EXPECT_TRUE(v.has_value());
  f.vocab = *std::move(v);
  return f;
}

bool bit(const std::vector<uint32_t>& words, uint32_t t) { return t / 32 < words.size() && (words[t / 32] >> (t % 32) & 1); }

TEST(JsonStringSlices, ClassifiesTokens) {
  // 0 " " (safe and whitespace), 1 "ab", 2 "a\"" (neither), 3 "\n" (whitespace),
  // 4 "" (neither), 5 "é" (one scalar), 6 "\xC3" (broken UTF-8), 7 "ab" again.
  Fixture f = make({{0, " "}, {1, "ab"}, {2, "a\""}, {3, "\n"}, {4, ""}, {5, "\xC3\xA9"}, {6, "\xC3"}, {7, "ab"}});
  ASSERT_TRUE(prepare_qlp_slice_leftovers(f.constraint, f.vocab).has_value());
  ASSERT_EQ(f.vocab.qlp_slice_leftovers->size(), 3u);
  const auto& safe = *(*f.vocab.qlp_slice_leftovers)[0];
  const auto& ws = *(*f.vocab.qlp_slice_leftovers)[1];
  EXPECT_EQ(safe.cache_id, 0u);
  EXPECT_EQ(ws.cache_id, 3u);
  EXPECT_EQ((*f.vocab.qlp_slice_leftovers)[2]->cache_id, 512u);
  const auto& sw = *safe.slice_original_token_words;
  const auto& ww = *ws.slice_original_token_words;
  for (uint32_t t : {0u, 1u, 5u, 7u}) EXPECT_TRUE(bit(sw, t)) << t;
  for (uint32_t t : {2u, 3u, 4u, 6u}) EXPECT_FALSE(bit(sw, t)) << t;
  for (uint32_t t : {0u, 3u}) EXPECT_TRUE(bit(ww, t)) << t;
  for (uint32_t t : {1u, 2u, 4u, 5u}) EXPECT_FALSE(bit(ww, t)) << t;
  EXPECT_EQ(safe.slice_max_token_byte_len, 2u);
  EXPECT_EQ(f.vocab.qlp_master_max_safe_chars, 2u);
  // 2 (C + 1) cumulative masks: [2j] tokens of 1..j characters, [2j + 1] plus whitespace.
  const auto& admitted = *f.vocab.qlp_master_admitted_words;
  ASSERT_EQ(admitted.size(), 6u);
  EXPECT_FALSE(bit(admitted[0], 0));
  EXPECT_TRUE(bit(admitted[1], 3));
  EXPECT_TRUE(bit(admitted[2], 0));
  EXPECT_TRUE(bit(admitted[2], 5));
  EXPECT_FALSE(bit(admitted[2], 1));
  EXPECT_TRUE(bit(admitted[4], 1));
  EXPECT_TRUE(bit(admitted[4], 7));
  EXPECT_FALSE(bit(admitted[4], 3));

  // A second call changes nothing.
  const auto before = f.vocab.qlp_slice_leftovers;
  ASSERT_TRUE(prepare_qlp_slice_leftovers(f.constraint, f.vocab).has_value());
  EXPECT_EQ(f.vocab.qlp_slice_leftovers, before);
}

TEST(JsonStringSlices, AnOverlongSafeTokenIsAnError) {
  // The trie cannot hold such a token, but the constraint's own token bytes
  // (here, for the representative of class 1) can.
  Fixture f = make({{0, "a"}, {1, "b"}});
  f.constraint.token_bytes = std::make_shared<const vocab::VocabEntries>(
      std::vector<vocab::TokenBytes>{{0, {'a'}}, {1, std::vector<uint8_t>(70000, 'x')}});
  auto r = prepare_qlp_slice_leftovers(f.constraint, f.vocab);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::compilation("model token exceeds u16 Unicode-scalar count"));
  EXPECT_TRUE(!f.vocab.qlp_slice_leftovers || f.vocab.qlp_slice_leftovers->empty());
}

TEST(JsonStringSlices, SafeAutomatonRefusesBrokenUtf8) {
  const auto dfa = json_safe_string_dfa();
  auto run = [&](std::string_view s) {
    uint32_t st = 0;
    for (unsigned char b : s) {
      st = dfa->transitions[size_t{st} * 256 + b];
      if (st >= dfa->state_count()) return false;
    }
    return bool(dfa->accepting[st]);
  };
  EXPECT_TRUE(run("x\xF0\x9F\x98\x80"));   // U+1F600
  EXPECT_FALSE(run("\xED\xA0\x80"));       // a surrogate
  EXPECT_FALSE(run("\xC0\xAF"));           // overlong
  EXPECT_FALSE(run("\xF4\x90\x80\x80"));   // past U+10FFFF
  EXPECT_FALSE(run("\x7F"));
  EXPECT_FALSE(run(""));
  EXPECT_TRUE(run("\xC2\x80"));            // U+0080 is allowed
}

}  // namespace
}  // namespace zorvane::runtime
