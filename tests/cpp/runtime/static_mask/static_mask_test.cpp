// The static mask strategies against a brute-force reading of hand-built
// parser DWAs: every stack of every entry is enumerated, and a token is
// allowed when some DWA path down some stack allows it (a final weight at
// the state reached, or the top state's acceptance, with the token in the
// stack's seed and in every transition weight on the way). The queue walk,
// the single-path strategy and the full fill must all equal that reading.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/state_internals.hpp"
#include "zorvane/runtime/static_mask/blocked_seeds.hpp"
#include "zorvane/runtime/static_mask/parser_dwa_queries.hpp"
#include "zorvane/runtime/static_mask/static_mask_fill.hpp"

namespace zorvane::runtime::static_mask {
namespace {

using glr::TerminalsDisallowed;
using weight::Weight;
using Stack = ParserGss::Stack;  // bottom first, accumulator

constexpr uint32_t kTokens = 150;  // internal tokens: three 64-bit words
constexpr uint32_t kDefault = kDefaultLabel;

// A record with a real tokenizer (the state map's keys must be lexer
// states) whose static tables the tests set by hand. Internal token i is
// vocabulary token i; tokenizer state s has the one TSID s % 3.
Constraint base_record() {
  std::vector<std::string> words;
  for (uint32_t i = 0; i < kTokens; ++i) words.push_back("t" + std::to_string(i));
  Result<Constraint> c = zorvane::testing::constraint_from_zorv(
      "start s;\nnt s ::= 'a' 'b' 'c' | 'b' 'c';\n", zorvane::testing::vocab_of(words));
  EXPECT_TRUE(c) << c.error();
  Constraint r = std::move(*c);
  r.runtime_backend = ConstraintRuntimeBackend::Static;
  const uint32_t states = r.tokenizer->num_states();
  r.state_to_internal_tsid.clear();
  for (uint32_t s = 0; s < states; ++s) r.state_to_internal_tsid.push_back(s % 3);
  r.internal_token_to_tokens.clear();
  for (uint32_t i = 0; i < kTokens; ++i) r.internal_token_to_tokens.push_back({i});
  auto& road = r.static_road();
  road.internal_token_dense_words = (kTokens + 63) / 64;
  std::vector<uint64_t> universe(road.internal_token_dense_words, 0);
  for (uint32_t i = 0; i < kTokens; ++i) universe[i / 64] |= uint64_t{1} << (i % 64);
  road.seed_universe_dense = std::make_shared<const std::vector<uint64_t>>(universe);
  road.possible_matches_complete = true;
  return r;
}

Weight weight_of(const std::map<uint32_t, std::vector<uint32_t>>& per_tsid) {
  return Weight::from_per_tsid_token_sets(per_tsid);
}

ConstraintState state_over(const std::shared_ptr<const Constraint>& c,
                           const std::vector<std::pair<uint32_t, std::vector<Stack>>>& entries) {
  ParserStateMap map;
  for (const auto& [ts, stacks] : entries) map.push(ts, ParserGss::from_stacks(stacks));
  return detail::StateInternals::make(c.get(), c, std::move(map), 256);
}

// ---- brute force ----

bool weight_has(const Weight& w, uint32_t tsid, uint32_t token) {
  if (w.is_full()) return true;
  return w.tokens_for_tsid(tsid).contains(token);
}

const weighted_automata::WeightedTarget* step(const weighted_automata::DWA& dwa, uint32_t q, uint32_t label) {
  const auto& row = dwa.states()[q].transitions;
  if (const auto* t = row.find(static_cast<int32_t>(label))) return t;
  return row.find(static_cast<int32_t>(kDefault));
}

std::set<uint32_t> brute_force(const Constraint& c, const ConstraintState& s) {
  const auto& road = c.static_road();
  const weighted_automata::DWA& dwa = road.parser_dwa;
  std::set<uint32_t> out;
  for (const auto& [ts, gss] : s.state_map()) {
    std::optional<std::vector<Stack>> stacks = gss.to_stacks(10000);
    EXPECT_TRUE(stacks);
    const uint32_t tsid = c.state_to_internal_tsid[ts];
    for (const auto& [bottom_first, acc] : *stacks) {
      std::vector<uint32_t> top_first(bottom_first.rbegin(), bottom_first.rend());
      std::set<uint32_t> blocked;
      for (const auto& [st, term] : acc.pairs()) {
        auto it = road.seed_terminal_dense.find({st, term});
        if (it == road.seed_terminal_dense.end()) continue;
        for (uint32_t i = 0; i < kTokens; ++i) {
          if (((*it->second)[i / 64] >> (i % 64)) & 1) blocked.insert(i);
        }
      }
      for (uint32_t tok = 0; tok < kTokens; ++tok) {
        if (blocked.count(tok)) continue;
        bool allowed = false;
        if (!top_first.empty()) {
          auto ta = road.parser_top_accept.find(static_cast<int32_t>(top_first[0]));
          if (ta == road.parser_top_accept.end()) ta = road.parser_top_accept.find(static_cast<int32_t>(kDefault));
          if (ta != road.parser_top_accept.end() && weight_has(ta->second, tsid, tok)) allowed = true;
        }
        uint32_t q = dwa.start_state();
        for (size_t k = 0;; ++k) {
          std::optional<Weight> fin = dwa.states()[q].final_weight;
          if (q == dwa.start_state() && road.parser_start_final_override) {
            fin = road.parser_start_final_override->is_empty() ? std::nullopt : road.parser_start_final_override;
          }
          if (fin && weight_has(*fin, tsid, tok)) allowed = true;
          if (allowed || k == top_first.size()) break;
          const auto* t = step(dwa, q, top_first[k]);
          if (t == nullptr || !weight_has(t->weight, tsid, tok)) break;
          q = t->target;
        }
        if (allowed) out.insert(tok);
      }
    }
  }
  return out;
}

std::set<uint32_t> bits(std::span<const uint32_t> words) {
  std::set<uint32_t> out;
  for (uint32_t i = 0; i < words.size() * 32; ++i) {
    if ((words[i / 32] >> (i % 32)) & 1) out.insert(i);
  }
  return out;
}

// ---- random fixtures ----

struct Rng {
  std::mt19937 gen;
  explicit Rng(uint32_t seed) : gen(seed) {}
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  Weight weight() {
    if (chance(8)) return Weight::all();
    std::map<uint32_t, std::vector<uint32_t>> m;
    for (uint32_t t = 0; t < 3; ++t) {
      if (chance(25)) continue;
      std::vector<uint32_t>& toks = m[t];
      uint32_t a = below(kTokens);
      uint32_t b = std::min(kTokens - 1, a + below(90));
      for (uint32_t i = a; i <= b; ++i) {
        if (!chance(15)) toks.push_back(i);
      }
      if (toks.empty()) m.erase(t);
    }
    if (m.empty()) m[below(3)] = {below(kTokens)};
    return weight_of(m);
  }
};

constexpr uint32_t kLabels = 5;

void random_tables(Constraint& c, Rng& rng) {
  auto& road = c.static_road();
  weighted_automata::DWA dwa;
  const uint32_t n = 2 + rng.below(5);
  while (dwa.num_states() < n) dwa.add_state();
  for (uint32_t q = 0; q < n; ++q) {
    for (uint32_t l = 0; l < kLabels; ++l) {
      if (rng.chance(55)) dwa.add_transition(q, static_cast<int32_t>(l), rng.below(n), rng.weight());
    }
    if (rng.chance(15)) dwa.add_transition(q, static_cast<int32_t>(kDefault), rng.below(n), rng.weight());
    if (rng.chance(50)) dwa.set_final_weight(q, rng.weight());
  }
  road.parser_dwa = std::move(dwa);
  road.parser_top_accept.clear();
  for (uint32_t l = 0; l < kLabels; ++l) {
    if (rng.chance(30)) road.parser_top_accept.emplace(static_cast<int32_t>(l), rng.weight());
  }
  road.parser_start_final_override.reset();
  if (rng.chance(15)) road.parser_start_final_override = rng.chance(50) ? Weight::empty() : rng.weight();
  road.seed_terminal_dense.clear();
  for (uint32_t k = 0; k < 3; ++k) {
    std::vector<uint64_t> w(road.internal_token_dense_words, 0);
    for (uint32_t i = 0; i < kTokens; ++i) {
      if (rng.chance(20)) w[i / 64] |= uint64_t{1} << (i % 64);
    }
    road.seed_terminal_dense.emplace(std::make_pair(k, 7u), std::make_shared<const std::vector<uint64_t>>(w));
  }
}

std::vector<std::pair<uint32_t, std::vector<Stack>>> random_entries(Rng& rng, uint32_t max_depth) {
  std::vector<std::pair<uint32_t, std::vector<Stack>>> entries;
  for (uint32_t ts = 0; ts < 3; ++ts) {
    if (rng.chance(30)) continue;
    std::vector<Stack> stacks;
    const uint32_t count = 1 + rng.below(4);
    for (uint32_t k = 0; k < count; ++k) {
      std::vector<uint32_t> st;
      const uint32_t len = rng.below(max_depth + 1);
      // Shared bottoms make the graph share lower nodes.
      for (uint32_t d = 0; d < len; ++d) st.push_back(d < 2 ? d : rng.below(kLabels));
      TerminalsDisallowed acc;
      if (rng.chance(40)) acc = acc.with_insert(rng.below(3), 7);
      stacks.emplace_back(std::move(st), acc);
    }
    entries.emplace_back(ts, std::move(stacks));
  }
  if (entries.empty()) entries.push_back({0, {Stack{{1, 2}, TerminalsDisallowed()}}});
  return entries;
}

TEST(StaticMask, QueueWalkSinglePathAndFillEqualBruteForce) {
  int single_answered = 0;
  int nonempty = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Rng rng(seed);
    Constraint record = base_record();
    ASSERT_GE(record.tokenizer->num_states(), 3u);
    random_tables(record, rng);
    // A start final weight for a TSID no stack has: every stack merges, so
    // the single path never needs to ask whether the state may end.
    if (!record.static_road().parser_start_final_override &&
        !record.static_road().parser_dwa.states()[0].final_weight) {
      record.static_road().parser_dwa.set_final_weight(0, weight_of({{9, {0}}}));
    }
    auto c = std::make_shared<const Constraint>(std::move(record));
    ConstraintState s = state_over(c, random_entries(rng, 6));
    const std::set<uint32_t> expected = brute_force(*c, s);
    if (!expected.empty()) ++nonempty;
    const size_t n = detail::body_word_count(*c);

    std::vector<uint32_t> queue(n, 0xFFFFFFFFu);
    ASSERT_TRUE(fill_mask_uncached_queue(s, queue));
    EXPECT_EQ(bits(queue), expected) << "queue walk, seed " << seed;

    std::vector<uint32_t> single(n, 0xFFFFFFFFu);
    Result<bool> answered = try_fill_mask_single_path_direct(s, single);
    ASSERT_TRUE(answered);
    if (*answered) {
      ++single_answered;
      EXPECT_EQ(bits(single), expected) << "single path, seed " << seed;
    }

    Result<std::vector<uint32_t>> full = s.mask();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(bits(*full), expected) << "fill_mask, seed " << seed;
  }
  EXPECT_GT(single_answered, 200);
  EXPECT_GT(nonempty, 200) << "the fixtures must allow tokens";
}

// Deep stacks with shared bottoms make the queue merge work that reaches
// one DWA state along several routes.
TEST(StaticMask, QueueWalkOnDeepSharedStacks) {
  Rng rng(77);
  for (int round = 0; round < 60; ++round) {
    Constraint record = base_record();
    random_tables(record, rng);
    auto c = std::make_shared<const Constraint>(std::move(record));
    ConstraintState s = state_over(c, random_entries(rng, 12));
    std::vector<uint32_t> words(detail::body_word_count(*c), 0);
    ASSERT_TRUE(fill_mask_uncached_queue(s, words));
    EXPECT_EQ(bits(words), brute_force(*c, s)) << "round " << round;
  }
}


// Stack-top acceptance and DWA steps: own entries first, then the domain
// label, then the default label 2147483646; the start-state override.
TEST(ParserDwaQueries, OwnEntryThenDomainLabelThenDefault) {
  Constraint r = base_record();
  auto& road = r.static_road();
  const Weight a = weight_of({{0, {1}}});
  const Weight b = weight_of({{0, {2}}});
  const Weight d = weight_of({{0, {3}}});
  weighted_automata::DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.add_transition(0, 4, 1, a);
  dwa.add_transition(0, 9, 2, b);  // domain label of symbol 5
  dwa.add_transition(0, static_cast<int32_t>(kDefault), 0, d);
  dwa.set_final_weight(0, a);
  road.parser_dwa = std::move(dwa);
  r.parser_state_domain_labels = {kNoDomainLabel, kNoDomainLabel, kNoDomainLabel, kNoDomainLabel, 9, 9};
  road.parser_top_accept.emplace(4, a);
  road.parser_top_accept.emplace(static_cast<int32_t>(kDefault), d);
  road.parser_top_accept_parts.emplace(4, std::vector<Weight>{a, b});

  struct Case {
    uint32_t symbol;
    std::optional<uint32_t> target;
  };
  for (const Case& k : std::vector<Case>{{4, 1}, {5, 2}, {3, 0}, {100, 0}}) {
    auto t = runtime_parser_dwa_transition(r, 0, k.symbol);
    ASSERT_EQ(t.has_value(), k.target.has_value()) << k.symbol;
    if (t) EXPECT_EQ(t->first, *k.target) << k.symbol;
  }
  EXPECT_FALSE(runtime_parser_dwa_transition(r, 1, 4)) << "state 1 has no row";
  EXPECT_FALSE(runtime_parser_dwa_transition(r, 7, 4)) << "no such state";

  EXPECT_TRUE(&runtime_parser_top_accept(r, 4)->weight() == &road.parser_top_accept.at(4));
  EXPECT_TRUE(runtime_parser_top_accept(r, 2)->weight() == d);
  EXPECT_EQ(runtime_parser_top_accept_parts(r, 4).size(), 2u);
  EXPECT_TRUE(runtime_parser_top_accept_parts(r, 2).empty());

  EXPECT_TRUE(runtime_parser_final_weight(r, 0)->weight() == a);
  road.parser_start_final_override = b;
  EXPECT_TRUE(runtime_parser_final_weight(r, 0)->weight() == b);
  road.parser_start_final_override = Weight::empty();
  EXPECT_FALSE(runtime_parser_final_weight(r, 0)) << "an empty override means no final weight";
  EXPECT_FALSE(runtime_parser_final_weight(r, 1));
}


// A stack's accumulator: the universe itself (shared) without exclusions,
// the universe minus the blocked tokens otherwise, nothing when all are
// blocked; a pair missing from the precomputed table blocks nothing when
// the possible matches are complete.
TEST(BlockedSeeds, AccumulatorOfAStack) {
  Constraint r = base_record();
  auto& road = r.static_road();
  std::vector<uint64_t> blocked(road.internal_token_dense_words, 0);
  blocked[0] = 0b1010;
  road.seed_terminal_dense.emplace(std::make_pair(1u, 4u), std::make_shared<const std::vector<uint64_t>>(blocked));
  road.seed_terminal_dense.emplace(std::make_pair(1u, 5u), road.seed_universe_dense);

  Result<std::optional<DenseMaskAcc>> free = terminals_disallowed_to_dense_acc(r, TerminalsDisallowed(), 1);
  ASSERT_TRUE(free && *free);
  ASSERT_EQ((*free)->entries().size(), 1u);
  EXPECT_EQ((*free)->entries()[0].tsid, 1u);
  EXPECT_EQ((*free)->entries()[0].words, road.seed_universe_dense) << "shared, not copied";

  Result<std::optional<DenseMaskAcc>> some =
      terminals_disallowed_to_dense_acc(r, TerminalsDisallowed().with_insert(1, 4).with_insert(1, 9), 1);
  ASSERT_TRUE(some && *some);
  std::vector<uint64_t> expected = *road.seed_universe_dense;
  expected[0] &= ~uint64_t{0b1010};
  EXPECT_EQ(*(*some)->entries()[0].words, expected) << "(1, 9) is missing and blocks nothing";

  Result<std::optional<DenseMaskAcc>> none = terminals_disallowed_to_dense_acc(r, TerminalsDisallowed().with_insert(1, 5), 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(road.seed_terminal_dense_fallback->sets.empty()) << "complete matches never reach the engine";
}

}  // namespace
}  // namespace zorvane::runtime::static_mask
