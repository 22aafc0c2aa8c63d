// The possible-matches driver against brute force: every token lexed from
// every tokenizer state through the lexer's own stepping, on small
// vocabularies (JSON, arithmetic, keyword/whitespace terminals, random
// lexers), for every collector road and equivalence mode; the roads must also
// agree with each other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/compiler/possible_matches/driver/collector_choice.hpp"
#include "zorvane/compiler/possible_matches/driver/constraint_possible_matches.hpp"
#include "zorvane/compiler/possible_matches/driver/powerset_collect.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler::constraint_possible_matches {
namespace {

using terminal_dwa::testing::all_strings;
using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::random_nfa_tokenizer;
using terminal_dwa::testing::tokenizer_of;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Ids with gaps, and one byte string carried by two ids.
vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (size_t i = 0; i < tokens.size(); ++i) {
    pairs.emplace_back(static_cast<uint32_t>(i * 2 + 1), std::vector<uint8_t>(tokens[i].begin(), tokens[i].end()));
  }
  if (!tokens.empty()) {
    pairs.emplace_back(static_cast<uint32_t>(tokens.size() * 2 + 7),
                       std::vector<uint8_t>(tokens[0].begin(), tokens[0].end()));
  }
  return vocab::Vocab::new_(std::move(pairs));
}

std::set<uint32_t> demanded_terminals(const lexer::Tokenizer& tok) {
  std::set<uint32_t> out;
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    for (uint64_t t : tok.matched_terminals_iter(s)) {
      if (tok.possible_future_terminals(s).contains(t)) out.insert(static_cast<uint32_t>(t));
    }
  }
  return out;
}

// The terminals matched at some state set entered while the bytes are
// stepped from the state's epsilon closure (the closure itself for no bytes).
std::set<uint32_t> brute_force(const lexer::Tokenizer& tok, uint32_t state, std::span<const uint8_t> bytes) {
  std::set<uint32_t> out;
  const uint32_t one[] = {state};
  lexer::StateIdList set = tok.epsilon_closure_states(one);
  auto note = [&] {
    for (uint32_t s : set) {
      for (uint64_t t : tok.matched_terminals_iter(s)) out.insert(static_cast<uint32_t>(t));
    }
  };
  if (bytes.empty()) note();
  for (uint8_t b : bytes) {
    set = tok.step_all(set, b);
    if (set.empty()) break;
    note();
  }
  return out;
}

// (state, token id) -> demanded terminals the computation says may match.
using Answer = std::map<std::pair<uint32_t, uint32_t>, std::set<uint32_t>>;

Answer answer_of(const ConstraintPossibleMatchesComputation& c, const lexer::Tokenizer& tok, const vocab::Vocab& v) {
  // State class -> (terminal, token set) pairs, read once from the weights.
  std::map<uint32_t, std::vector<std::pair<uint32_t, const weight::TokenSet*>>> by_class;
  for (const auto& [terminal, w] : c.possible_matches.artifact) {
    for (const weight::Run& run : w.runs()) {
      for (uint64_t tsid = run.first; tsid <= run.last; ++tsid) {
        by_class[static_cast<uint32_t>(tsid)].emplace_back(terminal, &*run.tokens);
      }
    }
  }
  Answer out;
  const auto& states = c.possible_matches.id_map.tokenizer_states.original_to_internal;
  const auto& tokens = c.possible_matches.id_map.vocab_tokens.original_to_internal;
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    const uint32_t cls = s < states.size() ? states[s] : artifact::kUnmapped;
    const auto found = by_class.find(cls);
    for (const auto& entry : v.entries()) {
      const uint32_t k = entry.id < tokens.size() ? tokens[entry.id] : artifact::kUnmapped;
      auto& cell = out[{s, entry.id}];
      if (cls == artifact::kUnmapped || k == artifact::kUnmapped || found == by_class.end()) continue;
      for (const auto& [terminal, set] : found->second) {
        if (set->contains(k)) cell.insert(terminal);
      }
    }
  }
  return out;
}

// Brute force over the states that have a class; a state without one must
// not match a demanded terminal with any token that has bytes.
void expect_brute_force(const ConstraintPossibleMatchesComputation& c, const lexer::Tokenizer& tok,
                        const vocab::Vocab& v, const std::string& label) {
  ASSERT_TRUE(c.possible_matches_complete) << label;
  const std::set<uint32_t> demanded = demanded_terminals(tok);
  const Answer answer = answer_of(c, tok, v);
  const auto& states = c.possible_matches.id_map.tokenizer_states.original_to_internal;
  int failures = 0;
  for (uint32_t s = 0; s < tok.num_states() && failures < 5; ++s) {
    const bool classed = s < states.size() && states[s] != artifact::kUnmapped;
    for (const auto& entry : v.entries()) {
      std::set<uint32_t> expected;
      for (uint32_t t : brute_force(tok, s, entry.bytes)) {
        if (demanded.contains(t)) expected.insert(t);
      }
      if (!classed && entry.bytes.empty()) continue;
      const auto& actual = answer.at({s, entry.id});
      if (actual != expected) {
        ++failures;
        ADD_FAILURE() << label << ": state " << s << " token " << entry.id << " \""
                      << std::string(entry.bytes.begin(), entry.bytes.end()) << "\" expected "
                      << ::testing::PrintToString(expected) << " got " << ::testing::PrintToString(actual);
      }
    }
  }
}

struct Road {
  const char* name;
  std::vector<std::pair<const char*, std::optional<std::string>>> env;
};

const std::vector<Road>& roads() {
  static const std::vector<Road> list = {
      {"default", {}},
      {"batched", {{"ZORVANE_PM_BATCHED_DEMAND_COLLECT", "1"}}},
      {"sparse_root", {{"ZORVANE_PM_BATCHED_DEMAND_COLLECT", "0"}, {"ZORVANE_PM_NFA_POWERSET_COLLECT", "0"}}},
      {"interval_trie",
       {{"ZORVANE_PM_BATCHED_DEMAND_COLLECT", "0"}, {"ZORVANE_PM_SPARSE_ROOT_COLLECT", "0"}}},
      {"interval_trie_parallel",
       {{"ZORVANE_PM_BATCHED_DEMAND_COLLECT", "0"}, {"ZORVANE_PM_SPARSE_ROOT_COLLECT", "0"},
        {"ZORVANE_PM_PARALLEL_MIN_ACTIVE_STATES", "0"}, {"ZORVANE_PM_DENSE_SEGMENT_CACHE_MIN_ENTRIES", "1"}}},
      {"powerset_batched", {{"ZORVANE_PM_NFA_POWERSET_COLLECT", "1"}, {"ZORVANE_PM_POWERSET_BATCHED_STRICT_REFERENCE", ""}}},
      {"powerset_unpruned",
       {{"ZORVANE_PM_NFA_POWERSET_COLLECT", "1"}, {"ZORVANE_PM_POWERSET_FUTURE_DEMAND_PRUNE", "off"}}},
      {"powerset_interval", {{"ZORVANE_PM_NFA_POWERSET_COLLECT", "1"}, {"ZORVANE_PM_POWERSET_BATCHED_DEMAND", "no"}}},
      {"equiv_fast", {{"ZORVANE_PM_VOCAB_EQUIV", "1"}}},
      {"equiv_naive", {{"ZORVANE_PM_VOCAB_EQUIV", "yes"}, {"ZORVANE_PM_VOCAB_EQUIV_NAIVE", "TRUE"}}},
      {"legacy_pmv", {{"ZORVANE_PM_USE_LEGACY_PMV", "1"}}},
  };
  return list;
}

void check_every_road(const lexer::Tokenizer& tok, const vocab::Vocab& v, const std::string& label) {
  // Every run also checks the grouped classes-and-weights builder against the
  // per-label one.
  ScopedEnv validate("ZORVANE_VALIDATE_GROUP_PMV", "1");
  std::optional<Answer> first;
  // The parallel child walk must give the serial walk's classes exactly.
  std::optional<artifact::MappedArtifact<PossibleMatchWeights>> serial;
  for (const Road& road : roads()) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : road.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    ConstraintPossibleMatchesComputation c;
    compute_constraint_possible_matches_for_vocab_impl(c, tok, v, false, nullptr);
    const std::string where = label + " [" + road.name + "]";
    expect_brute_force(c, tok, v, where);
    const Answer answer = answer_of(c, tok, v);
    if (std::string(road.name) == "interval_trie") serial = c.possible_matches;
    if (std::string(road.name) == "interval_trie_parallel") {
      EXPECT_TRUE(serial->id_map == c.possible_matches.id_map) << where;
      EXPECT_TRUE(serial->artifact == c.possible_matches.artifact) << where;
    }
    if (!first) {
      first = answer;
    } else {
      EXPECT_EQ(answer, *first) << where << " disagrees with the default road";
    }
  }
}

TEST(PossibleMatchesDriver, GrammarLexersMatchBruteForceOnEveryRoad) {
  for (const auto& gc : grammar_cases()) {
    const vocab::Vocab v = vocab_of(gc.vocab);
    check_every_road(tokenizer_of(gc.terminals), v, std::string(gc.name) + " dfa");
    check_every_road(nfa_tokenizer_of(gc.terminals), v, std::string(gc.name) + " nfa");
  }
}

TEST(PossibleMatchesDriver, RandomLexersMatchBruteForceOnEveryRoad) {
  std::vector<std::string> tokens = all_strings("abc", 3);
  tokens.push_back("");
  tokens.push_back("abcabca");
  const vocab::Vocab v = vocab_of(tokens);
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    check_every_road(random_nfa_tokenizer(seed, 3 + seed % 7, 1 + seed % 4), v, "random nfa " + std::to_string(seed));
  }
  const std::vector<std::string> fragments = {"a", "b", "c", "ab", "a+", "[ab]*c", "(ab)+", "b?c", "[a-c]{2}", "ca*b"};
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::string> patterns;
    const size_t count = 1 + rng() % 5;
    for (size_t i = 0; i < count; ++i) patterns.push_back(fragments[rng() % fragments.size()] + fragments[rng() % fragments.size()]);
    check_every_road(tokenizer_of(patterns), v, "random dfa " + std::to_string(round));
    check_every_road(nfa_tokenizer_of(patterns), v, "random components " + std::to_string(round));
  }
}

// Many demanded terminals: 20 take the batched walk's hashed merge index;
// 140 are more than its masks hold, so another collector serves them, and
// the interval-trie collector keeps terminal lists instead of masks.
TEST(PossibleMatchesDriver, WideDemandIsServedExactly) {
  for (int count : {20, 140}) {
    std::vector<std::string> patterns;
    std::vector<std::string> tokens = {"", "x", "y", "yy", "yx1"};
    for (int i = 0; i < count; ++i) {
      const std::string name = "x" + std::to_string(i);
      patterns.push_back(name + "y*");
      tokens.push_back(name);
      if (i % 7 == 0) tokens.push_back(name + "yy");
    }
    const vocab::Vocab v = vocab_of(tokens);
    const lexer::Tokenizer tok = tokenizer_of(patterns);
    ASSERT_EQ(demanded_terminals(tok).size(), static_cast<size_t>(count));
    check_every_road(tok, v, "wide dfa " + std::to_string(count));
    check_every_road(nfa_tokenizer_of(patterns), v, "wide nfa " + std::to_string(count));
  }
}

TEST(PossibleMatchesDriver, CollectorChoiceAndSwitches) {
  using C = PossibleMatchCollector;
  struct Case {
    const char* batched;
    const char* powerset;
    const char* sparse;
    bool scalar, eps;
    uint64_t queries, terminals, relevant;
    C expected;
  };
  const char* unset = nullptr;
  const std::vector<Case> cases = {
      {unset, unset, unset, true, true, 500, 300, 9000, C::IntervalTrie},
      {unset, unset, unset, true, false, 5, 3, 10, C::BatchedDemand},
      {unset, unset, unset, false, false, 5, 3, 10, C::SparseRoot},
      {unset, unset, unset, false, false, 129, 3, 10, C::IntervalTrie},
      {unset, unset, unset, false, false, 5, 17, 10, C::IntervalTrie},
      {"1", unset, unset, false, false, 5, 3, 10, C::BatchedDemand},
      {"1", unset, unset, false, false, 5, 129, 10, C::IntervalTrie},
      {"FALSE", unset, unset, true, false, 5, 3, 10, C::SparseRoot},
      {" 0", unset, unset, true, false, 5, 3, 10, C::BatchedDemand},
      {unset, unset, " 0", false, false, 5, 3, 10, C::SparseRoot},
      {unset, unset, "False", false, false, 5, 3, 10, C::IntervalTrie},
      {unset, unset, unset, false, true, 100000, 256, 65536, C::NfaPowerset},
      {unset, unset, unset, false, true, 100000, 257, 65536, C::SparseRoot},
      {unset, unset, unset, false, true, 100000, 9999, 12000, C::NfaPowerset},
      {unset, unset, unset, false, true, 5, 3, 65537, C::SparseRoot},
      {"1", " false ", unset, false, true, 5, 3, 10, C::SparseRoot},
      {unset, "yes", "0", false, true, 900, 900, 900000, C::NfaPowerset},
  };
  for (const Case& c : cases) {
    ScopedEnv b("ZORVANE_PM_BATCHED_DEMAND_COLLECT", c.batched ? std::optional<std::string>(c.batched) : std::nullopt);
    ScopedEnv p("ZORVANE_PM_NFA_POWERSET_COLLECT", c.powerset ? std::optional<std::string>(c.powerset) : std::nullopt);
    ScopedEnv s("ZORVANE_PM_SPARSE_ROOT_COLLECT", c.sparse ? std::optional<std::string>(c.sparse) : std::nullopt);
    EXPECT_EQ(choose_possible_match_collector(c.scalar, c.eps, c.queries, c.terminals, c.relevant), c.expected)
        << (c.batched ? c.batched : "-") << " " << (c.powerset ? c.powerset : "-") << " "
        << (c.sparse ? c.sparse : "-") << " scalar=" << c.scalar << " eps=" << c.eps << " q=" << c.queries
        << " t=" << c.terminals << " r=" << c.relevant;
  }
  {
    ScopedEnv limit("ZORVANE_PM_SPARSE_ROOT_MAX_STATES", "+64");
    EXPECT_EQ(choose_possible_match_collector(false, false, 65, 3, 10), C::IntervalTrie);
  }
  for (const char* value : {"-1", "", "many"}) {
    ScopedEnv limit("ZORVANE_PM_SPARSE_ROOT_MAX_STATES", value);
    EXPECT_EQ(choose_possible_match_collector(false, false, 128, 3, 10), C::SparseRoot) << value;
  }
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"1", true}, {"yes", true}, {"no", true}, {"", true}, {" FALSE ", false}, {"0", false}}) {
    ScopedEnv e("ZORVANE_PM_VOCAB_EQUIV", value);
    EXPECT_EQ(pm_vocab_equivalence_enabled(), on) << value.value_or("unset");
  }
  for (const auto& [value, mode] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "fast"}, {" 1", "fast"}, {"TRUE", "naive"}, {"1", "naive"}, {"yes", "fast"}}) {
    ScopedEnv e("ZORVANE_PM_VOCAB_EQUIV_NAIVE", value);
    EXPECT_EQ(pm_vocab_equivalence_mode(false), mode) << value.value_or("unset");
    EXPECT_EQ(pm_vocab_equivalence_mode(true), "nfa_exact");
  }
}

TEST(PossibleMatchesDriver, NothingDemandedAndDynamicOnly) {
  // "ab" never stays in the possible future of the state that matches it.
  const lexer::Tokenizer tok = tokenizer_of({"ab"});
  const vocab::Vocab v = vocab_of({"a", "ab", "b"});
  ConstraintPossibleMatchesComputation c;
  compute_constraint_possible_matches_for_vocab_impl(c, tok, v, false, nullptr);
  ASSERT_TRUE(demanded_terminals(tok).empty());
  EXPECT_TRUE(c.possible_matches_complete);
  EXPECT_TRUE(c.possible_matches.artifact.empty());
  EXPECT_EQ(c.possible_matches.id_map.tokenizer_states.num_internal(), 0u);
  EXPECT_EQ(c.possible_matches.id_map.tokenizer_states.original_to_internal,
            std::vector<uint32_t>(tok.num_states(), artifact::kUnmapped));
  EXPECT_EQ(c.possible_matches.id_map.vocab_tokens.original_to_internal.size(), v.entries().size());
  EXPECT_FALSE(c.dynamic_mask_vocab.initialized);
  ConstraintPossibleMatchesComputation d;
  compute_constraint_possible_matches_for_vocab_impl(d, tokenizer_of({"a+"}), v, true, nullptr);
  EXPECT_FALSE(d.possible_matches_complete);
  EXPECT_TRUE(d.possible_matches.artifact.empty());
  EXPECT_EQ(d.collect_ms, 0.0);
  for (uint32_t x : d.possible_matches.id_map.vocab_tokens.original_to_internal) EXPECT_EQ(x, artifact::kUnmapped);
  EXPECT_EQ(d.possible_matches.id_map.vocab_tokens.original_to_internal.size(), v.entries().size());
}

TEST(PossibleMatchesDriver, SingleTerminalCompletionFromL1) {
  const weight::Weight w = weight::Weight::from_token_set_for_tsid(0, weight::RangeSet::from_values({2, 3}));
  auto l1_with = [&](std::vector<weighted_automata::Label> labels) {
    weighted_automata::DWA dwa;
    for (auto label : labels) dwa.add_transition(0, label, dwa.add_state(), w);
    MappedTerminalAutomaton mapped{weighted_automata::TerminalAutomaton(std::move(dwa)), {}};
    mapped.id_map.tokenizer_states.original_to_internal = {0};
    mapped.id_map.tokenizer_states.internal_to_originals = {{0}};
    return std::optional<MappedTerminalAutomaton>(std::move(mapped));
  };
  auto placeholder = [] {
    ConstraintPossibleMatchesComputation c;
    c.possible_matches_complete = false;
    c.collect_ms = 5;
    return c;
  };
  const std::optional<MappedTerminalAutomaton> none;
  auto done = complete_single_use_terminal_possible_matches_from_l1(l1_with({4}), none, none, placeholder());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->possible_matches_complete);
  EXPECT_EQ(done->collect_ms, 0.0);
  ASSERT_EQ(done->possible_matches.artifact.size(), 1u);
  EXPECT_TRUE(done->possible_matches.artifact.at(4) == w);
  EXPECT_EQ(done->possible_matches.id_map.tokenizer_states.original_to_internal, (std::vector<uint32_t>{0}));

  auto complete = placeholder();
  complete.possible_matches_complete = true;
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(l1_with({4}), none, none, complete));
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(l1_with({4}), l1_with({4}), none, placeholder()));
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(l1_with({4}), none, l1_with({4}), placeholder()));
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(l1_with({}), none, none, placeholder()));
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(l1_with({4, 5}), none, none, placeholder()));
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(l1_with({-3}), none, none, placeholder()));
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(none, none, none, placeholder()));
  MappedTerminalAutomaton nwa{weighted_automata::TerminalAutomaton(weighted_automata::NWA()), {}};
  EXPECT_FALSE(complete_single_use_terminal_possible_matches_from_l1(nwa, none, none, placeholder()));
}

// A vocabulary of nested tokens a, aa, aaa, ... makes the prefix tree one
// level deeper per token. A road that walks that deep stops with an internal
// invariant error past its depth limit instead of overflowing the stack (the
// batched walk drops its rows early here and finishes).
TEST(PossibleMatchesDriver, DeepNestedVocabularyStopsCleanly) {
  const lexer::Tokenizer tok = tokenizer_of({"a+", "b"});
  for (const auto& [length, deep] : std::vector<std::pair<size_t, bool>>{{300, false}, {2100, true}}) {
    std::vector<std::string> tokens;
    for (size_t i = 1; i <= length; ++i) tokens.push_back(std::string(i, 'a'));
    for (size_t i = 1; i <= length; i += 2) tokens.push_back(std::string(i, 'a') + "b");
    const vocab::Vocab v = vocab_of(tokens);
    int stopped = 0;
    for (const Road& road : roads()) {
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (const auto& [name, value] : road.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
      ConstraintPossibleMatchesComputation c;
      try {
        compute_constraint_possible_matches_for_vocab_impl(c, tok, v, false, nullptr);
        EXPECT_TRUE(c.possible_matches_complete) << road.name;
      } catch (const invariant::InternalInvariantViolation&) {
        ++stopped;
      }
    }
    EXPECT_EQ(stopped > 0, deep) << length;
  }
}

// The powerset view steps only bytes that occur in some token, and a byte
// class shares the successors computed for its smallest present byte.
TEST(PossibleMatchesDriver, PowersetViewBytesAndByteClasses) {
  const vocab::Vocab v = vocab_of({"a", "ab", "ba", "aab", "b", "", "bb"});  // no 'c'
  auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(v);
  uint32_t seed = 1;
  while (delayed_terminal_demand(random_nfa_tokenizer(seed, 6, 2)).demanded.is_empty()) ++seed;
  const lexer::Tokenizer tok = random_nfa_tokenizer(seed, 6, 2);
  ASSERT_TRUE(tok.has_epsilon_transitions());
  const DelayedTerminalDemand demand = delayed_terminal_demand(tok);
  const PossibleMatchPowersetView plain = build_possible_match_powerset_view(tok, demand, *artifacts.ordered_vocab, nullptr);
  EXPECT_EQ(plain.byte_groups.size(), 2u);
  for (uint32_t view = 0; view < plain.num_view_states(); ++view) EXPECT_EQ(plain.columns['c'][view], kNone);
  // Every byte in its own class: the same view.
  ByteClassTable identity;
  for (int b = 0; b < 256; ++b) identity[b] = static_cast<uint8_t>(b);
  const PossibleMatchPowersetView same = build_possible_match_powerset_view(tok, demand, *artifacts.ordered_vocab, &identity);
  EXPECT_EQ(same.columns, plain.columns);
  // 'a' and 'b' in one class: 'b' copies the row entries computed for 'a'.
  ByteClassTable merged{};
  const PossibleMatchPowersetView grouped = build_possible_match_powerset_view(tok, demand, *artifacts.ordered_vocab, &merged);
  ASSERT_EQ(grouped.byte_groups.size(), 1u);
  EXPECT_EQ(grouped.byte_groups[0].first, 'a');
  EXPECT_EQ(grouped.columns['a'], grouped.columns['b']);
  // The driver with a faithful byte-class table answers as without one.
  ScopedEnv powerset("ZORVANE_PM_NFA_POWERSET_COLLECT", "1");
  ConstraintPossibleMatchesComputation with_classes;
  compute_constraint_possible_matches_for_vocab_impl(with_classes, tok, v, false, &identity);
  expect_brute_force(with_classes, tok, v, "byte classes");
}

TEST(PossibleMatchesDriver, NormalizeTokenRanges) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> in, out;
  };
  const std::vector<Case> cases = {
      {{{5, 7}, {1, 3}, {4, 4}}, {{1, 7}}},
      {{{0, 4294967295u}, {4294967295u, 4294967295u}}, {{0, 4294967295u}}},
      {{{1, 2}, {4, 5}}, {{1, 2}, {4, 5}}},
      {{}, {}},
  };
  for (auto c : cases) {
    normalize_token_ranges(c.in);
    EXPECT_EQ(c.in, c.out);
  }
  EXPECT_EQ(used_state_class_ids({3, 4294967295u, 1, 3}), (std::vector<uint32_t>{1, 3}));
}

}  // namespace
}  // namespace zorvane::compiler::constraint_possible_matches
