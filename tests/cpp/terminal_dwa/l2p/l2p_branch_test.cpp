// The L2P branch on small grammars against a brute-force run of every token
// through the lexer, and the branch's modes and switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"
#include "zorvane/terminal_dwa/l2p/driver/l2p_branch.hpp"
#include "zorvane/terminal_dwa/l2p/driver/l2p_switches.hpp"
#include "zorvane/terminal_dwa/l2p/driver/nwa_paths.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/terminal_dwa_equivalence/terminal_dwa_equivalence.hpp"
#include "zorvane/terminal_dwa/scope/boundary_ownership.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;
using Word = std::vector<int32_t>;

// The terminal sequences a token produces from a lexer state: every terminal
// ends at its last match inside the token (an earlier match of the same
// terminal is taken over by the later one) and the lexer restarts there; the
// last terminal is matched exactly at the token's end or still possible in
// the state where the token ends. An ignore terminal after the first
// position leaves no label.
class TerminalSequenceOracle {
 public:
  TerminalSequenceOracle(const lexer::Tokenizer& tokenizer, std::optional<uint32_t> ignore)
      : view_(equivalence::FlatDfa::from_tokenizer(tokenizer)), ignore_(ignore) {}

  std::set<Word> words(uint32_t state, const std::string& token) const {
    std::set<Word> out;
    for (Word w : raw_words(state, token, 0)) {
      Word kept;
      for (size_t i = 0; i < w.size(); ++i)
        if (i == 0 || !ignore_ || static_cast<uint32_t>(w[i]) != *ignore_) kept.push_back(w[i]);
      out.insert(kept);
    }
    return out;
  }

 private:
  std::set<Word> raw_words(uint32_t s, const std::string& token, size_t from) const {
    std::map<uint64_t, size_t> last;
    bool alive = true;
    for (size_t k = from; k < token.size(); ++k) {
      s = view_.target(s, static_cast<uint8_t>(token[k]));
      if (s == equivalence::kNone) {
        alive = false;
        break;
      }
      for (uint64_t g : view_.states[s].matched_groups) last[g] = k + 1;
    }
    std::set<Word> out;
    if (alive)
      for (uint64_t g : view_.states[s].future_groups) out.insert({static_cast<int32_t>(g)});
    for (auto [g, z] : last) {
      if (z == token.size()) {
        out.insert({static_cast<int32_t>(g)});
        continue;
      }
      for (const Word& rest : raw_words(view_.start, token, z)) {
        Word w{static_cast<int32_t>(g)};
        w.insert(w.end(), rest.begin(), rest.end());
        out.insert(w);
      }
    }
    return out;
  }

  equivalence::TokenizerView view_;
  std::optional<uint32_t> ignore_;
};

bool holds(const weighted_automata::Weight& w, uint32_t tsid, uint32_t token) {
  return w.is_full() || w.tokens_for_tsid(tsid).contains(token);
}

// The words the DWA accepts for one (TSID, internal token) coordinate.
void accepted_words(const weighted_automata::DWA& dwa, uint32_t state, uint32_t tsid, uint32_t token, Word& word,
                    std::set<Word>& out) {
  const auto& st = dwa.states()[state];
  if (st.final_weight && holds(*st.final_weight, tsid, token)) out.insert(word);
  for (const auto& [label, wt] : st.transitions.deref()) {
    if (!holds(wt.weight, tsid, token)) continue;
    word.push_back(label);
    accepted_words(dwa, wt.target, tsid, token, word, out);
    word.pop_back();
  }
}

// Every (lexer state, token) pair the result maps, with the words its DWA
// accepts there.
std::map<std::pair<uint32_t, uint32_t>, std::set<Word>> accepted_by_state_and_token(const LocalIdMapTerminalDwa& r) {
  std::map<std::pair<uint32_t, uint32_t>, std::set<Word>> out;
  const auto& states = r.id_map.tokenizer_states.original_to_internal;
  const auto& toks = r.id_map.vocab_tokens.original_to_internal;
  for (uint32_t s = 0; s < states.size(); ++s) {
    if (states[s] == artifact::kUnmapped) continue;
    for (uint32_t t = 0; t < toks.size(); ++t) {
      if (toks[t] == artifact::kUnmapped) continue;
      Word word;
      accepted_words(r.dwa, r.dwa.start_state(), states[s], toks[t], word, out[{s, t}]);
    }
  }
  return out;
}

struct BranchCase {
  lexer::Tokenizer tokenizer;
  vocab::Vocab vocab;
  std::vector<std::string> tokens;
  grammar::GrammarDef grammar;
  classify::TerminalColoring coloring;
  std::vector<uint8_t> active;
  equivalence::DisallowedFollows follows;
  std::optional<uint32_t> ignore;

  BranchCase(const testing::GrammarCase& c, std::optional<uint32_t> ignore_terminal)
      : tokenizer(testing::tokenizer_of(c.terminals)), vocab(vocab::Vocab::new_({})), ignore(ignore_terminal) {
    for (const auto& t : c.vocab)
      if (!t.empty()) tokens.push_back(t);
    vocab = test_support::vocab_of(tokens);
    const auto n = static_cast<uint32_t>(c.terminals.size());
    for (uint32_t i = 0; i < n; ++i) grammar.terminals.push_back(grammar::Terminal{grammar::Terminal::Pattern{i, c.terminals[i], false}});
    grammar.ignore_terminal = ignore;
    coloring = classify::TerminalColoring::identity(n);
    active.assign(n, 1);
  }

  L2pBranchInputs inputs(std::string_view label) const {
    L2pBranchInputs in;
    in.label = label;
    in.tokenizer = &tokenizer;
    in.vocab = &vocab;
    in.coloring = &coloring;
    in.ignore_terminal = ignore;
    in.grammar = &grammar;
    in.active_terminals = active;
    in.follows_source = &follows;
    return in;
  }
};

std::optional<uint32_t> ignore_of(const std::string& name) {
  // The keyword lexer's blanks are its ignore terminal.
  if (name == "keywords") return 5u;
  return std::nullopt;
}

TEST(L2pBranch, TerminalDwaEqualsBruteForceRunOfEveryToken) {
  for (const auto& c : testing::grammar_cases()) {
    for (const char* label : {"p1", "p0", "p7", "p8"}) {
      SCOPED_TRACE(std::string(c.name) + " " + label);
      const BranchCase setup(c, ignore_of(c.name));
      const auto result = build_l2p_id_map_and_terminal_dwa_mode(setup.inputs(label));
      ASSERT_TRUE(result.has_value());
      const TerminalSequenceOracle oracle(setup.tokenizer, setup.ignore);
      const auto& states = result->id_map.tokenizer_states.original_to_internal;
      const auto& toks = result->id_map.vocab_tokens.original_to_internal;
      ASSERT_EQ(toks.size(), setup.tokens.size());
      // Tokens that cross a terminal boundary are what the branch is for.
      bool crossing = false;
      for (uint32_t s = 0; s < states.size(); ++s) {
        if (states[s] == artifact::kUnmapped) continue;
        for (uint32_t t = 0; t < setup.tokens.size(); ++t) {
          ASSERT_NE(toks[t], artifact::kUnmapped) << setup.tokens[t];
          std::set<Word> got;
          Word word;
          accepted_words(result->dwa, result->dwa.start_state(), states[s], toks[t], word, got);
          EXPECT_EQ(got, oracle.words(s, setup.tokens[t])) << "state " << s << " token '" << setup.tokens[t] << "'";
          for (const Word& w : got) crossing |= w.size() >= 2;
        }
      }
      EXPECT_TRUE(crossing);
    }
  }
}

TEST(L2pBranch, EmptyVocabularyGivesNothingInBothModes) {
  const auto& c = testing::grammar_cases()[1];
  BranchCase setup(c, std::nullopt);
  setup.vocab = vocab::Vocab::new_({});
  for (bool id_map_only : {false, true}) {
    auto in = setup.inputs("p1");
    in.id_map_only = id_map_only;
    EXPECT_FALSE(build_l2p_id_map_and_terminal_dwa_mode(in).has_value());
  }
}

TEST(L2pBranch, IdMapOnlyGivesAnEmptyDwaAndOnlyTheIdMapTime) {
  const BranchCase setup(testing::grammar_cases()[0], std::nullopt);
  auto in = setup.inputs("p1");
  in.id_map_only = true;
  const auto result = build_l2p_id_map_and_terminal_dwa_mode(in);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->dwa.num_states(), 1u);
  EXPECT_EQ(result->dwa.num_transitions(), 0u);
  EXPECT_FALSE(result->dwa.states()[0].final_weight.has_value());
  EXPECT_GT(result->id_map.vocab_tokens.num_internal(), 0u);
  for (size_t i = 1; i < result->profile.size(); ++i) EXPECT_EQ(result->profile[i], 0.0) << i;
}

// Every variant of the switches builds the same language; only how it is
// built (and numbered) changes.
TEST(L2pBranch, SwitchVariantsKeepTheLanguage) {
  const BranchCase setup(testing::grammar_cases()[0], std::nullopt);
  const auto reference = build_l2p_id_map_and_terminal_dwa_mode(setup.inputs("p1"));
  ASSERT_TRUE(reference.has_value());
  struct Variant {
    const char* name;
    const char* value;
    const char* label;
  };
  for (const Variant& v : {Variant{"ZORVANE_SKIP_L2P_MINIMIZE", "0", "p1"}, Variant{"ZORVANE_SKIP_L2P_MINIMIZE", "1", "p1"},
                           Variant{"ZORVANE_L2P_SKIP_CORE_COMPACT", "yes", "p1"},
                           Variant{"ZORVANE_L2P_SKIP_CORE_COMPACT", "", "p1"},
                           Variant{"ZORVANE_FORCE_ORDERED_L2P_CORE_COMPACT", "p0", "p0"},
                           Variant{"ZORVANE_L2P_CORE_COMPACT_MERGE_ONLY", "p1", "p1"},
                           Variant{"ZORVANE_ASSERT_L2P_DEPTH2_DETERMINIZE", "", "p1"},
                           Variant{"ZORVANE_L2P_LOCAL_SHARED_EQUIV_BASE_STRICT_REFERENCE", "1", "p1"},
                           Variant{"ZORVANE_VOCAB_REUSE_DENSE_DISALLOWED_SLOTS_STRICT_REFERENCE", "p1", "p1"}}) {
    SCOPED_TRACE(std::string(v.name) + "=" + v.value);
    ScopedEnv env(v.name, v.value);
    const auto result = build_l2p_id_map_and_terminal_dwa_mode(setup.inputs(v.label));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(terminal_dwa_equivalence::compare(*reference, *result), std::nullopt);
    for (Suppressed s : {Suppressed::TerminalInterchangeabilityStrictReference, Suppressed::LocalSharedEquivBase,
                         Suppressed::VocabReuseDenseDisallowedSlots})
      EXPECT_EQ(suppression_depth(s), 0u);
  }
}

TEST(L2pBranch, CompactionSkipOnlyForEmptyOneOrTrue) {
  const BranchCase setup(testing::grammar_cases()[0], std::nullopt);
  {
    ScopedEnv env("ZORVANE_L2P_SKIP_CORE_COMPACT", " TRUE ");
    EXPECT_EQ(build_l2p_id_map_and_terminal_dwa_mode(setup.inputs("p1"))->profile[2], 0.0);
  }
  ScopedL2pOptions scoped;
  scoped.skip_core_compaction = true;
  auto in = setup.inputs("p1");
  in.scoped_options = &scoped;
  EXPECT_EQ(build_l2p_id_map_and_terminal_dwa_mode(in)->profile[2], 0.0);
}

TEST(L2pBranch, SeedFilterMustCoverTheTokenizerStates) {
  const BranchCase setup(testing::grammar_cases()[1], std::nullopt);
  const std::vector<uint8_t> short_filter(setup.tokenizer.num_states() - 1, 1);
  auto in = setup.inputs("p1");
  in.seed_filter = std::span<const uint8_t>(short_filter);
  try {
    build_l2p_id_map_and_terminal_dwa_mode(in);
    ADD_FAILURE() << "no failure";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_NE(e.message.find("seed filter must cover the raw tokenizer-state domain"), std::string::npos) << e.message;
  }
}

TEST(L2pBranch, PreminimisationOnlyForLargeDeepP0Automata) {
  struct Case {
    const char* label;
    std::optional<size_t> depth;
    size_t states;
    size_t active;
    bool applies;
  };
  for (const Case& c : {Case{"p0", 3, 256, 256, true}, Case{"p0", 3, 255, 256, false}, Case{"p0", 3, 256, 255, false},
                        Case{"p0", 2, 256, 256, false}, Case{"p0", std::nullopt, 256, 256, false},
                        Case{"p1", 3, 256, 256, false}})
    EXPECT_EQ(preminimize_applies(c.label, c.depth, c.states, c.active), c.applies)
        << c.label << " " << c.states << " " << c.active;
}

TEST(L2pBranch, GlobalTokenPositionViewsOnlyForUnscopedP7AndP8) {
  const BranchCase setup(testing::grammar_cases()[1], std::nullopt);
  ScopedEnv timing("ZORVANE_PROFILE_L2P_TIMING", "1");
  const ScopedL2pOptions scoped;
  struct Case {
    const char* label;
    const char* disable;
    bool scoped;
    bool views;
  };
  for (const Case& c : {Case{"p7", nullptr, false, true}, Case{"p8", "0", false, true}, Case{"p7", "1", false, false},
                        Case{"p8", "no", false, false},
                        Case{"p1", nullptr, false, false}, Case{"p7", nullptr, true, false}}) {
    ScopedEnv disable("ZORVANE_DISABLE_L2P_GLOBAL_TOKEN_POSITION", c.disable);
    auto in = setup.inputs(c.label);
    if (c.scoped) in.scoped_options = &scoped;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(build_l2p_id_map_and_terminal_dwa_mode(in).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[zorvane/profile][global_token_position_partition] partition=") != std::string::npos, c.views)
        << c.label << " " << (c.disable ? c.disable : "unset") << " " << c.scoped;
  }
}

// The identity refinement's crossing build: only words that use a terminal
// owned by another component than the start one survive; the native
// determinisation gives the ordinary road's automaton.
TEST(L2pBranch, CrossingBuildAndNativeBoundaryRoad) {
  testing::GrammarCase arithmetic = testing::grammar_cases()[1];
  for (const char* t : {"1+2", "(1+", "1)*2", "+(1", "2*(3"}) arithmetic.vocab.push_back(t);
  const BranchCase setup(arithmetic, std::nullopt);
  // Numbers (terminal 0) belong to component 1, everything else to 0.
  scope::BoundaryOwnership ownership;
  auto owners = std::make_shared<std::vector<uint32_t>>(arithmetic.terminals.size(), 0u);
  (*owners)[0] = 1;
  ownership.terminal_owner = owners;
  ownership.component_count = 2;
  ScopedL2pOptions scoped;
  scoped.ownership = &ownership;
  scoped.start_component = 0;
  auto in = setup.inputs("boundary_identity_refinement");
  in.scoped_options = &scoped;

  auto build = [&](const char* algebra, const char* validate, const char* skip_minimize, std::string& err) {
    ScopedEnv a("ZORVANE_BOUNDARY_NATIVE_TERMINAL_ALGEBRA", algebra);
    ScopedEnv v("ZORVANE_VALIDATE_BOUNDARY_NATIVE_TERMINAL_ALGEBRA", validate);
    ScopedEnv s("ZORVANE_SKIP_L2P_MINIMIZE", skip_minimize);
    ScopedEnv timing("ZORVANE_PROFILE_L2P_TIMING", "");
    ::testing::internal::CaptureStderr();
    auto result = build_l2p_id_map_and_terminal_dwa_mode(in);
    err = ::testing::internal::GetCapturedStderr();
    return result;
  };
  std::string ordinary_err, native_err, validate_err, skip_err;
  const auto ordinary = build("0", nullptr, nullptr, ordinary_err);
  const auto native = build(nullptr, nullptr, nullptr, native_err);
  const auto validated = build(nullptr, "", nullptr, validate_err);
  const auto skipped = build(nullptr, nullptr, "0", skip_err);
  ASSERT_TRUE(ordinary && native && validated && skipped);
  const std::string native_line = "[zorvane/profile][boundary_native_terminal] input_states=";
  EXPECT_EQ(ordinary_err.find(native_line), std::string::npos);
  EXPECT_NE(native_err.find(native_line), std::string::npos);
  EXPECT_NE(validate_err.find("[zorvane/validate][boundary_native_terminal] exact_graph=true states="),
            std::string::npos);
  // Set to "0", the skip switch keeps the native road off (presence) and the
  // minimisation on (its value is not empty, "1" or "true").
  EXPECT_EQ(skip_err.find(native_line), std::string::npos);
  EXPECT_EQ(terminal_dwa_equivalence::compare(*ordinary, *native), std::nullopt);
  EXPECT_EQ(terminal_dwa_equivalence::compare(*ordinary, *skipped), std::nullopt);
  EXPECT_EQ(ordinary->dwa.num_states(), skipped->dwa.num_states());

  const TerminalSequenceOracle oracle(setup.tokenizer, std::nullopt);
  bool crossing = false;
  for (const auto& [coordinate, words] : accepted_by_state_and_token(*ordinary)) {
    std::set<Word> expected;
    for (const Word& w : oracle.words(coordinate.first, setup.tokens[coordinate.second]))
      if (std::find(w.begin(), w.end(), 0) != w.end()) expected.insert(w);
    EXPECT_EQ(words, expected) << "state " << coordinate.first << " token '" << setup.tokens[coordinate.second] << "'";
    for (const Word& w : words) crossing |= w.size() >= 3;
  }
  EXPECT_TRUE(crossing);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p
