// The interning scanner, the input byte quotient, the finite vocabulary
// projection with its tries, the run compaction and the one-byte path.
#include <gtest/gtest.h>

#include <random>

#include "terminal_dwa/l1/l1_fixture.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/byte_quotient.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_vocab_projection.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/one_byte.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/reverse_vocab_trie.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/run_compaction.hpp"
#include "zorvane/terminal_dwa/l1/implementations/support.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using l1::support::kDead;
using l1::support::Scanner;
using test_support::ScopedEnv;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(L1Scanner, InternsConfigurationsOnce) {
  // Components joined by epsilon edges: state 0's closure holds several states.
  L1Partition part(nfa_tokenizer_of({"ab", "a[a-c]*", "c"}), l1_vocab_of({"a", "b", "c", "ab", "xy"}));
  Scanner sc(part.input());
  const uint32_t root = sc.start(0);
  EXPECT_EQ(sc.start(0), root);
  EXPECT_GT(sc.config_states(root).size(), 1u);
  EXPECT_EQ(sc.intern({}), kDead);
  EXPECT_EQ(sc.intern({2, 2}), sc.intern_singleton(2));
  EXPECT_EQ(sc.intern({3, 1, 3}), sc.intern({1, 3}));
  // Dead stays dead and touches nothing.
  const size_t configs = sc.num_configs();
  EXPECT_EQ(sc.step(kDead, 'a'), kDead);
  EXPECT_EQ(sc.step_bytes(kDead, bytes_of("ab")), kDead);
  EXPECT_EQ(sc.num_configs(), configs);
  EXPECT_EQ(sc.step_bytes(root, {}), root);
  // Dies at the first byte no member can read; a byte outside the
  // vocabulary steps (uncached) as well as any other.
  EXPECT_EQ(sc.step_bytes(root, bytes_of("bq")), kDead);
  const uint32_t a = sc.step(root, 'a');
  EXPECT_EQ(sc.step(a, 'z'), kDead);
  EXPECT_EQ(sc.step(root, 'a'), a);
  // Stepping agrees with the tokenizer's own set stepping, signatures with
  // the matched and possible terminals.
  for (const std::string w : {"a", "ab", "abc", "c", "cc", "aab"}) {
    const uint32_t c = sc.step_bytes(root, bytes_of(w));
    const auto end = part.tokenizer.execute_from_state_end_only(bytes_of(w), 0);
    if (end.empty()) {
      EXPECT_EQ(c, kDead) << w;
      continue;
    }
    ASSERT_NE(c, kDead) << w;
    EXPECT_EQ(sc.config_states(c), std::vector<uint32_t>(end.begin(), end.end())) << w;
    const auto want = oracle_terminals(part.tokenizer, part.active, 0, bytes_of(w));
    const auto& sig = sc.signatures()[sc.signature_of(c)];
    EXPECT_EQ(std::set<uint32_t>(sig.begin(), sig.end()), want) << w;
  }
}

TEST(L1Scanner, InactiveTerminalsGiveTheEmptySignature) {
  L1Partition part(tokenizer_of({"a", "b"}), l1_vocab_of({"a", "b"}));
  part.active = {0, 1};
  Scanner sc(part.input());
  const uint32_t a = sc.step(sc.start(0), 'a');
  EXPECT_EQ(sc.signature_of(a), 0u);
  EXPECT_NE(sc.signature_of(sc.step(sc.start(0), 'b')), 0u);
  EXPECT_EQ(sc.signature_of(kDead), 0u);
}

TEST(L1ByteQuotient, ClassesOfBytesEveryStateTreatsAlike) {
  L1Partition part(tokenizer_of({"[ab]+", "c", "[de]"}), l1_vocab_of({"a", "b", "c", "d", "e"}));
  const std::vector<uint8_t> alike = {'a', 'b'};
  auto q = l1::projected::quotient_input_bytes(part.input(), alike);
  EXPECT_EQ(q.representative_bytes, (std::vector<uint8_t>{'a'}));
  EXPECT_EQ(q.byte_representative['b'], 'a');
  EXPECT_EQ(q.byte_representative['z'], 0);
  EXPECT_EQ(q.byte_representative[0], 0);
  const std::vector<uint8_t> all = {'a', 'b', 'c', 'd', 'e', 'f'};
  q = l1::projected::quotient_input_bytes(part.input(), all);
  EXPECT_EQ(q.representative_bytes, (std::vector<uint8_t>{'a', 'c', 'd', 'f'}));
  // The byte-major table gives the same classes.
  const uint32_t n = part.tokenizer.num_states();
  std::vector<uint32_t> byte_major(256 * size_t{n});
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t b = 0; b < 256; ++b) byte_major[b * n + s] = part.table[s * 256 + b];
  }
  auto in = part.input();
  in.flat_transitions = std::span<const uint32_t>(byte_major);
  const auto q2 = l1::projected::quotient_input_bytes(in, all);
  EXPECT_EQ(q2.representative_bytes, q.representative_bytes);
  EXPECT_EQ(q2.byte_representative, q.byte_representative);
  EXPECT_TRUE(l1::projected::quotient_input_bytes(in, {}).representative_bytes.empty());
}

std::string edge_text(const l1::projected::FiniteVocabProjection& p, uint32_t node) {
  const auto e = p.edge(p.trie.nodes[node]);
  return std::string(e.begin(), e.end());
}

TEST(L1FiniteVocabProjection, TrieShapes) {
  {
    // An inserted root with one child "ab" holding token "ab", whose
    // children are "c" and "d".
    const auto v = l1_vocab_of({"abd", "ab", "abc"});
    const auto p = l1::projected::build_finite_vocab_projection(v);
    ASSERT_EQ(p->trie.nodes.size(), 4u);
    const auto& root = p->trie.nodes[0];
    EXPECT_EQ(root.token, l1::projected::kNoToken);
    ASSERT_EQ(root.children, (std::vector<uint32_t>{1}));
    const auto& ab = p->trie.nodes[1];
    EXPECT_EQ(edge_text(*p, 1), "ab");
    EXPECT_EQ(ab.token, 0u);
    EXPECT_EQ(ab.bytes_below, lexer::U8Set::from_bytes({'c', 'd'}));
    ASSERT_EQ(ab.children.size(), 2u);
    EXPECT_EQ(edge_text(*p, ab.children[0]), "c");
    EXPECT_EQ(edge_text(*p, ab.children[1]), "d");
    EXPECT_EQ(p->token_groups, (std::vector<std::vector<uint32_t>>{{1}, {2}, {0}}));
    EXPECT_EQ(p->relevant_bytes, (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    // Cached: a second request returns the same projection.
    EXPECT_EQ(l1::projected::build_finite_vocab_projection(v).get(), p.get());
    EXPECT_TRUE(std::get<1>(l1::projected::finite_vocab_projection(v, nullptr)));
  }
  {
    // The empty token sorts first and sits on the root; duplicates share a
    // unique token and `token_to_unique` names both ids.
    const auto v = l1_vocab_of({"x", "", "yz", "x"});
    const auto p = l1::projected::build_finite_vocab_projection(v);
    EXPECT_EQ(p->trie.nodes[0].token, 0u);
    EXPECT_EQ(p->token_groups, (std::vector<std::vector<uint32_t>>{{1}, {0, 3}, {2}}));
    ASSERT_TRUE(p->token_to_unique);
    EXPECT_EQ(*p->token_to_unique,
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 0}, {2, 2}, {3, 1}}));
  }
  {
    const auto p = l1::projected::build_finite_vocab_projection(l1_vocab_of({"hello"}));
    ASSERT_EQ(p->trie.nodes.size(), 2u);
    EXPECT_EQ(edge_text(*p, 1), "hello");
    EXPECT_EQ(p->trie.nodes[1].token, 0u);
  }
  {
    const auto p = l1::projected::build_finite_vocab_projection(l1_vocab_of({}));
    EXPECT_EQ(p->trie.nodes.size(), 1u);
    EXPECT_TRUE(p->unique_tokens.empty());
  }
}

TEST(L1FiniteVocabProjection, PrivateProjectionFromAParentOrder) {
  const auto parent = l1_vocab_of({"b", "a", "c", "ab"});
  const auto order = l1::l1_identity_vocab_order(parent);
  std::vector<vocab::TokenBytes> pairs = {{1, {'a'}}, {2, {'c'}}};
  const auto sub = vocab::Vocab::new_(pairs);
  const auto [p, hit, ms] = l1::projected::finite_vocab_projection(sub, order.get());
  EXPECT_FALSE(hit);
  EXPECT_FALSE(p->token_to_unique);
  EXPECT_EQ(p->token_groups, (std::vector<std::vector<uint32_t>>{{1}, {2}}));
  EXPECT_EQ(sub.vocab_derived_cache_get_internal<l1::projected::FiniteVocabProjection>(), nullptr);
}

TEST(L1ReverseVocabTrie, NodesLevelByLevel) {
  auto build = [](std::vector<std::string> tokens) {
    std::vector<std::span<const uint8_t>> spans;
    static std::vector<std::vector<std::string>> keep;
    keep.push_back(std::move(tokens));
    for (const auto& t : keep.back()) spans.push_back(bytes_of(t));
    return l1::projected::build_reverse_vocab_trie(spans);
  };
  auto t = build({"ab", "b"});
  EXPECT_EQ(t.parent, (std::vector<uint32_t>{0xFFFFFFFFu, 0, 1}));
  EXPECT_EQ(t.byte, (std::vector<uint8_t>{0, 'b', 'a'}));
  EXPECT_EQ(t.token_node, (std::vector<uint32_t>{2, 1}));
  t = build({"cb", "ab"});
  EXPECT_EQ(t.parent, (std::vector<uint32_t>{0xFFFFFFFFu, 0, 1, 1}));
  EXPECT_EQ(t.byte, (std::vector<uint8_t>{0, 'b', 'a', 'c'}));
  EXPECT_EQ(t.token_node, (std::vector<uint32_t>{3, 2}));
  t = build({"xy", "", "xy"});
  EXPECT_EQ(t.token_node, (std::vector<uint32_t>{2, 0, 2}));
  EXPECT_EQ(t.parent.size(), 3u);
  t = build({"abcd"});
  EXPECT_EQ(t.parent, (std::vector<uint32_t>{0xFFFFFFFFu, 0, 1, 2, 3}));
  // Bytes from 0x80 sort after 0x00..0x7F: the node of "\x80" comes second.
  t = build({"\x80", "a"});
  EXPECT_EQ(t.byte, (std::vector<uint8_t>{0, 'a', 0x80}));
  // The threshold.
  {
    ScopedEnv env("ZORVANE_L1_REVERSE_TRIE_MIN_TOKENS", "3");
    EXPECT_FALSE(l1::projected::build_finite_vocab_projection(l1_vocab_of({"a", "b"}))->reverse_trie);
    EXPECT_TRUE(l1::projected::build_finite_vocab_projection(l1_vocab_of({"a", "b", "c"}))->reverse_trie);
  }
  {
    ScopedEnv env("ZORVANE_L1_REVERSE_TRIE_MIN_TOKENS", "0");
    EXPECT_TRUE(l1::projected::build_finite_vocab_projection(l1_vocab_of({"a"}))->reverse_trie);
  }
}

// The three compaction methods on one input, forced by the switches.
std::vector<l1::projected::CompactedRuns> all_methods(std::optional<uint32_t> root_token,
                                                      const std::vector<std::vector<uint32_t>>& rows,
                                                      const std::vector<l1::projected::Profile>& profiles, uint32_t n) {
  std::vector<l1::projected::CompactedRuns> out;
  out.push_back(l1::projected::finite_compact_runs(root_token, rows, profiles, n, true));
  ScopedEnv no_dense("ZORVANE_DISABLE_L1_FINITE_DENSE_COMPACT", "");
  out.push_back(l1::projected::finite_compact_runs(root_token, rows, profiles, n, true));
  ScopedEnv tree("ZORVANE_L1_FINITE_EXACT_FINGERPRINT_SWEEP", "false");
  out.push_back(l1::projected::finite_compact_runs(root_token, rows, profiles, n, true));
  return out;
}

l1::projected::Profile profile(std::vector<l1::projected::ProfileRun> runs) {
  return std::make_shared<const std::vector<l1::projected::ProfileRun>>(std::move(runs));
}

TEST(L1RunCompaction, MethodsAgreeAndMatchDenseColumns) {
  // Adjacent equal runs merge; at a shared boundary the end applies first.
  {
    const std::vector<l1::projected::Profile> profiles = {profile({}), profile({{0, 2, 5}}), profile({{2, 4, 5}}),
                                                          profile({{2, 4, 6}})};
    for (const auto& r : all_methods(std::nullopt, {{1, 2}, {1, 3}}, profiles, 5)) {
      EXPECT_EQ(r.referenced_runs, 3u);
      EXPECT_EQ(r.token_classes, (std::vector<uint32_t>{0, 0, 1, 1, 2}));
      EXPECT_EQ(r.class_representatives, (std::vector<uint32_t>{0, 2, 4}));
      EXPECT_EQ(*r.class_rows, (std::vector<std::vector<uint32_t>>{{5, 5, 0}, {5, 6, 0}}));
    }
  }
  // No rows: one class for every token.
  for (const auto& r : all_methods(std::nullopt, {}, {profile({})}, 3)) {
    EXPECT_EQ(r.token_classes, (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(r.class_representatives, (std::vector<uint32_t>{0}));
  }
  // Random inputs (with a root token): all three equal each other and the
  // brute-force column partition.
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    const uint32_t n = 1 + rng() % 12;
    const bool root = rng() % 2 == 0;
    std::vector<l1::projected::Profile> profiles = {profile({})};
    for (int k = 0; k < 5; ++k) {
      std::vector<l1::projected::ProfileRun> runs;
      for (uint32_t t = root ? 1 : 0; t < n;) {
        const uint32_t len = 1 + rng() % 3, end = std::min(n, t + len), sig = rng() % 3;
        if (sig != 0) runs.push_back({t, end, sig});
        t = end;
      }
      profiles.push_back(profile(runs));
    }
    std::vector<std::vector<uint32_t>> rows(rng() % 5);
    for (auto& row : rows) {
      if (root) row.push_back(rng() % 3);
      row.push_back(rng() % profiles.size());
    }
    std::vector<std::vector<uint32_t>> columns(n, std::vector<uint32_t>(rows.size(), 0));
    for (size_t r = 0; r < rows.size(); ++r) {
      size_t i = 0;
      if (root) columns[0][r] = rows[r][i++];
      for (; i < rows[r].size(); ++i) {
        for (const auto& run : *profiles[rows[r][i]]) {
          for (uint32_t t = run.start; t < run.end; ++t) columns[t][r] = run.signature;
        }
      }
    }
    const auto results = all_methods(root ? std::optional<uint32_t>(0) : std::nullopt, rows, profiles, n);
    for (const auto& r : results) {
      for (uint32_t a = 0; a < n; ++a) {
        for (uint32_t b = 0; b < n; ++b) {
          EXPECT_EQ(r.token_classes[a] == r.token_classes[b], columns[a] == columns[b]) << round;
        }
      }
      EXPECT_EQ(r.token_classes, results[0].token_classes);
      EXPECT_EQ(r.class_representatives, results[0].class_representatives);
      EXPECT_EQ(r.class_rows, results[0].class_rows);
    }
  }
}

TEST(L1RunCompaction, DenseCellLimit) {
  const std::vector<l1::projected::Profile> profiles = {profile({}), profile({{0, 1, 1}})};
  // 2 rows x 3 tokens = 6 cells.
  {
    ScopedEnv env("ZORVANE_L1_FINITE_DENSE_COMPACT_MAX_CELLS", "6");
    EXPECT_EQ(l1::projected::finite_compact_runs(std::nullopt, {{1}, {0}}, profiles, 3, false).run_events, 0u);
  }
  ScopedEnv env("ZORVANE_L1_FINITE_DENSE_COMPACT_MAX_CELLS", "5");
  EXPECT_EQ(l1::projected::finite_compact_runs(std::nullopt, {{1}, {0}}, profiles, 3, false).run_events, 2u);
}

TEST(L1OneByte, MatchesTheTokenizer) {
  struct Case {
    const char* name;
    std::vector<std::string> terminals;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"alike", {"[ab]+", "c"}, {"a", "b"}},
      {"mixed", {"ab", "[a-c]+", "x", "[ ]+"}, {"a", "b", "c", "x", " ", "q"}},
      {"keywords", {"if", "[a-z]+", "[0-9]+"}, {"i", "f", "z", "1", "=", "i"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool nfa : {false, true}) {
      L1Partition part(nfa ? nfa_tokenizer_of(c.terminals) : tokenizer_of(c.terminals), l1_vocab_of(c.tokens));
      const auto p = l1::projected::build_finite_vocab_projection(part.vocab);
      const auto r = l1::projected::build_one_byte(part.input(), p->token_groups, p->unique_tokens,
                                                   std::chrono::steady_clock::now());
      EXPECT_EQ(compare_with_oracle(part.input(), r), "");
    }
  }
  // Two raw states with equal closures share a row; tokens both bytes of
  // one class share a token class.
  L1Partition part(tokenizer_of({"[ab]+"}), l1_vocab_of({"a", "b"}));
  const auto p = l1::projected::build_finite_vocab_projection(part.vocab);
  const auto r = l1::projected::build_one_byte(part.input(), p->token_groups, p->unique_tokens,
                                               std::chrono::steady_clock::now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id_map.vocab_tokens.num_internal(), 1u);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing
