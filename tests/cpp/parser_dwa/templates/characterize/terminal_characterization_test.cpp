// Characterisation records: matcher order, the cycle search, golden bytes of
// the saved form and a strict reader.
#include <gtest/gtest.h>

#include <vector>

#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"

namespace zorvane::parser_dwa::templates::characterize {
namespace {

using M = StackMatcher;

NtRereduce edge(uint32_t from, uint32_t to) { return {from, {M::any()}, to}; }

TerminalCharacterization with_edges(std::vector<std::pair<uint32_t, uint32_t>> edges) {
  TerminalCharacterization c;
  for (auto [a, b] : edges) c.nt_rereduces.push_back(edge(a, b));
  c.canonicalize();
  return c;
}

TEST(TerminalCharacterizationTest, FindCycle) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    std::optional<std::vector<uint32_t>> want;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{{1, 2}, {2, 3}, {1, 3}}, std::nullopt},
      {{{2, 5}, {5, 9}, {9, 5}}, std::vector<uint32_t>{5, 9, 5}},
      {{{1, 3}, {3, 1}, {2, 2}}, std::vector<uint32_t>{1, 3, 1}},
      {{{4, 4}}, std::vector<uint32_t>{4, 4}},
      {{{4, 7}, {7, 4}}, std::vector<uint32_t>{4, 7, 4}},
      // Finished nodes are not revisited: 3 is reached twice, no cycle.
      {{{1, 3}, {2, 3}, {3, 4}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_edges(c.edges).find_cycle(), c.want) << with_edges(c.edges).debug();
  }
  // A long chain closed at its end: found without deep recursion.
  std::vector<std::pair<uint32_t, uint32_t>> chain;
  for (uint32_t i = 0; i < 200000; ++i) chain.emplace_back(i, i + 1);
  chain.emplace_back(200000, 199999);
  EXPECT_EQ(with_edges(chain).find_cycle(), (std::vector<uint32_t>{199999, 200000, 199999}));
}

TEST(TerminalCharacterizationTest, MatcherOrderAndBuilder) {
  EXPECT_LT(M::any(), M::single(0));
  EXPECT_LT(M::single(9), M::many({1, 2}));
  EXPECT_LT(M::many({1, 2}), M::many({1, 2, 0}));  // a proper prefix first
  EXPECT_LT(M::many({1, 2, 9}), M::many({1, 3}));
  EXPECT_EQ(states_matcher({}), std::nullopt);
  EXPECT_EQ(states_matcher({4, 4}), M::single(4));
  EXPECT_EQ(states_matcher({4, 1, 4}), M::many({1, 4}));
  EXPECT_EQ(M::many({1, 4}).debug(), "States([1, 4])");
  EXPECT_EQ((InitialReduce{{M::any()}, 3}).debug(), "InitialReduce { pop: [Any], nonterminal: 3 }");
  // Lists of matchers: the shorter prefix first.
  EXPECT_LT((InitialReduce{{M::single(1)}, 9}), (InitialReduce{{M::single(1), M::any()}, 0}));
}

TEST(TerminalCharacterizationTest, CanonicalFormIgnoresProductionOrder) {
  TerminalCharacterization a, b;
  a.escapes = {{{M::single(2)}, {2, 5}}, {{M::single(1)}, {7}}, {{M::single(2)}, {2, 5}}};
  a.reduces = {{{M::single(3), M::any()}, 4}};
  a.nt_rereduces = {{4, {M::single(0)}, 6}};
  b.nt_rereduces = a.nt_rereduces;
  b.reduces = a.reduces;
  b.escapes = {{{M::single(1)}, {7}}, {{M::single(2)}, {2, 5}}};
  a.canonicalize();
  b.canonicalize();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.all_nts, (std::set<uint32_t>{4, 6}));
  EXPECT_EQ(characterization_fingerprint(a), characterization_fingerprint(b));
  std::vector<std::optional<TerminalCharacterization>> sa{a}, sb{b};
  EXPECT_EQ(encode_characterizations(sa), encode_characterizations(sb));
}

std::vector<uint8_t> encode(const InitialReduce& r) {
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  write_record(w, r);
  return out;
}

TEST(TerminalCharacterizationTest, InitialReduceGoldenBytes) {
  EXPECT_EQ(encode({{M::any(), M::single(7)}, 3}),
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(encode({{}, 0}), std::vector<uint8_t>(12, 0));
}

TEST(TerminalCharacterizationTest, SequenceRoundTripAndLength) {
  TerminalCharacterization c;
  c.escapes = {{{M::single(1), M::many({2, 5})}, {1, 8}}};
  c.reduces = {{{M::any()}, 3}};
  c.nt_escapes = {{3, {M::single(4)}, {4, 9}}};
  c.nt_rereduces = {{3, {M::single(4), M::any()}, 6}};
  c.canonicalize();
  const std::vector<std::optional<TerminalCharacterization>> seq{std::nullopt, c, std::nullopt};
  const std::vector<uint8_t> bytes = encode_characterizations(seq);
  EXPECT_EQ(bytes.size(), encoded_length(seq));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 10),
            (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(bytes.back(), 0);
  auto back = decode_characterizations(bytes);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, seq);
}

TEST(TerminalCharacterizationTest, ReaderRefusesMalformedInput) {
  TerminalCharacterization c;
  c.reduces = {{{M::single(7)}, 3}};
  c.canonicalize();
  const std::vector<std::optional<TerminalCharacterization>> seq{c};
  const std::vector<uint8_t> good = encode_characterizations(seq);

  // Offsets: count 8, tag 1, escapes count 8, reduces count 8, pop count 8,
  // then the matcher's variant index at 33.
  std::vector<uint8_t> bad_variant = good;
  bad_variant[33] = 3;
  std::vector<uint8_t> bad_tag = good;
  bad_tag[8] = 2;
  // A forged slot count near 2^63: the reader must neither reserve for it
  // nor read past the input.
  std::vector<uint8_t> huge_count = good;
  huge_count[7] = 0x7F;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::vector<Case> cases{
      {"variant", bad_variant, "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"tag", bad_tag, "tag for enum is not valid, found 2"},
      {"huge count", huge_count, "io error: unexpected end of file"},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), "io error: unexpected end of file"},
      {"empty", {}, "io error: unexpected end of file"},
  };
  for (const Case& k : cases) {
    auto r = decode_characterizations(k.bytes);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization) << k.name;
    EXPECT_EQ(r.error().message(), k.message) << k.name;
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::characterize
