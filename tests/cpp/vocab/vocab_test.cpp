#include "zorvane/vocab/vocab.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zorvane::vocab {
namespace {

std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> v(ByteView view) { return {view.begin(), view.end()}; }

std::vector<std::pair<TokenId, std::vector<uint8_t>>> listed(const Vocab& vocab) {
  std::vector<std::pair<TokenId, std::vector<uint8_t>>> out;
  for (VocabEntry e : vocab.iter()) out.emplace_back(e.id, v(e.bytes));
  return out;
}

TEST(Vocab, EmptyVocabulary) {
  Vocab vocab = Vocab::new_({});
  EXPECT_TRUE(listed(vocab).empty());
  EXPECT_EQ(vocab.max_token_id(), 0u);
  EXPECT_EQ(vocab.max_token_byte_len(), 0u);
  EXPECT_TRUE(vocab.relevant_bytes()->empty());
  EXPECT_FALSE(vocab.get(0).has_value());
  EXPECT_EQ(vocab.debug(), "Vocab { entries: {}, exact_only_token_ids: {} }");
}

TEST(Vocab, ConstructionOrdersByIdAndLastPairWins) {
  Vocab repeated = Vocab::new_({{5, b("a")}, {5, b("bc")}});
  EXPECT_EQ(listed(repeated), (decltype(listed(repeated)){{5, b("bc")}}));
  EXPECT_EQ(repeated.max_token_byte_len(), 2u);

  Vocab reversed = Vocab::new_({{2, b("x")}, {1, b("y")}});
  EXPECT_EQ(listed(reversed), (decltype(listed(reversed)){{1, b("y")}, {2, b("x")}}));

  // Equal byte strings stay separate entries; empty bytes are a real entry.
  Vocab same = Vocab::new_({{0, b("hi")}, {1, b("hi")}, {3, b("")}});
  EXPECT_EQ(same.entries().size(), 3u);
  EXPECT_EQ(same.max_token_id(), 3u);
  ASSERT_TRUE(same.get(3).has_value());
  EXPECT_TRUE(same.get(3)->empty());
  EXPECT_FALSE(same.get(2).has_value());
  EXPECT_EQ(*same.relevant_bytes(), b("hi"));
  EXPECT_EQ(same.debug(),
            "Vocab { entries: {0: [104, 105], 1: [104, 105], 3: []}, exact_only_token_ids: {} }");
}

TEST(Vocab, ExactOnlyIds) {
  std::vector<TokenId> exact = {7, 1, 7};
  Vocab vocab = Vocab::new_with_exact_token_ids({{0, b("a")}, {1, b("b")}}, exact);
  EXPECT_EQ(vocab.exact_only_token_ids(), std::vector<TokenId>{7});
  EXPECT_TRUE(vocab.token(1).has_value());
  ASSERT_TRUE(vocab.token(7).has_value());
  EXPECT_EQ(vocab.token(7)->id(), 7u);
  EXPECT_FALSE(vocab.get(7).has_value());
  EXPECT_TRUE(vocab.contains_exact_token_id(7));
  EXPECT_FALSE(vocab.contains_exact_token_id(2));
  EXPECT_EQ(vocab.max_token_id(), 1u);
  EXPECT_EQ(vocab.debug(), "Vocab { entries: {0: [97], 1: [98]}, exact_only_token_ids: {7} }");
}

TEST(Vocab, SparseIdsLookUp) {
  Vocab vocab = Vocab::new_({{10, b("x")}, {3, b("yz")}, {4000000000u, b("w")}});
  EXPECT_EQ(v(*vocab.get(3)), b("yz"));
  EXPECT_EQ(v(*vocab.get(4000000000u)), b("w"));
  EXPECT_FALSE(vocab.get(4).has_value());
  EXPECT_FALSE(vocab.get(0).has_value());
  EXPECT_EQ(vocab.max_token_id(), 4000000000u);
}

// Outside input is bounded: ids below 2^24, tokens of at most 32767 bytes.
// The smallest offending id is named; a repeated id is judged by the pair
// that wins.
TEST(Vocab, CheckedConstructionRefusesIdsAndTokensPastTheBounds) {
  const std::vector<uint8_t> longest(kMaxTokenByteLen, 'x');
  const std::vector<uint8_t> too_long(kMaxTokenByteLen + 1, 'x');
  struct Case {
    const char* name;
    std::vector<TokenBytes> pairs;
    std::vector<TokenId> exact;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"largest id", {{kTokenIdLimit - 1, b("a")}}, {kTokenIdLimit - 1}, ""},
      {"entry id at the bound", {{0, b("a")}, {kTokenIdLimit, b("b")}}, {},
       "Compilation error: token ID 16777216 is out of range: token IDs must be below 16777216"},
      {"largest u32", {{4294967295u, b("a")}, {4000000000u, b("b")}}, {},
       "Compilation error: token ID 4000000000 is out of range: token IDs must be below 16777216"},
      {"exact-only id", {{0, b("a")}}, {4294967295u, 16777217u},
       "Compilation error: token ID 16777217 is out of range: token IDs must be below 16777216"},
      {"longest token", {{3, longest}}, {}, ""},
      {"token one byte too long", {{0, b("a")}, {7, too_long}, {9, too_long}}, {},
       "Compilation error: vocabulary token 7 is 32768 bytes long; tokens are limited to 32767 bytes"},
      {"too-long pair replaced", {{7, too_long}, {7, b("a")}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vocab = Vocab::checked_new(c.pairs, c.exact);
    if (c.error.empty()) {
      EXPECT_TRUE(vocab.has_value()) << vocab.error().display();
    } else {
      ASSERT_FALSE(vocab.has_value());
      EXPECT_EQ(vocab.error().display(), c.error);
    }
  }
}

TEST(Vocab, TokenResolution) {
  Vocab vocab = Vocab::new_({{1, b("a")}, {3, b("b")}, {4, b("c")}, {6, b("d")}});
  struct Case {
    std::vector<TokenId> ids;
    std::string error;  // empty: success
    std::vector<TokenId> expected;
  };
  const Case cases[] = {
      {{}, "exact-token binding must contain at least one token ID", {}},
      {{9, 4, 4}, "exact-token binding contains duplicate token ID 4", {}},
      {{3, 1, 3, 99}, "exact-token binding contains duplicate token ID 3", {}},
      {{9, 6, 9, 6}, "exact-token binding contains duplicate token ID 6", {}},
      {{9, 6}, "token ID 9 is not present in this vocabulary", {}},
      {{9, 2}, "token ID 2 is not present in this vocabulary", {}},
      {{3, 1}, "", {1, 3}},
      {{6, 4, 1}, "", {1, 4, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    auto result = vocab.tokens(c.ids);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->ids(), c.expected);
      EXPECT_TRUE(result->targets(vocab));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.error);
    }
  }
  EXPECT_EQ(vocab.tokens({1, 16777216}).error().display(),
            "token ID 16777216 is out of range: token IDs must be below 16777216");
  EXPECT_EQ(vocab.token(4294967295u).error().display(),
            "token ID 4294967295 is out of range: token IDs must be below 16777216");
  auto missing = vocab.token(2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "token ID 2 is not present in this vocabulary");
  EXPECT_TRUE(vocab.token(3)->targets(vocab));
}

TEST(Vocab, SameModelVocab) {
  std::vector<TokenId> exact = {9};
  Vocab a = Vocab::new_with_exact_token_ids({{0, b("ab")}, {1, b("c")}}, exact);
  Vocab b2 = Vocab::new_with_exact_token_ids({{1, b("c")}, {0, b("ab")}}, exact);
  Vocab byte_differs = Vocab::new_with_exact_token_ids({{0, b("ab")}, {1, b("d")}}, exact);
  Vocab exact_differs = Vocab::new_({{0, b("ab")}, {1, b("c")}});
  // Same concatenated bytes, split differently.
  Vocab split_differs = Vocab::new_with_exact_token_ids({{0, b("a")}, {1, b("bc")}}, exact);
  EXPECT_TRUE(a.same_model_vocab(b2));
  EXPECT_TRUE(a.same_model_vocab(a.clone()));
  EXPECT_FALSE(a.same_model_vocab(byte_differs));
  EXPECT_FALSE(a.same_model_vocab(exact_differs));
  EXPECT_FALSE(a.same_model_vocab(split_differs));
  EXPECT_FALSE(a.token(0)->targets(exact_differs));
  EXPECT_TRUE(a.tokens({9, 0})->targets(b2));
}

struct Marker {
  int value;
};

TEST(Vocab, DerivedCacheIsSharedAndNeverReplaced) {
  Vocab vocab = Vocab::new_({{0, b("ba")}, {1, b("ab")}});
  Vocab early_copy = vocab.clone();
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 0u);
  EXPECT_EQ(vocab.vocab_derived_cache_get_internal<Marker>(), nullptr);

  auto bytes = vocab.relevant_bytes();
  EXPECT_EQ(*bytes, b("ab"));
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 1u);
  EXPECT_EQ(early_copy.compiler_cache_entry_count(), 1u);
  // The stored array is returned again, also through a copy.
  EXPECT_EQ(early_copy.relevant_bytes(), bytes);

  vocab.vocab_derived_cache_set_internal(std::make_shared<Marker>(Marker{1}));
  early_copy.vocab_derived_cache_set_internal(std::make_shared<const Marker>(Marker{2}));
  EXPECT_EQ(vocab.vocab_derived_cache_get_internal<Marker>()->value, 1);
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 2u);

  // An exact token keeps the cache alive and shares it.
  auto token = vocab.token(0);
  EXPECT_EQ(token->vocab().compiler_cache_entry_count(), 2u);

  // A separately built equal vocabulary has a cache of its own.
  Vocab other = Vocab::new_({{0, b("ba")}, {1, b("ab")}});
  EXPECT_EQ(other.compiler_cache_entry_count(), 0u);
  EXPECT_TRUE(other.same_model_vocab(vocab));
}

TEST(Vocab, ConcurrentCacheUseKeepsOneValue) {
  Vocab vocab = Vocab::new_({{0, b("xyz")}});
  std::atomic<int> hits{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Vocab mine = vocab.clone();
      for (int i = 0; i < 200; ++i) {
        if (*mine.relevant_bytes() == b("xyz")) hits.fetch_add(1);
        mine.vocab_derived_cache_set_internal(std::make_shared<const Marker>(Marker{t}));
        auto stored = mine.vocab_derived_cache_get_internal<Marker>();
        ASSERT_NE(stored, nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 8 * 200);
  EXPECT_EQ(vocab.compiler_cache_entry_count(), 2u);
}

}  // namespace
}  // namespace zorvane::vocab
