// Vocabulary partitions: the single-literal shortcut, the general path's
// classes on a small keyword grammar, the builder choice, mask expansion
// and the entry's refusals.
#include "zorvane/public_api/vocab_partition.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zorvane/public_api/import_entries.hpp"

namespace zorvane::public_api {
namespace {

using compiler::vocab_partition::automatic_partition_is_dedicated;

vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t i = 0; i < tokens.size(); ++i) {
    pairs.push_back({i, std::vector<uint8_t>(tokens[i].begin(), tokens[i].end())});
  }
  return vocab::Vocab::new_(std::move(pairs));
}

// Classes as sets of token texts, order-free.
std::set<std::set<std::string>> class_texts(const VocabPartition& p, const std::vector<std::string>& tokens) {
  std::set<std::set<std::string>> out;
  for (const auto& members : p.classes()) {
    std::set<std::string> c;
    for (uint32_t t : members) c.insert(tokens[t]);
    out.insert(c);
  }
  return out;
}

TEST(VocabPartition, SingleLiteralGrammarGroupsBySubstring) {
  const std::vector<std::string> tokens = {"a", "b", "c", "ab", "bc", "abc", "x", "ac", "b"};
  const auto p = VocabPartition::compile_with_strategy(Grammar(GrammarLanguage::Zorv, "start s; nt s ::= 'abc';"),
                                                       vocab_of(tokens), VocabPartitionStrategy::Automatic);
  ASSERT_TRUE(p) << p.error();
  const std::set<std::set<std::string>> want = {{"a"}, {"b"}, {"c"}, {"ab"}, {"bc"}, {"abc"}, {"x", "ac"}};
  EXPECT_EQ(class_texts(*p, tokens), want);
  // The token-to-class table is derived from the member lists.
  for (uint32_t c = 0; c < p->num_classes(); ++c) {
    for (uint32_t t : p->classes()[c]) EXPECT_EQ(p->class_of(t), c);
    EXPECT_EQ(p->class_of(*p->representative(c)), c);
  }
}

TEST(VocabPartition, GeneralPathSeparatesTokensByBehaviour) {
  // "if" then "else": a class may only hold tokens that every state allows
  // or refuses together. "if" and "ifelse" start a sentence, "else" and
  // "e" only follow "if", "f" only follows "i".
  const std::vector<std::string> tokens = {"if", "else", "i", "e", "f", "ifelse", "zz"};
  for (auto strategy : {VocabPartitionStrategy::Compact, VocabPartitionStrategy::Dedicated}) {
    const auto p = VocabPartition::compile_with_strategy(Grammar(GrammarLanguage::Lark, "start: \"if\" \"else\"\n"),
                                                         vocab_of(tokens), strategy);
    ASSERT_TRUE(p) << p.error();
    auto same = [&](uint32_t a, uint32_t b) { return p->class_of(a).has_value() && p->class_of(a) == p->class_of(b); };
    const std::pair<uint32_t, uint32_t> apart[] = {{0, 1}, {0, 4}, {2, 3}, {1, 4}, {0, 5}};
    for (const auto& [a, b] : apart) EXPECT_FALSE(same(a, b)) << tokens[a] << " " << tokens[b];
  }
}

TEST(VocabPartition, AutomaticBuilderChoice) {
  const struct {
    std::optional<std::string> env;
    bool direct_mask;
    uint64_t topology;
    bool dedicated;
  } cases[] = {
      {std::nullopt, false, 99999, false}, {std::nullopt, false, 100000, true}, {std::nullopt, true, 1, true},
      {"FALSE", false, 1000000, false},    {" 0 ", true, 1, false},              {"", false, 1000000, false},
      {"no", false, 1, true},              {"off", false, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automatic_partition_is_dedicated(c.env, c.direct_mask, c.topology), c.dedicated)
        << c.env.value_or("<unset>") << " " << c.topology;
  }
}

TEST(VocabPartition, ExpansionAndQueries) {
  // 65 classes over tokens 0..64 (class c = {c}), token 70 in class 0 too.
  std::vector<std::vector<uint32_t>> classes;
  std::vector<uint32_t> reps;
  for (uint32_t c = 0; c < 65; ++c) {
    classes.push_back({c});
    reps.push_back(c);
  }
  classes[0].push_back(70);
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t t = 0; t <= 70; ++t) pairs.push_back({t, {static_cast<uint8_t>('a' + t % 26)}});
  const vocab::Vocab v = vocab::Vocab::new_(std::move(pairs));
  const VocabPartition p = VocabPartition::from_map({}, classes, reps, v);
  EXPECT_EQ(p.internal_mask_len(), 2u);
  EXPECT_EQ(p.original_mask_len(), 3u);
  EXPECT_EQ(p.class_of(66), std::nullopt);   // a token of no class
  EXPECT_EQ(p.class_of(999), std::nullopt);  // beyond the vocabulary
  EXPECT_EQ(p.representative(65), std::nullopt);
  const uint64_t bit0[] = {1};
  EXPECT_EQ(p.expand_mask(bit0), (std::vector<uint32_t>{1, 0, 1u << 6}));
  // Bit 64 is class 64; bit 65 lies past the class count and is ignored.
  const uint64_t high[] = {0, 0b11, ~uint64_t{0}};
  EXPECT_EQ(p.expand_mask(high), (std::vector<uint32_t>{0, 0, 1}));
  EXPECT_EQ(p.expand_mask({}), (std::vector<uint32_t>{0, 0, 0}));
  std::vector<uint32_t> exact(3, 7);
  EXPECT_TRUE(p.fill_expanded_mask(bit0, exact));
  EXPECT_EQ(exact, (std::vector<uint32_t>{1, 0, 1u << 6}));
  std::vector<uint32_t> shorter(2, 7);
  auto r = p.fill_expanded_mask(bit0, shorter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kExpandedMaskTooSmall);
  EXPECT_EQ(shorter, (std::vector<uint32_t>{7, 7}));
}

TEST(VocabPartition, EntryRefusals) {
  const vocab::Vocab v = vocab_of({"a", "c"});
  auto bound = Grammar(GrammarLanguage::Zorv, "zorv 1; start s; nt s = 'a' t; extern token t;").bind("t", v.token(1).value());
  ASSERT_TRUE(bound) << bound.error();
  auto r = VocabPartition::compile_with_strategy(*bound, v, VocabPartitionStrategy::Automatic);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::compilation("vocabulary partition analysis does not yet support bound grammar values"));
  auto lowered = lower_source_for_vocab_partition("yaml", "a: b");
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error(), Error::grammar_parse("unsupported grammar source kind \"yaml\""));
  auto parse = VocabPartition::compile_with_strategy(Grammar(GrammarLanguage::Lark, "start: ("), v,
                                                     VocabPartitionStrategy::Automatic);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind(), error::ErrorKind::GrammarParse);
}

}  // namespace
}  // namespace zorvane::public_api
