// The symbolic equivalence check of terminal DWAs on their own id maps.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l2p/terminal_dwa_equivalence/terminal_dwa_equivalence.hpp"

namespace zorvane::terminal_dwa::l2p::terminal_dwa_equivalence {
namespace {

using artifact::InternalIdMap;
using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using test_support::ScopedEnv;
using weighted_automata::DWA;
using weighted_automata::Weight;

constexpr uint32_t X = kUnmapped;

InternalIdMap id_map(std::vector<uint32_t> states, uint32_t state_classes, std::vector<uint32_t> tokens,
                     uint32_t token_classes) {
  InternalIdMap m;
  m.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(states), state_classes);
  m.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(tokens), token_classes);
  return m;
}

Weight w(const std::map<uint32_t, std::vector<uint32_t>>& entries) { return Weight::from_per_tsid_token_sets(entries); }

// Baseline: states {0,1} -> class 0, {2} -> 1; tokens {0,2} -> 0, {1} -> 1,
// {3} -> 2. Reading 5 then 7 is accepted for (state 0 or 1, token 0 or 2);
// reading 5 alone for the coordinates of its weight.
struct Fixture {
  InternalIdMap baseline_map = id_map({0, 0, 1}, 2, {0, 1, 0, 2}, 3);
  // The same classes numbered differently.
  InternalIdMap candidate_map = id_map({1, 1, 0}, 2, {2, 1, 2, 0}, 3);
  DWA baseline;
  Fixture() {
    baseline.add_state();
    baseline.add_state();
    baseline.add_transition(0, 5, 1, w({{0, {0}}, {1, {1, 2}}}));
    baseline.set_final_weight(1, Weight::all());
    baseline.add_transition(1, 7, 2, w({{0, {0}}}));
    baseline.set_final_weight(2, w({{0, {0}}}));
  }
  // The baseline's language over `candidate_map`, with states renumbered
  // (start 2); `final_after_7` drops the last final weight.
  DWA candidate(bool final_after_7 = true, bool final_start = false) const {
    DWA d;
    d.add_state();
    d.add_state();
    d.set_start_state(2);
    d.add_transition(2, 5, 0, w({{1, {2}}, {0, {0, 1}}}));
    d.set_final_weight(0, Weight::all());
    d.add_transition(0, 7, 1, w({{1, {2}}}));
    if (final_after_7) d.set_final_weight(1, w({{1, {2}}}));
    if (final_start) d.set_final_weight(2, Weight::all());
    return d;
  }
};

TEST(TerminalDwaEquivalence, RenumberedClassesAndStatesAreEquivalent) {
  Fixture f;
  EXPECT_EQ(compare(f.baseline, f.baseline_map, f.candidate(), f.candidate_map), std::nullopt);
  EXPECT_EQ(compare(f.candidate(), f.candidate_map, f.baseline, f.baseline_map), std::nullopt);
}

TEST(TerminalDwaEquivalence, WitnessesAreShortestAndPrintedAsSpecified) {
  Fixture f;
  EXPECT_EQ(compare(f.baseline, f.baseline_map, f.candidate(false), f.candidate_map),
            "state=0 token=0 word=[5, 7] baseline_accepts=true candidate_accepts=false");
  // The start states disagree: the empty word is the witness.
  EXPECT_EQ(compare(f.baseline, f.baseline_map, f.candidate(true, true), f.candidate_map),
            "state=0 token=0 word=[] baseline_accepts=false candidate_accepts=true");
}

// label 1 with the full weight into a state whose final weight is full.
DWA full_step() {
  DWA d;
  d.add_state();
  d.add_transition(0, 1, 1, Weight::all());
  d.set_final_weight(1, Weight::all());
  return d;
}

TEST(TerminalDwaEquivalence, FullWeightsEnableOnlyMappedCoordinates) {
  // Token 1 is mapped on the baseline side only: only that side accepts it.
  const auto witness = compare(full_step(), id_map({0}, 1, {0, 1}, 2), full_step(), id_map({0}, 1, {0}, 1));
  EXPECT_EQ(witness, "state=0 token=1 word=[1] baseline_accepts=true candidate_accepts=false");
  // Mapped alike on both sides (into differently sized classes): equivalent.
  EXPECT_EQ(compare(full_step(), id_map({0, 0}, 1, {0, 1}, 1), full_step(), id_map({0, 1}, 2, {1, 0}, 2)),
            std::nullopt);
}

TEST(TerminalDwaEquivalence, EmptyJointDomainIsEquivalentWithoutSearch) {
  DWA empty;
  EXPECT_EQ(compare(full_step(), id_map({0}, 1, {}, 0), empty, id_map({0}, 1, {}, 0)), std::nullopt);
  EXPECT_EQ(compare(full_step(), id_map({X}, 0, {0}, 1), empty, id_map({}, 0, {0}, 1)), std::nullopt);
}

TEST(TerminalDwaEquivalence, CoordinateDomainKeepsOnePairAtItsSmallestOriginal) {
  const auto d = JointCoordinateDomain::build(std::vector<uint32_t>{0, X, 0, 1, 1},
                                              std::vector<uint32_t>{2, 0, 2, 2, 2, 1});
  EXPECT_EQ(d.coordinates, (std::vector<JointCoordinate>{{0, 0, 2}, {1, X, 0}, {3, 1, 2}, {5, X, 1}}));
  EXPECT_EQ(d.left_to_joint, (std::vector<std::vector<uint32_t>>{{0}, {2}}));
  EXPECT_EQ(d.right_to_joint, (std::vector<std::vector<uint32_t>>{{1}, {3}, {0, 2}}));
}

TEST(TerminalDwaEquivalence, RenderersWriteOriginalIds) {
  Fixture f;
  EXPECT_EQ(render_weight(f.baseline_map, w({{0, {0}}, {1, {1, 2}}})),
            "tsid[0..=0](states {0, 1}) -> tokens {0, 2}; tsid[1..=1](states {2}) -> tokens {1, 3}");
  EXPECT_EQ(render_weight(f.baseline_map, Weight::all()), "ALL");
  EXPECT_EQ(render_weight(f.baseline_map, Weight::empty()), "EMPTY");
  std::string map_text;
  render_id_map(map_text, id_map({0, 0}, 1, {1, 0}, 2));
  EXPECT_EQ(map_text,
            "  tokenizer_states: 2 original -> 1 internal classes\n"
            "    internal 0 <- originals [0, 1]\n"
            "  vocab_tokens: 2 original -> 2 internal classes\n"
            "    internal 0 <- originals [1]\n"
            "    internal 1 <- originals [0]\n"
            "\n");
  std::string dwa_text;
  render_dwa(dwa_text, full_step(), id_map({0}, 1, {0}, 1));
  EXPECT_EQ(dwa_text,
            "  start_state=0 num_states=2\n"
            "  state 0: final=none\n"
            "    --1--> 1  weight=ALL\n"
            "  state 1: final=ALL\n"
            "\n");
  const MismatchWitness witness{0, 0, {5, 7}, true, false};
  std::string trace;
  render_trace(trace, "candidate", f.candidate(false), f.candidate_map, witness);
  EXPECT_EQ(trace,
            "  [candidate] start state = Some(2)\n"
            "  [candidate] step 0: label=5 from Some(2) -> raw_target=Some(0) enabled_target=Some(0) (restricted to "
            "state=0 token=0)\n"
            "  [candidate] step 1: label=7 from Some(0) -> raw_target=Some(1) enabled_target=Some(1) (restricted to "
            "state=0 token=0)\n"
            "  [candidate] final state=Some(1) final_weight=none accepts=false\n"
            "\n");
}

TEST(TerminalDwaEquivalence, WitnessDumpOnlyForExactlyOne) {
  Fixture f;
  const DWA candidate = f.candidate(false);
  for (const char* value : {"true", "01", "1"}) {
    ScopedEnv env("ZORVANE_TI_DUMP_WITNESS", value);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(compare(f.baseline, f.baseline_map, candidate, f.candidate_map).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    if (std::string(value) != "1") {
      EXPECT_EQ(err, "") << value;
      continue;
    }
    EXPECT_EQ(err.rfind("===== ZORVANE_TI_DUMP_WITNESS =====\nwitness: state=0 token=0 word=[5, 7] ", 0), 0u);
    for (const char* part : {"restriction: original_state=0 original_token=0\n",
                             "word (terminal labels): [5, 7]\n\n----- baseline id map (TI-off reference) -----\n",
                             "----- candidate DWA (TI-on) -----\n", "  [baseline] final state=Some(2)",
                             "===== END ZORVANE_TI_DUMP_WITNESS =====\n"})
      EXPECT_NE(err.find(part), std::string::npos) << part;
  }
}

// Random small acyclic DWAs over random id maps, checked against a brute
// force over every word: the verdict agrees, and a witness is a real,
// shortest difference for its coordinate.
struct RandomSide {
  DWA dwa;
  InternalIdMap map;
};

RandomSide random_side(std::mt19937& rng, uint32_t states, uint32_t tokens) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  RandomSide side;
  const uint32_t state_classes = 1 + pick(states);
  const uint32_t token_classes = 1 + pick(tokens);
  std::vector<uint32_t> so(states), to(tokens);
  for (auto& c : so) c = pick(4) == 0 ? X : pick(state_classes);
  for (auto& c : to) c = pick(4) == 0 ? X : pick(token_classes);
  side.map = id_map(so, state_classes, to, token_classes);
  auto random_weight = [&] {
    if (pick(8) == 0) return Weight::all();
    std::map<uint32_t, std::vector<uint32_t>> e;
    for (uint32_t s = 0; s < state_classes; ++s)
      for (uint32_t t = 0; t < token_classes; ++t)
        if (pick(3) != 0) e[s].push_back(t);
    return w(e);
  };
  const uint32_t n = 1 + pick(4);
  for (uint32_t i = 1; i < n; ++i) side.dwa.add_state();
  for (uint32_t s = 0; s < n; ++s) {
    for (int32_t label = 0; label < 3; ++label)
      if (s + 1 < n && pick(2) == 0) side.dwa.add_transition(s, label, s + 1 + pick(n - s - 1), random_weight());
    if (pick(2) == 0) side.dwa.set_final_weight(s, random_weight());
  }
  return side;
}

bool accepts(const RandomSide& side, const std::vector<int32_t>& word, uint32_t state, uint32_t token) {
  const auto& so = side.map.tokenizer_states.original_to_internal;
  const auto& to = side.map.vocab_tokens.original_to_internal;
  if (state >= so.size() || token >= to.size() || so[state] == X || to[token] == X) return false;
  const Weight wt = side.dwa.eval_word(word);
  return wt.is_full() || wt.tokens_for_tsid(so[state]).contains(to[token]);
}

TEST(TerminalDwaEquivalence, AgreesWithBruteForceOnRandomAutomata) {
  std::mt19937 rng(7);
  std::vector<std::vector<int32_t>> words = {{}};
  for (size_t i = 0; i < words.size() && words[i].size() < 3; ++i)
    for (int32_t label = 0; label < 3; ++label) {
      auto next = words[i];
      next.push_back(label);
      words.push_back(next);
    }
  int differing = 0;
  for (int round = 0; round < 300; ++round) {
    const RandomSide a = random_side(rng, 4, 5);
    // Half the rounds compare a side with a copy of itself.
    RandomSide b = random_side(rng, 4, 5);
    if (round % 2 == 0) b = a;
    const auto witness = find_mismatch(a.dwa, a.map, b.dwa, b.map);
    bool brute_differs = false;
    for (const auto& word : words)
      for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t t = 0; t < 5; ++t) brute_differs |= accepts(a, word, s, t) != accepts(b, word, s, t);
    ASSERT_EQ(witness.has_value(), brute_differs) << "round " << round;
    if (!witness) continue;
    ++differing;
    EXPECT_EQ(accepts(a, witness->word, witness->state, witness->token), witness->baseline_accepts);
    EXPECT_EQ(accepts(b, witness->word, witness->state, witness->token), witness->candidate_accepts);
    EXPECT_NE(witness->baseline_accepts, witness->candidate_accepts);
    for (const auto& word : words) {
      if (word.size() < witness->word.size()) {
        EXPECT_EQ(accepts(a, word, witness->state, witness->token), accepts(b, word, witness->state, witness->token));
      }
    }
  }
  EXPECT_GT(differing, 0);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p::terminal_dwa_equivalence
