// The residual road (configuration scanner, minimisation, backward token
// classification, sparse terminal rows) against the brute-force run of every
// token through the lexer: for a raw state s and a token w, terminal t is in
// the row of s for w's class exactly when t is active and, after the lexer
// (started in the epsilon closure of s) has read w, some reached state has
// t matched or still possible. Grammars with giant terminals, lexers with
// epsilon edges, random lexers, GPT-2 tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/projected/residual_fixtures.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_projection.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_scanner.hpp"

namespace zorvane::terminal_dwa::l1::projected {
namespace {

using testing::all_strings;
using testing::gpt2_tokens;
using testing::nfa_tokenizer_of;
using testing::random_nfa_tokenizer;
using testing::tokenizer_of;
using namespace residual_testing;

struct Case {
  std::string name;
  lexer::Tokenizer tokenizer;
  std::vector<std::string> tokens;
  std::vector<uint8_t> active;
  size_t state_stride = 1;  // check every k-th raw state against the oracle
};

std::vector<std::string> json_like_tokens() {
  std::vector<std::string> out = {"\"", "\"\"", "\"a", "a\"", "\"ab\"", ": \"", "\",", "\"}", "12", "1.5", "true",
                                  "null", " ", "\n  ", "{", "}", "[", "],", "\\\"", "x\"y", std::string(300, 'q')};
  const auto& g = gpt2_tokens();
  for (size_t i = 0; i < g.size() && i < 3000; i += 3) out.push_back(g[i]);
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const std::vector<std::string> json = {"\"[^\"]{0,5000}\"", "[0-9]+(\\.[0-9]+)?", "[ \\t\\n]+", "true|false|null",
                                         "[{}\\[\\],:]"};
  out.push_back({"json string giant", tokenizer_of(json), json_like_tokens(), {1, 1, 1, 1, 1}, 7});
  out.push_back({"json string giant, two inactive", tokenizer_of(json), json_like_tokens(), {1, 0, 1, 0, 1}, 7});
  const std::vector<std::string> words = {"[a-z]{1,3000}", "if|else|while", "[a-z_][a-z_0-9]*", "[0-9]+", " +"};
  std::vector<std::string> word_tokens = all_strings("ai_0 ", 3);
  word_tokens.push_back(std::string(2999, 'z'));
  word_tokens.push_back(std::string(3001, 'z'));
  word_tokens.push_back("while");
  word_tokens.push_back("whiles");
  out.push_back({"repeat giant", tokenizer_of(words), word_tokens, {1, 1, 1, 1, 1}, 5});
  out.push_back({"repeat giant with epsilon components", nfa_tokenizer_of(words), word_tokens, {1, 1, 1, 1, 1}, 5});
  const std::vector<std::string> overlap = {"ab*", "a(ba)*", "(ab)+c?", "b+", "c"};
  out.push_back({"overlapping terminals, components", nfa_tokenizer_of(overlap), all_strings("abc", 5),
                 {1, 1, 1, 1, 0}, 1});
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    out.push_back({"random lexer " + std::to_string(seed), random_nfa_tokenizer(seed, 12, 3), all_strings("abc", 4),
                   {1, static_cast<uint8_t>(seed % 2), 1}, 1});
  }
  return out;
}

TEST(ResidualPipeline, TerminalRowsEqualBruteForceRuns) {
  // Modes: grouped minimisation, plain seeded minimisation, and a dense
  // reverse with the source scan.
  struct Mode {
    bool grouped, dense, source_scan;
  };
  for (const Mode mode : {Mode{true, false, false}, Mode{false, true, true}}) {
    for (const auto& c : cases()) {
      SCOPED_TRACE(c.name + (mode.grouped ? " grouped" : " seeded"));
      const Pipeline p = run_pipeline(c.tokenizer, c.active, c.tokens, mode.grouped, false, nullptr, false,
                                      ResidualClassifyOptions{mode.source_scan, mode.dense, 192}, false);
      ASSERT_EQ(p.projection.outcome, ResidualProjectionOutcome::Rows);
      expect_rows_match_oracle(c.tokenizer, c.active, p, c.state_stride);
    }
  }
}

// The same classes whichever way the tokens are read backwards: token by
// token or through a reverse trie, with predecessor lists or the source
// scan, with the dense completion (also when it gives up at a tiny limit).
TEST(ResidualPipeline, ClassificationRoadsAgree) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Pipeline base = run_pipeline(c.tokenizer, c.active, c.tokens, true, false, nullptr, false, {}, false);
    for (const ResidualClassifyOptions opts :
         {ResidualClassifyOptions{true, false, 192}, ResidualClassifyOptions{false, true, 192},
          ResidualClassifyOptions{false, true, 2}}) {
      for (bool trie : {false, true}) {
        const Pipeline other = run_pipeline(c.tokenizer, c.active, c.tokens, true, false, nullptr, false, opts, trie);
        EXPECT_EQ(other.classes.token_class, base.classes.token_class);
        EXPECT_EQ(other.rows.terminal_rows, base.rows.terminal_rows);
        EXPECT_EQ(other.rows.row_of_state, base.rows.row_of_state);
      }
    }
  }
}

// A state quotient shares the representative's rows; with skipping, an
// unmapped state gets the empty row.
TEST(ResidualPipeline, StateQuotientRows) {
  const std::vector<std::string> overlap = {"ab*", "a(ba)*", "(ab)+c?", "b+", "c"};
  const lexer::Tokenizer tok = nfa_tokenizer_of(overlap);
  const std::vector<uint8_t> active = {1, 1, 1, 1, 1};
  const auto tokens = all_strings("abc", 4);
  const Pipeline exact = run_pipeline(tok, active, tokens, true, false, nullptr, false, {}, false);
  // Classes of states by their exact rows; the last state left unmapped.
  const uint32_t n = tok.num_states();
  std::vector<uint32_t> cls(n);
  for (uint32_t s = 0; s < n; ++s) cls[s] = exact.rows.row_of_state[s];
  cls[n - 1] = artifact::kUnmapped;
  uint32_t classes = 0;
  for (uint32_t s = 0; s + 1 < n; ++s) classes = std::max(classes, cls[s] + 1);
  const auto map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(cls, classes);
  // What a row says, independent of class numbering: the tokens of every
  // terminal.
  const auto cells = [](const Pipeline& p, uint32_t s) {
    std::map<uint32_t, std::set<size_t>> out;
    for (const auto& [t, k] : p.rows.terminal_rows[p.rows.row_of_state[s]]) {
      for (size_t u = 0; u < p.unique.size(); ++u) {
        if (p.classes.token_class[u] == k) out[t].insert(u);
      }
    }
    return out;
  };
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipping unmapped" : "unmapped keep their rows");
    const Pipeline q = run_pipeline(tok, active, tokens, true, false, &map, skip, {}, false);
    for (uint32_t s = 0; s + 1 < n; ++s) EXPECT_EQ(cells(q, s), cells(exact, s)) << s;
    if (skip) {
      EXPECT_TRUE(cells(q, n - 1).empty());
    } else {
      EXPECT_EQ(cells(q, n - 1), cells(exact, n - 1));
    }
  }
}

// Thresholds: more configurations than the switch threshold right after the
// roots, or during expansion, hand the partition to the finite kernel; past
// the maximum right after the roots it is a resource limit (the switch is
// tested first), past it during expansion a hand-off.
TEST(ResidualPipeline, LimitsAndHandOffs) {
  // A random lexer with epsilon edges whose expansion interns new
  // configurations beyond those of the roots.
  const std::vector<uint8_t> active = {1, 1, 1};
  const auto tokens = all_strings("abc", 3);
  uint32_t seed = 1;
  size_t after_roots = 0, total = 0;
  for (; seed < 100; ++seed) {
    const Pipeline run =
        run_pipeline(random_nfa_tokenizer(seed, 12, 3), active, tokens, true, false, nullptr, false, {}, false);
    after_roots = run.roots_configurations;
    total = run.projection.scanner->config_count();
    if (total > after_roots + 1) break;
  }
  ASSERT_GT(total, after_roots + 1);
  const lexer::Tokenizer tok = random_nfa_tokenizer(seed, 12, 3);
  struct Limit {
    size_t threshold, max_states;
    ResidualProjectionOutcome want;
  };
  for (const Limit l : {Limit{after_roots, after_roots, ResidualProjectionOutcome::SwitchToFinite},
                        Limit{after_roots - 1, after_roots - 1, ResidualProjectionOutcome::SwitchToFinite},
                        Limit{SIZE_MAX, after_roots - 1, ResidualProjectionOutcome::ResourceLimit},
                        Limit{SIZE_MAX, after_roots, ResidualProjectionOutcome::SwitchToFinite},
                        Limit{after_roots + 1, SIZE_MAX, ResidualProjectionOutcome::SwitchToFinite},
                        Limit{total, total, ResidualProjectionOutcome::Rows}}) {
    const Pipeline p = run_pipeline(tok, active, tokens, true, false, nullptr, false, {}, false, l.threshold,
                                    l.max_states);
    EXPECT_EQ(p.projection.outcome, l.want) << l.threshold << " " << l.max_states;
  }
}

TEST(ResidualScanner, InterningAndRoots) {
  const lexer::Tokenizer tok = tokenizer_of({"ab", "ab", "c", "a"});
  // Terminals 0 and 1 have equal member sets: one group; terminal 3 is
  // active but terminal 2 not.
  const std::vector<uint8_t> active = {1, 1, 0, 1};
  const auto table = transition_table_of(tok);
  Projected sc(tok, active, table);
  EXPECT_EQ(sc.terminal_group()[0], sc.terminal_group()[1]);
  EXPECT_NE(sc.terminal_group()[0], sc.terminal_group()[3]);
  EXPECT_EQ(sc.terminal_group()[2], SIZE_MAX);
  EXPECT_EQ(sc.intern_filtered(0, {}), kNoTarget);
  EXPECT_EQ(sc.config_count(), 0u);
  const uint32_t one = sc.intern_singleton(0, 1);
  EXPECT_EQ(sc.intern_filtered(0, {1}), one);
  const uint32_t many = sc.intern_filtered(0, {1, 2});
  EXPECT_EQ(sc.intern_filtered(0, {1, 2}), many);
  EXPECT_NE(sc.intern_filtered(1, {1, 2}), many);
  EXPECT_EQ(sc.config_count(), 3u);
  // Root rows ascend by group with one pair per group.
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    const auto row = sc.root_sparse_row(s);
    for (size_t i = 1; i < row.size(); ++i) EXPECT_LT(row[i - 1].first, row[i].first);
  }
  const SparseRoots empty = SparseRoots::from_rows({});
  EXPECT_EQ(empty.offsets, std::vector<uint32_t>{0});
  const SparseRoots kept = SparseRoots::from_rows({{}, {{0, 5}}, {}});
  EXPECT_EQ(kept.offsets, (std::vector<uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(kept.lookup(1, 0), 5u);
  EXPECT_EQ(kept.lookup(1, 1), kNoTarget);
}

TEST(ResidualScanner, ReverseSubsets) {
  // Elements 0..4; symbol 0: 0->1, 1->2, 2->2, 3->none, 4->1; symbol 1: none.
  const std::vector<std::vector<uint32_t>> cols = {{1, 2, 2, kNoTarget, 1},
                                                   {kNoTarget, kNoTarget, kNoTarget, kNoTarget, kNoTarget}};
  for (bool scan : {false, true}) {
    ReverseSubsets rev(cols, 5, scan);
    EXPECT_EQ(rev.subset_count(), 1u);
    const uint32_t dom = rev.prepend_symbol(0, 0);
    EXPECT_EQ(rev.subset(dom), (std::vector<uint64_t>{0b10111}));
    const uint32_t none = rev.prepend_symbol(0, 1);
    EXPECT_EQ(rev.subset(none), (std::vector<uint64_t>{0}));
    EXPECT_EQ(rev.subset(rev.prepend_symbol(none, 0)), (std::vector<uint64_t>{0}));
    const uint32_t only2 = rev.intern({0b00100});
    EXPECT_EQ(rev.subset(rev.prepend_symbol(only2, 0)), (std::vector<uint64_t>{0b00110}));
    const size_t computed = rev.preimages_computed, visits = rev.predecessor_visits;
    EXPECT_EQ(rev.prepend_symbol(only2, 0), rev.prepend_symbol(only2, 0));
    EXPECT_EQ(rev.preimages_computed, computed);
    EXPECT_EQ(rev.predecessor_visits, visits);
  }
  ReverseSubsets empty(std::span<const std::vector<uint32_t>>(), 0, false);
  EXPECT_EQ(empty.subset_count(), 1u);
  EXPECT_TRUE(empty.subset(0).empty());
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l1::projected

namespace zorvane::terminal_dwa::l1::projected {
namespace {

TEST(ResidualDirectMachine, EqualsTheExploredMachine) {
  const std::vector<std::string> patterns = {"\"[^\"]{0,300}\"", "[a-z]{1,200}", "if|else", "[0-9]+", " +"};
  std::vector<std::string> tokens = all_strings("ai0 \"", 3);
  tokens.push_back(std::string(199, 'z'));
  tokens.push_back(std::string(201, 'z'));
  tokens.push_back("\"" + std::string(299, 'x'));
  for (const std::vector<uint8_t> active : {std::vector<uint8_t>{1, 1, 1, 1, 1}, std::vector<uint8_t>{0, 1, 0, 1, 1}}) {
    const lexer::Tokenizer tok = coordinated_tokenizer(patterns, false);
    const Pipeline direct = run_pipeline(tok, active, tokens, true, true, nullptr, false, {}, false);
    ASSERT_TRUE(direct.projection.direct);
    expect_rows_match_oracle(tok, active, direct, 3);
    // Exploring the same tokenizer gives a machine of the same size.
    const Pipeline explored = run_pipeline(coordinated_tokenizer(patterns, false).clone(), active, tokens, true,
                                           false, nullptr, false, {}, false);
    EXPECT_FALSE(explored.projection.direct);
    EXPECT_EQ(direct.projection.minimized.class_count, explored.projection.minimized.class_count);
  }
  // No active terminal: a machine without states and empty rows.
  const lexer::Tokenizer tok = coordinated_tokenizer(patterns, false);
  const Pipeline none = run_pipeline(tok, {0, 0, 0, 0, 0}, tokens, true, true, nullptr, false, {}, false);
  ASSERT_TRUE(none.projection.direct);
  EXPECT_EQ(none.projection.minimized.class_count, 0u);
  for (uint32_t s = 0; s < tok.num_states(); ++s) EXPECT_TRUE(none.rows.terminal_rows[none.rows.row_of_state[s]].empty());
}

TEST(ResidualDirectMachine, RefusesAndFallsBack) {
  const std::vector<std::string> patterns = {"ab*c", "b+"};
  const std::vector<uint8_t> active = {1, 1};
  const auto tokens = all_strings("abc", 4);
  // Two states of terminal 0 in one closure, in different classes: no
  // direct machine; the explored one still answers right.
  const lexer::Tokenizer conflicting = coordinated_tokenizer(patterns, true);
  const Pipeline p = run_pipeline(conflicting, active, tokens, true, true, nullptr, false, {}, false);
  EXPECT_FALSE(p.projection.direct);
  expect_rows_match_oracle(conflicting, active, p, 1);
  // A tokenizer without coordinates.
  const lexer::Tokenizer plain = tokenizer_of(patterns);
  EXPECT_FALSE(run_pipeline(plain, active, tokens, true, true, nullptr, false, {}, false).projection.direct);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l1::projected
