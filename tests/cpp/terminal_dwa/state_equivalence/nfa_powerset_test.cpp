// The relevant powerset view of lexers with epsilon edges: every raw state's
// view state must answer every token exactly like the lexer's own stepping,
// in raw mode and in mapped mode over a sound state map.
#include <gtest/gtest.h>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/refinement.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {
namespace {

using V = std::vector<uint32_t>;

std::array<bool, 256> bytes_of(const std::vector<std::string>& vocab) {
  std::array<bool, 256> out{};
  for (const auto& t : vocab) {
    for (char c : t) out[static_cast<uint8_t>(c)] = true;
  }
  return out;
}

std::string render(const std::vector<uint64_t>& matched, const std::vector<uint64_t>& futures) {
  std::string out = "<";
  for (uint64_t g : matched) out += std::to_string(g) + ",";
  out += "|";
  for (uint64_t g : futures) out += std::to_string(g) + ",";
  return out + ">";
}

// The walk of `token` from raw state q through the lexer: observations
// after every byte, "X" where no active state is left.
std::string lexer_walk(const lexer::Tokenizer& tok, uint32_t q, const std::string& token, const std::vector<bool>* mask) {
  const uint32_t one[] = {q};
  auto set = tok.epsilon_closure_states(one);
  auto observe = [&]() {
    const std::vector<uint32_t> states(set.begin(), set.end());
    return render(filtered_config_groups(tok, states, mask, true), filtered_config_groups(tok, states, mask, false));
  };
  std::string out = observe();
  for (char ch : token) {
    set = tok.step_all(set, static_cast<uint8_t>(ch));
    const std::string seen = set.empty() ? "" : observe();
    if (set.empty() || (mask != nullptr && seen == "<|>")) return out + "X";
    out += seen;
  }
  return out;
}

std::string view_walk(const equivalence::TokenizerView& v, uint32_t s, const std::string& token) {
  auto observe = [&]() { return render(v.states[s].matched_groups, v.states[s].future_groups); };
  std::string out = observe();
  for (char ch : token) {
    s = v.target(s, static_cast<uint8_t>(ch));
    if (s == equivalence::kNone) return out + "X";
    out += observe();
  }
  return out;
}

TEST(RelevantPowerset, ViewAnswersEveryTokenLikeTheLexer) {
  struct Subject {
    std::string name;
    lexer::Tokenizer tok;
    std::vector<std::string> vocab;
  };
  std::vector<Subject> subjects;
  for (const auto& gc : testing::grammar_cases()) {
    subjects.push_back({gc.name, testing::nfa_tokenizer_of(gc.terminals), gc.vocab});
  }
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    subjects.push_back({"random " + std::to_string(seed), testing::random_nfa_tokenizer(seed, 3 + seed % 8, 2),
                        testing::all_strings("abc", 3)});
  }
  for (const auto& [name, tok, vocab] : subjects) {
    SCOPED_TRACE(name);
    std::vector<bool> mask_values(tok.num_terminals());
    for (size_t t = 0; t < mask_values.size(); t += 2) mask_values[t] = true;
    const std::vector<bool>* mask = &mask_values;
    max_length::MaxLengthStatistic st;
    st.presence = bytes_of(vocab);
    const auto sound_map = compute_state_map(tok, st, nullptr, nullptr, false, 0);
    for (const std::vector<bool>* m : {static_cast<const std::vector<bool>*>(nullptr), mask}) {
      for (const artifact::ManyToOneIdMap* map : {static_cast<const artifact::ManyToOneIdMap*>(nullptr), static_cast<const artifact::ManyToOneIdMap*>(&sound_map)}) {
        // The map was refined without a mask; it stays sound under one.
        auto built = try_build_relevant_powerset_view(tok, st.presence, m, map, std::nullopt);
        auto& view = std::get<RelevantPowersetView>(built);
        const auto raw_to_view = view.raw_to_view;
        const auto columns = view.relevant_byte_list;
        for (const auto& [b, y] : view.edges) EXPECT_TRUE(st.presence[b]);
        const auto flat = std::move(view).into_tokenizer_view();
        for (uint32_t q = 0; q < tok.num_states(); ++q) {
          for (const auto& t : vocab) {
            ASSERT_EQ(view_walk(flat, (*raw_to_view)[q], t), lexer_walk(tok, q, t, m))
                << "state " << q << " token " << t << (map ? " mapped" : " raw") << (m ? " masked" : "");
          }
        }
      }
    }
  }
}

TEST(RelevantPowerset, ShapesBudgetsAndTrajectories) {
  const auto dfa_tok = testing::tokenizer_of({"ab", "a+"});
  ASSERT_FALSE(dfa_tok.has_epsilon_transitions());
  const auto relevant = bytes_of({"ab"});
  auto raw = std::get<RelevantPowersetView>(try_build_relevant_powerset_view(dfa_tok, relevant, nullptr, nullptr,
                                                                             std::nullopt));
  ASSERT_EQ(raw.num_states(), dfa_tok.num_states());
  for (uint32_t s = 0; s < dfa_tok.num_states(); ++s) EXPECT_EQ((*raw.raw_to_view)[s], s);
  EXPECT_EQ(raw.relevant_byte_list, (std::vector<uint8_t>{'a', 'b'}));
  // Mapped mode over the identity map gives the same view.
  auto identity = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      [&] {
        V ids(dfa_tok.num_states());
        for (uint32_t s = 0; s < ids.size(); ++s) ids[s] = s;
        return ids;
      }(),
      dfa_tok.num_states());
  auto mapped = std::get<RelevantPowersetView>(try_build_relevant_powerset_view(dfa_tok, relevant, nullptr, &identity,
                                                                                std::nullopt));
  EXPECT_EQ(mapped.states, raw.states);
  EXPECT_EQ(mapped.edges, raw.edges);
  EXPECT_EQ(mapped.edge_offsets, raw.edge_offsets);

  const auto tok = testing::nfa_tokenizer_of({"ab", "a+"});
  // Too few configurations for the start configurations: stops before any edge.
  std::set<std::vector<uint32_t>> closures;
  for (uint32_t q = 0; q < tok.num_states(); ++q) {
    const uint32_t one[] = {q};
    const auto c = tok.epsilon_closure_states(one);
    closures.insert(std::vector<uint32_t>(c.begin(), c.end()));
  }
  EXPECT_EQ(std::get<RelevantPowersetWork>(
                try_build_relevant_powerset_view(tok, relevant, nullptr, nullptr, RelevantPowersetBudget{0, 100})),
            (RelevantPowersetWork{closures.size(), 0}));
  const auto first_edge = std::get<RelevantPowersetWork>(
      try_build_relevant_powerset_view(tok, relevant, nullptr, nullptr, RelevantPowersetBudget{1000, 0}));
  EXPECT_EQ(first_edge.edges, 1u);
  EXPECT_EQ(first_edge.debug().rfind("RelevantPowersetWork { configurations: ", 0), 0u);

  // No active terminal: every state starts in the empty configuration.
  const std::vector<bool> none(tok.num_terminals(), false);
  auto empty = std::get<RelevantPowersetView>(try_build_relevant_powerset_view(tok, relevant, &none, nullptr,
                                                                               std::nullopt));
  EXPECT_EQ(empty.num_states(), 1u);
  EXPECT_TRUE(empty.edges.empty());
  EXPECT_EQ(empty.states[0], equivalence::FlatDfaState{});
  const auto flat = std::move(empty).into_tokenizer_view();
  EXPECT_TRUE(std::all_of(flat.transitions->begin(), flat.transitions->end(),
                          [](uint32_t t) { return t == equivalence::kNone; }));

  // Trajectories: no roots changes nothing.
  std::vector<bool> reached(raw.num_states());
  std::vector<ByteBits> used(raw.num_states());
  const std::vector<std::string> tokens{"ab"};
  mark_relevant_powerset_trie_trajectories(raw, {}, {}, 0, {}, build_byte_trie(tokens), reached, used);
  EXPECT_TRUE(std::none_of(reached.begin(), reached.end(), [](bool b) { return b; }));
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
