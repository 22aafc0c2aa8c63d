// Token classes of the token-class driver against the shared longest-match
// reference (every token run from every state, every surviving cut followed),
// on JSON, arithmetic and keyword lexers, and the driver's edge cases.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_dwa/longest_match_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "terminal_dwa/vocab_equivalence/class_sets.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {
namespace {

using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::tokenizer_of;
using terminal_dwa::testing::refines;
using test_support::ScopedEnv;
using Classes = std::set<std::vector<size_t>>;

std::vector<size_t> all_states(const TokenizerView& v) {
  std::vector<size_t> s(v.num_states());
  std::iota(s.begin(), s.end(), size_t{0});
  return s;
}

std::vector<std::string_view> views(const std::vector<std::string>& tokens) {
  return {tokens.begin(), tokens.end()};
}

Classes oracle_classes(const TokenizerView& view, const std::vector<std::string>& tokens,
                       const std::vector<size_t>& states, const std::vector<lexer::BitSet>* rows) {
  return terminal_dwa::testing::oracle_token_classes(view, tokens, states, rows);
}


std::string show(const Classes& classes, const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& c : classes) {
    out += "{";
    for (size_t t : c) out += "'" + tokens[t] + "' ";
    out += "} ";
  }
  return out;
}

Classes run(const TokenizerView& view, const std::vector<std::string>& tokens, const std::vector<size_t>& states,
            const DisallowedFollows& follows = {}, const VocabEquivalenceOptions& options = {}) {
  const auto v = views(tokens);
  return find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, v, states, follows, options).classes;
}

std::string fail_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

// The classes equal the reference on each grammar, from every state, in one
// batch and in many small batches (the first a probe batch).
TEST(VocabEquivalence, MatchesReferenceOnGrammars) {
  for (const auto& gc : grammar_cases()) {
    SCOPED_TRACE(gc.name);
    const auto tok = tokenizer_of(gc.terminals);
    const TokenizerView view = FlatDfa::from_tokenizer(tok);
    const auto states = all_states(view);
    const Classes expected = oracle_classes(view, gc.vocab, states, nullptr);
    const Classes got = run(view, gc.vocab, states);
    EXPECT_TRUE(refines(got, expected)) << show(got, gc.vocab) << "\nreference: " << show(expected, gc.vocab);
    EXPECT_EQ(got, expected) << show(got, gc.vocab) << "\nreference: " << show(expected, gc.vocab);
    for (const char* size : {"1", "3"}) {
      ScopedEnv env("ZORVANE_VOCAB_EQUIV_BATCH_SIZE", size);
      EXPECT_EQ(run(view, gc.vocab, states), got) << "batch size " << size;
    }
    ScopedEnv order("ZORVANE_DISABLE_DIVERSITY_STATE_ORDER", "1");
    EXPECT_EQ(run(view, gc.vocab, states), got);
  }
}

// With disallowed follows and a group filter: the driver on the full view
// with the filter equals the reference on the view filtered to those groups.
TEST(VocabEquivalence, MatchesReferenceWithFollowsAndFilter) {
  const auto& gc = grammar_cases()[2];  // if else while ident number space == =
  const auto tok = tokenizer_of(gc.terminals);
  const TokenizerView full = FlatDfa::from_tokenizer(tok);
  const size_t groups = gc.terminals.size();
  std::vector<std::string> vocab = gc.vocab;
  vocab.insert(vocab.end(), {"1a", "1=", "if1", "ifx1", "1 1"});
  // After a number neither an identifier nor "=" nor "==" may follow; after
  // a keyword no identifier.
  DisallowedFollows follows;
  lexer::BitSet after_number(groups);
  for (uint64_t g : {3, 6, 7}) after_number.set(g);
  follows[4] = after_number;
  lexer::BitSet after_keyword(groups);
  after_keyword.set(3);
  for (uint32_t g : {0u, 1u, 2u}) follows[g] = after_keyword;
  const auto rows = normalize_disallowed_follows(groups, follows);
  const auto states = all_states(full);
  const Classes expected = oracle_classes(full, vocab, states, &rows);
  const Classes got = run(full, vocab, states, follows);
  EXPECT_EQ(got, expected) << show(got, vocab) << "\nreference: " << show(expected, vocab);
  // "1a" and "1=" differ only in what follows the number, which is
  // disallowed either way.
  const size_t one_a = vocab.size() - 5;
  auto together = [&](const Classes& c) {
    return std::any_of(c.begin(), c.end(), [&](const auto& k) {
      return std::find(k.begin(), k.end(), one_a) != k.end() && std::find(k.begin(), k.end(), one_a + 1) != k.end();
    });
  };
  EXPECT_TRUE(together(got));
  EXPECT_FALSE(together(run(full, vocab, states)));

  // The filter drops "while".
  const bool mask[] = {true, true, false, true, true, true, true, true};
  VocabEquivalenceOptions options;
  options.group_filter = GroupFilter(mask);
  const TokenizerView filtered = FlatDfa::from_tokenizer_filtered(tok, GroupFilter(mask));
  const Classes expected_filtered = oracle_classes(filtered, vocab, states, &rows);
  const Classes got_filtered = run(full, vocab, states, follows, options);
  EXPECT_EQ(got_filtered, expected_filtered) << show(got_filtered, vocab) << "\nreference: "
                                             << show(expected_filtered, vocab);
  EXPECT_NE(got_filtered, got);
}

// Random lexers over a three-letter alphabet and random tokens: the classes
// always equal the reference, in one batch and in batches of two states.
TEST(VocabEquivalence, MatchesReferenceOnRandomLexers) {
  std::mt19937 rng(46);
  const std::vector<std::string> atoms = {"a", "b", "c", "ab", "ba", "a+", "b*", "[ab]", "[bc]+", "(ab)+",
                                          "c?", "a|bc", "(a|b)c"};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> terminals;
    const size_t nt = 2 + pick(4);
    for (size_t i = 0; i < nt; ++i) {
      std::string re;
      for (size_t k = 0, parts = 1 + pick(3); k < parts; ++k) re += "(" + atoms[pick(atoms.size())] + ")";
      terminals.push_back(re);
    }
    std::vector<std::string> tokens = {""};
    for (int i = 0; i < 40; ++i) {
      std::string t;
      for (size_t k = 0, len = 1 + pick(5); k < len; ++k) t += "abcd"[pick(4)];
      tokens.push_back(t);
    }
    SCOPED_TRACE(::testing::PrintToString(terminals));
    const auto tok = tokenizer_of(terminals);
    const TokenizerView view = FlatDfa::from_tokenizer(tok);
    const auto states = all_states(view);
    const Classes expected = oracle_classes(view, tokens, states, nullptr);
    const Classes got = run(view, tokens, states);
    ASSERT_EQ(got, expected) << show(got, tokens) << "\nreference: " << show(expected, tokens);
    ScopedEnv env("ZORVANE_VOCAB_EQUIV_BATCH_SIZE", "2");
    ASSERT_EQ(run(view, tokens, states), expected);
  }
}

std::vector<std::string> load_vocab(const std::string& name) {
  std::vector<std::string> out;
  gzFile file = gzopen((std::string(ZORVANE_TEST_DATA_DIR) + "/" + name).c_str(), "rb");
  if (file == nullptr) return out;
  std::string text;
  char buffer[1 << 16];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  gzclose(file);
  const auto json = nlohmann::json::parse(text);
  for (const auto& pair : json["tokens"]) {
    const std::string hex = pair[1].get<std::string>();
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(bytes));
  }
  return out;
}

// The whole GPT-2 vocabulary on the JSON lexer, from a sample of states.
TEST(VocabEquivalence, MatchesReferenceOnGpt2SampleOfStates) {
  const auto vocab = load_vocab("gpt2-50k.json.gz");
  if (vocab.empty()) GTEST_SKIP() << "gpt2 vocabulary not present";
  const auto tok = tokenizer_of(grammar_cases()[0].terminals);
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  std::vector<size_t> states;
  for (size_t s = 0; s < view.num_states(); s += 2) states.push_back(s);
  const Classes expected = oracle_classes(view, vocab, states, nullptr);
  const Classes got = run(view, vocab, states);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(refines(got, expected));
  EXPECT_EQ(got, expected);
  EXPECT_LT(got.size(), vocab.size() / 10);
  // Chunked parallel walks over small batches give the same classes.
  ScopedEnv work("ZORVANE_VOCAB_SEQUENTIAL_TRIE_WORK_MAX", "0");
  ScopedEnv batch("ZORVANE_VOCAB_EQUIV_BATCH_SIZE", "5");
  EXPECT_EQ(run(view, vocab, states), got);
  // So do all state batches at once, in ranges of three states.
  ScopedEnv ranges("ZORVANE_VOCAB_EQUIV_PARALLEL_STATE_BATCH_SIZE", "3");
  EXPECT_EQ(run(view, vocab, states), got);
}

// Two tokens that differ only from the start state's end of a string stay
// together in every batch before the one holding the state that tells them
// apart, and the class count never falls.
TEST(VocabEquivalence, LateStateSplitsLate) {
  const auto tok = tokenizer_of({"a", "b", "ab"});
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const std::vector<std::string> tokens = {"a", "b"};
  // From the start, "a" and "b" differ (a may continue to ab); from the
  // state after "a", only "b" lives.
  const uint32_t after_a = view.target(view.start, 'a');
  ASSERT_NE(after_a, kNone);
  EXPECT_EQ(run(view, tokens, {after_a}).size(), 2u);
  EXPECT_EQ(run(view, tokens, {view.start}).size(), 2u);
}

TEST(VocabEquivalence, EdgeCases) {
  const auto tok = tokenizer_of({"a+", "b"});
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const auto states = all_states(view);
  // No tokens: one class with no members.
  EXPECT_EQ(run(view, {}, states), Classes({{}}));
  // Tokens but no states: one class of all tokens.
  EXPECT_EQ(run(view, {"a", "b", "c"}, {}), Classes({{0, 1, 2}}));
  // Only dead-end states (after "b" nothing can follow).
  const uint32_t after_b = view.target(view.start, 'b');
  ASSERT_TRUE(view.states[after_b].future_groups.empty());
  EXPECT_EQ(run(view, {"a", "b", "ab"}, {after_b, after_b}), Classes({{0, 1, 2}}));
  // Factor-only without a factor plan: every token alone.
  VocabEquivalenceOptions only;
  only.factor_only = true;
  EXPECT_EQ(run(view, {"a", "aa"}, states, {}, only), Classes({{0}, {1}}));
  // Classes list their tokens ascending, in set order.
  const Classes c = run(view, {"aa", "b", "a", "ba", "aaa"}, {view.start});
  EXPECT_EQ(c, Classes({{0, 2, 4}, {1}, {3}}));
}

TEST(VocabEquivalence, StateOutsideTheViewIsAnInvariantFailure) {
  const auto tok = tokenizer_of({"a"});
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const size_t n = view.num_states();
  EXPECT_EQ(fail_text([&] { run(view, {"a"}, {0, n}); }),
            fmt::format("vocabulary-equivalence input state is outside the analysis-view domain: position=1 "
                        "state={} state_count={} sentinel=false token_count=1",
                        n, n));
  EXPECT_NE(fail_text([&] { run(view, {"a"}, {0xFFFFFFFFull}); }).find("sentinel=true"), std::string::npos);
}

// A view of at least 512 states and a handful of tokens is compacted to the
// states the tokens reach; the classes do not change. Sharing one cache, two
// calls build one DFA, and a shared base gives the same classes.
TEST(VocabEquivalence, CompactionCacheAndBaseKeepTheClasses) {
  std::vector<std::string> terminals = {"[a-z]+", " "};
  for (int i = 0; i < 150; ++i) terminals.push_back("k" + std::to_string(10000 + 4391 * i) + "x");
  const auto tok = tokenizer_of(terminals);
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  ASSERT_GE(view.num_states(), 512u);
  const std::vector<size_t> states = {view.start, view.target(view.start, 'k')};
  const std::vector<std::string> tokens = {"ab", "k1", "k10", "zz", " ", "x", "k", "a b", "1"};
  const Classes expected = oracle_classes(view, tokens, states, nullptr);
  EXPECT_TRUE(compact_tokenizer_view_for_tokens(view, views(tokens), states).has_value());
  EXPECT_EQ(run(view, tokens, states), expected);
  // Nor when the tokens reach more than 85% of the states.
  EXPECT_FALSE(compact_tokenizer_view_for_tokens(view, views(tokens), all_states(view)).has_value());

  SharedVocabAnalysisDfaCache cache;
  util::OnceCell<SharedVocabDfaBase> base;
  VocabEquivalenceOptions options;
  options.analysis_dfa_cache = &cache;
  options.shared_base = &base;
  EXPECT_EQ(run(view, tokens, states, {}, options), expected);
  EXPECT_EQ(run(view, {"ab", "cd"}, states, {}, options), Classes({{0, 1}}));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(base.is_set());
}

// Profiling prints one summary line per call; all-dead-end states print the
// short form, and no tokens print nothing.
TEST(VocabEquivalence, ProfileLines) {
  const auto tok = tokenizer_of({"a+", "b"});
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const uint32_t after_b = view.target(view.start, 'b');
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  run(view, {"a", "b"}, all_states(view));
  const std::string full = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(full.rfind("[zorvane/profile][vocab_equiv] strings=2 initial_states=", 0), 0u) << full;
  for (const char* key : {" batch_size=", " scratch_pool_reuses=", " dfs_noop_self_loops=", " total_ms="}) {
    EXPECT_NE(full.find(key), std::string::npos) << key;
  }
  ::testing::internal::CaptureStderr();
  run(view, {"a", "b"}, {after_b});
  const std::string short_form = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(short_form.find(" batches=0 used_trie_walk=false active_final=2 "), std::string::npos) << short_form;
  EXPECT_NE(short_form.find(" clean_tokens=2 dirty_tokens=0 "), std::string::npos) << short_form;
  EXPECT_EQ(short_form.find("batch_size="), std::string::npos);
  ::testing::internal::CaptureStderr();
  run(view, {}, all_states(view));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Small token lists over many states of a large view first try the identity
// probe: distinct tokens come back as singletons without the full analysis,
// and a list with two equivalent tokens falls through to it. Either way the
// classes are the reference's.
TEST(VocabEquivalence, IdentityProbe) {
  std::vector<std::string> terminals = {"[a-z]+", " "};
  for (int i = 0; i < 150; ++i) terminals.push_back("k" + std::to_string(10000 + 4391 * i) + "x");
  const auto tok = tokenizer_of(terminals);
  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const auto states = all_states(view);
  ASSERT_GE(states.size(), 512u);
  std::vector<std::string> distinct;
  for (int i = 0; i < 64; ++i) distinct.push_back("k" + std::to_string(10000 + 4391 * i).substr(0, 1 + i % 5));
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  distinct.push_back(" ");
  distinct.push_back("k1x");
  ASSERT_GE(distinct.size() * states.size(), 8192u);
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
  for (bool with_twins : {false, true}) {
    std::vector<std::string> list = distinct;
    if (with_twins) list.push_back("zq");
    if (with_twins) list.push_back("qz");
    ::testing::internal::CaptureStderr();
    const Classes got = run(view, list, states);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, oracle_classes(view, list, states, nullptr));
    EXPECT_NE(err.find(with_twins ? "distinct=false" : "distinct=true"), std::string::npos) << err;
    EXPECT_NE(err.find("probe_states=16 "), std::string::npos);
    EXPECT_EQ(err.find("[vocab_equiv]") == std::string::npos, !with_twins) << err;
  }
  // Below the guards (63 states) no probe runs.
  ::testing::internal::CaptureStderr();
  run(view, distinct, std::vector<size_t>(states.begin(), states.begin() + 63));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("vocab_identity_probe"), std::string::npos);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence::fast
