// The char-type regular partition (ten ordered rules in one automaton) on the
// example tokens, with and without the structural-boundary flag, the cache of
// partition specs, and the vocabulary partitioner with its long-token overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal_dwa/terminal_path_oracle.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/classify/regular_partition.hpp"

namespace zorvane::terminal_dwa::classify {
namespace {

using terminal_dwa::testing::vocab_of;
using test_support::ScopedEnv;

size_t cell_of(bool flag, const std::string& token) {
  CharTypeRegularPartitionKey key;
  key.structural_boundary_lexical_partition = flag;
  return char_type_regular_partition(key)->partition_index(
      std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
}

TEST(RegularPartition, DocumentedTokens) {
  struct Case {
    std::string token;
    size_t without_flag;
    size_t with_flag;
  };
  const Case cases[] = {
      {"", 5, 5},
      {"+", 1, 1},
      {"-", 1, 1},
      {" +", 1, 1},
      {" -", 1, 7},
      {"--", 5, 5},
      {"hello", 2, 2},
      {" hello", 2, 2},
      {"x2", 2, 2},
      {"_", 2, 2},
      {"true", 2, 2},
      {"hello world", 1, 1},
      {"hello ", 1, 1},
      {"42", 3, 3},
      {" 42", 3, 3},
      {"\xd9\xa1\xd9\xa2", 3, 3},      // U+0661 U+0662
      {"\xc3\xa9", 4, 4},              // U+00E9
      {" \xd0\xb4\xd0\xb0", 4, 4},     // a space and Cyrillic letters
      {"a\xc3\xa9", 2, 2},             // ASCII and non-ASCII letters
      {".", 5, 5},
      {",", 5, 5},
      {":", 5, 5},
      {"\xc3", 5, 5},
      {"  ", 5, 5},
      {std::string(9, ' '), 6, 6},
      {std::string(9, '.'), 6, 6},
      {"\",", 0, 0},
      {"}}", 0, 0},
      {"{{", 5, 5},
      {",,", 5, 5},
      {" nul", 2, 7},
      {" nullable", 2, 7},
      {"[true", 1, 7},
      {" nu_", 2, 2},
      {"\"name", 1, 8},
      {"\"", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_of(false, c.token), c.without_flag) << "'" << c.token << "' without the flag";
    EXPECT_EQ(cell_of(true, c.token), c.with_flag) << "'" << c.token << "' with the flag";
  }
}

TEST(RegularPartition, SpecsCachedPerFlagOnly) {
  CharTypeRegularPartitionKey a, b, c;
  a.p0_threshold = 3;
  b.p2_threshold = 99;
  c.structural_boundary_lexical_partition = false;
  EXPECT_EQ(char_type_regular_partition(a), char_type_regular_partition(b));
  EXPECT_NE(char_type_regular_partition(a), char_type_regular_partition(c));
  EXPECT_EQ(char_type_regular_partition(a)->cells()[8].label, "p8");
}

// Cells in id order, then one overflow partition per threshold (p0, p1, p2,
// p4 order); the thresholds are read on every call.
TEST(RegularPartition, VocabularyPartitionsWithOverflow) {
  const auto vocab = vocab_of({"abc", "abcdefgh", "42", "{}", "a b", "\xc3\xa9\xc3\xa9\xc3\xa9"});
  {
    const auto parts = partition_vocab_char_type_tokens(vocab, false, std::nullopt);
    ASSERT_EQ(parts.size(), 9u);
    EXPECT_EQ(parts[2], (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(parts[3], (std::vector<uint32_t>{2}));
    EXPECT_EQ(parts[0], (std::vector<uint32_t>{3}));
    EXPECT_EQ(parts[1], (std::vector<uint32_t>{4}));
    EXPECT_EQ(parts[4], (std::vector<uint32_t>{5}));
  }
  {
    // p2 over 4 bytes and p4 over 5 bytes overflow; p0 and p1 keep their
    // defaults (16, 20) with the flag.
    ScopedEnv p4("ZORVANE_P4_LONG_TOKEN_OVERFLOW_THRESHOLD", "+5");
    const auto parts = partition_vocab_char_type_tokens(vocab, true, 4);
    ASSERT_EQ(parts.size(), 13u);
    EXPECT_EQ(parts[2], (std::vector<uint32_t>{0}));
    EXPECT_EQ(parts[11], (std::vector<uint32_t>{1}));  // p2 overflow
    EXPECT_EQ(parts[12], (std::vector<uint32_t>{5}));  // p4 overflow
    EXPECT_TRUE(parts[9].empty() && parts[10].empty());
  }
  {
    // Zero or an unparsable value removes a threshold even with the flag.
    ScopedEnv p0("ZORVANE_P0_LONG_TOKEN_OVERFLOW_THRESHOLD", "0");
    ScopedEnv p1("ZORVANE_P1_LONG_TOKEN_OVERFLOW_THRESHOLD", " 7");
    const auto th = long_token_overflow_thresholds(true, std::nullopt);
    EXPECT_FALSE(th.p0.has_value());
    EXPECT_FALSE(th.p1.has_value());
    EXPECT_FALSE(th.p2.has_value());
    EXPECT_EQ(th.p4, std::optional<size_t>(32));
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::classify
