// The combined analysis against brute force (every token run from every
// state) on JSON, arithmetic and keyword lexers, and the small steps it is
// made of: flat views, quotients, token deduplication, class expansion and
// the vocabulary maps.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/longest_match_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/self_follows.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/equivalence_inputs.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::tokenizer_of;
using test_support::ScopedEnv;

using test_support::vocab_of;

// What a token does from a state: per group its last match along the walk
// and what the rest of the token does after it, lexed again from the start
// with the groups that may not follow it ignored; dead walks say so.
class TokenOracle {
 public:
  TokenOracle(const TokenizerView& view, const std::vector<lexer::BitSet>* rows) : view_(view), rows_(rows) {}
  std::string from_state(uint32_t q, const std::string& token) { return walk(q, token, 0, nullptr, false); }

 private:
  std::string walk(uint32_t s, const std::string& token, size_t from, const lexer::BitSet* row, bool suffix) {
    auto allowed = [&](uint64_t g) { return !suffix || row == nullptr || !row->contains(g); };
    std::map<uint64_t, size_t> last;
    bool alive = !view_.states[s].future_groups.empty();
    for (size_t k = from; alive && k < token.size(); ++k) {
      s = view_.target(s, static_cast<uint8_t>(token[k]));
      if (s == kNone) {
        alive = false;
        break;
      }
      for (uint64_t g : view_.states[s].matched_groups) last[g] = k + 1;
      alive = !view_.states[s].future_groups.empty();
    }
    std::string out = alive ? "A[" : "D[";
    if (alive) {
      for (uint64_t g : view_.states[s].future_groups) {
        if (allowed(g)) out += std::to_string(g) + ",";
      }
    }
    out += "]";
    for (auto [g, d] : last) {
      if (!allowed(g)) continue;
      const lexer::BitSet* next =
          rows_ != nullptr && g < rows_->size() && !(*rows_)[g].is_zero() ? &(*rows_)[g] : nullptr;
      out += "(" + std::to_string(g) + ":" +
             (d < token.size() ? "{" + walk(view_.start, token, d, next, true) + "}" : std::string("END")) + ")";
    }
    return out;
  }
  const TokenizerView& view_;
  const std::vector<lexer::BitSet>* rows_;
};

struct Variant {
  const char* name;
  bool filtered;
  bool follows;
  bool flat_table;
  bool grouped;
};

// Soundness of both halves of the map, and exactness of the state half: two
// states share a class exactly when every token behaves alike from both, two
// tokens share a class only when they behave alike from every state.
TEST(CombinedAnalysis, MatchesBruteForceOnGrammarLexers) {
  const Variant variants[] = {
      {"plain", false, false, false, false},
      {"filtered", true, false, false, false},
      {"follows", false, true, true, false},
      {"filtered_follows_flat", true, true, true, false},
  };
  for (const auto& g : grammar_cases()) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(g.name) + "/" + v.name);
      const lexer::Tokenizer tok = tokenizer_of(g.terminals);
      const vocab::Vocab vocab = vocab_of(g.vocab);
      const size_t groups = g.terminals.size();
      std::vector<bool> filter(groups, true);
      for (size_t i = 1; i < groups; i += 3) filter[i] = false;
      DisallowedFollows follows;
      if (v.follows) {
        // Terminal 0 may not follow itself nor the last terminal.
        lexer::BitSet a(groups), b(groups);
        a.set(0);
        b.set(0);
        b.set(1);
        follows[0] = a;
        follows[static_cast<uint32_t>(groups - 1)] = b;
      }
      CombinedEquivalenceRequest req;
      req.partition = "p1";
      req.tokenizer = &tok;
      req.vocab = &vocab;
      req.disallowed_follows = &follows;
      req.follows_prepared = true;
      if (v.filtered) req.group_filter = filter;
      if (v.flat_table) req.flat_transitions = FlatDfa::from_tokenizer(tok).transitions;
      const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);

      std::unique_ptr<bool[]> store(new bool[groups]);
      std::copy(filter.begin(), filter.end(), store.get());
      const TokenizerView view =
          v.filtered ? FlatDfa::from_tokenizer_filtered(tok, TerminalMask(store.get(), groups))
                     : FlatDfa::from_tokenizer(tok);
      const auto rows = normalize_disallowed_follows(tokenizer_group_count(view), follows);

      // States.
      std::vector<uint64_t> states(tok.num_states());
      std::iota(states.begin(), states.end(), uint64_t{0});
      const auto expected = terminal_dwa::testing::oracle_state_partition(view, g.vocab, states, &rows, false);
      std::set<std::set<uint64_t>> got;
      for (const auto& members : res.id_map.tokenizer_states.internal_to_originals) {
        got.insert(std::set<uint64_t>(members.begin(), members.end()));
      }
      EXPECT_EQ(got, expected);
      EXPECT_EQ(res.exact_reps, expected.size());

      // Tokens.
      TokenOracle oracle(view, &rows);
      std::vector<std::vector<std::string>> behaviour(g.vocab.size());
      for (size_t t = 0; t < g.vocab.size(); ++t) {
        for (uint64_t q : states) behaviour[t].push_back(oracle.from_state(static_cast<uint32_t>(q), g.vocab[t]));
      }
      ASSERT_EQ(res.id_map.vocab_tokens.original_to_internal.size(), g.vocab.size());
      size_t covered = 0;
      for (const auto& members : res.id_map.vocab_tokens.internal_to_originals) {
        covered += members.size();
        for (uint32_t m : members) {
          EXPECT_EQ(behaviour[m], behaviour[members.front()])
              << "tokens '" << g.vocab[m] << "' and '" << g.vocab[members.front()] << "' merged";
        }
      }
      EXPECT_EQ(covered, g.vocab.size());
    }
  }
}

// The same checks with a real vocabulary: GPT-2 on the JSON lexer, where each
// terminal may not follow itself (two numbers or two strings in a row).
TEST(CombinedAnalysis, Gpt2OnJsonLexerMatchesBruteForce) {
  const auto& tokens = terminal_dwa::testing::gpt2_tokens();
  if (tokens.empty()) GTEST_SKIP() << "GPT-2 vocabulary not available at " << ZORVANE_TEST_DATA_DIR;
  const auto& g = grammar_cases()[0];
  const lexer::Tokenizer tok = tokenizer_of(g.terminals);
  const vocab::Vocab vocab = vocab_of(tokens);
  const auto groups = static_cast<uint32_t>(g.terminals.size());
  const DisallowedFollows follows = test_support::self_follows_disallowed(groups);
  CombinedEquivalenceRequest req;
  req.partition = "p1";
  req.tokenizer = &tok;
  req.vocab = &vocab;
  req.disallowed_follows = &follows;
  req.follows_prepared = true;
  const CombinedEquivalenceResult res = analyze_equivalences_with_group_filter(req);

  const TokenizerView view = FlatDfa::from_tokenizer(tok);
  const auto rows = normalize_disallowed_follows(tokenizer_group_count(view), follows);
  std::vector<uint64_t> states(tok.num_states());
  std::iota(states.begin(), states.end(), uint64_t{0});
  std::set<std::set<uint64_t>> got;
  for (const auto& members : res.id_map.tokenizer_states.internal_to_originals) {
    got.insert(std::set<uint64_t>(members.begin(), members.end()));
  }
  EXPECT_EQ(got, terminal_dwa::testing::oracle_state_partition(view, tokens, states, &rows, false));

  TokenOracle oracle(view, &rows);
  ASSERT_EQ(res.id_map.vocab_tokens.original_to_internal.size(), tokens.size());
  size_t covered = 0, merged_wrongly = 0;
  for (const auto& members : res.id_map.vocab_tokens.internal_to_originals) {
    covered += members.size();
    if (members.size() < 2) continue;
    std::vector<std::string> first;
    for (uint64_t q : states) first.push_back(oracle.from_state(static_cast<uint32_t>(q), tokens[members.front()]));
    for (size_t i = 1; i < members.size(); ++i) {
      for (size_t k = 0; k < states.size(); ++k) {
        if (oracle.from_state(static_cast<uint32_t>(states[k]), tokens[members[i]]) != first[k]) {
          if (++merged_wrongly <= 5) {
            ADD_FAILURE() << "tokens '" << tokens[members[i]] << "' and '" << tokens[members.front()]
                          << "' merged but differ from state " << states[k];
          }
          break;
        }
      }
    }
  }
  EXPECT_EQ(merged_wrongly, 0u);
  EXPECT_EQ(covered, tokens.size());
  // The classes are a real reduction, not the identity.
  EXPECT_LT(res.id_map.vocab_tokens.internal_to_originals.size(), tokens.size() / 2);
}

// The vocabulary-only entry and the pre-partition keep the caller's state
// grouping (or the identity) and still give sound token classes.
TEST(CombinedAnalysis, VocabularyOnlyRoads) {
  const auto& g = grammar_cases()[0];
  const lexer::Tokenizer tok = tokenizer_of(g.terminals);
  const vocab::Vocab vocab = vocab_of(g.vocab);
  CombinedEquivalenceRequest req;
  req.partition = "p0";
  req.tokenizer = &tok;
  req.vocab = &vocab;
  req.follows_prepared = true;
  const auto full = analyze_equivalences_with_group_filter(req);
  const auto vocab_only = analyze_vocab_equivalences_with_group_filter(req);
  EXPECT_EQ(vocab_only.id_map.vocab_tokens.internal_to_originals, full.id_map.vocab_tokens.internal_to_originals);
  EXPECT_TRUE(vocab_only.id_map.vocab_tokens.original_to_internal.empty());

  for (const char* value : {"1", "yes", "off", ""}) {
    ScopedEnv env("ZORVANE_VOCAB_PARTITION_L2P_PRECLASS", value);
    const auto pre = analyze_equivalences_with_group_filter(req);
    EXPECT_EQ(pre.exact_reps, tok.num_states()) << value;
    EXPECT_TRUE(pre.max_length_skipped);
    EXPECT_EQ(pre.id_map.vocab_tokens, full.id_map.vocab_tokens) << value;
  }
  for (const char* value : {"FALSE", " 0 "}) {
    ScopedEnv env("ZORVANE_VOCAB_PARTITION_L2P_PRECLASS", value);
    EXPECT_EQ(analyze_equivalences_with_group_filter(req).id_map, full.id_map) << value;
  }
}

TEST(CombinedAnalysis, LengthStatisticsAndPartitionList) {
  const lexer::Tokenizer tok = tokenizer_of({"[a-z]+"});
  const vocab::Vocab vocab = vocab_of({"abcd", std::string(65, 'a'), "abcdefghi"});
  CombinedEquivalenceRequest req;
  req.tokenizer = &tok;
  req.vocab = &vocab;
  const auto res = analyze_equivalences_with_group_filter(req);
  EXPECT_EQ(res.max_token_len, 65u);
  EXPECT_EQ(res.token_len_gt_4, 2u);
  EXPECT_EQ(res.token_len_gt_8, 2u);
  EXPECT_EQ(res.token_len_gt_16, 1u);
  EXPECT_EQ(res.token_len_gt_64, 1u);
  EXPECT_EQ(parse_partition_list(" p1 ,,p7 , "), (std::vector<std::string>{"p1", "p7"}));
}

TEST(ClassExpansion, ExpandsRepresentativesAndDropsUncoveredClasses) {
  EXPECT_EQ(expand_vocab_classes({{0, 2}, {1}}, std::vector<size_t>{1, 0, 0, 2}, 3),
            (VocabClassSet{{0}, {1, 2, 3}}));
  EXPECT_EQ(expand_vocab_classes({{0}, {1}}, std::vector<size_t>{0, 0}, 2), (VocabClassSet{{0, 1}}));
  const std::vector<std::string_view> tokens{"x", "y", "z"};
  EXPECT_EQ(representative_tokens_for_vocab_classes({{1, 2}, {0}}, tokens),
            (std::vector<std::string_view>{"x", "y"}));
}

TEST(VocabMaps, NumberClassesBySmallestId) {
  const std::vector<uint32_t> ids{7, 8, 9};
  const auto map = build_vocab_map({{0, 2}, {1}}, ids, 10);
  EXPECT_EQ(map.internal_to_originals, (std::vector<std::vector<uint32_t>>{{7, 9}, {8}}));
  EXPECT_EQ(map.original_to_internal[9], 0u);
  EXPECT_EQ(map.original_to_internal[3], artifact::kUnmapped);
  const auto group = build_vocab_group_map({{0, 1}}, std::vector<uint32_t>{5, 3});
  EXPECT_EQ(group.internal_to_originals, (std::vector<std::vector<uint32_t>>{{3, 5}}));
  EXPECT_EQ(group.representative_original_ids, (std::vector<uint32_t>{3}));
  EXPECT_TRUE(group.original_to_internal.empty());
  const auto identity = build_identity_vocab_map(std::vector<uint32_t>{4, 2, 4}, 5);
  EXPECT_EQ(identity.original_to_internal, (std::vector<uint32_t>{kNone, kNone, 0, kNone, 1, kNone}));
}

TEST(TokenDedup, MergesEqualClassSequencesAndFollowsLexicalOrder) {
  std::array<uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) classes[b] = static_cast<uint8_t>(b);
  classes['b'] = classes['a'];
  classes['d'] = classes['c'];
  const std::vector<std::string_view> tokens{"zz", "ac", "bd", "a", "b"};
  const auto plain = deduplicate_tokens_by_byte_class(tokens, classes, nullptr);
  EXPECT_EQ(plain.class_of_token, (std::vector<size_t>{0, 1, 1, 2, 2}));
  EXPECT_EQ(plain.representative_positions, (std::vector<size_t>{0, 1, 3}));
  const std::vector<uint32_t> order{3, 4, 1, 2, 0};
  const auto lex = deduplicate_tokens_by_byte_class(tokens, classes, &order);
  EXPECT_EQ(lex.class_of_token, (std::vector<size_t>{2, 1, 1, 0, 0}));
  EXPECT_EQ(lex.representative_positions, (std::vector<size_t>{3, 1, 0}));
  EXPECT_EQ(lex.unique_tokens, (std::vector<std::string_view>{"a", "ac", "zz"}));
}

TEST(FlatViews, FlatTableFormsQuotientAndByteClasses) {
  const lexer::Tokenizer tok = tokenizer_of({"ab", "[a-c]+", "x"});
  const TokenizerView plain = FlatDfa::from_tokenizer(tok);
  const TokenizerView shared = FlatDfa::from_flat_trans(tok, plain.transitions);
  EXPECT_EQ(shared.transitions, plain.transitions);
  EXPECT_EQ(shared.states, plain.states);
  const bool only_first[] = {true};
  const TerminalMask mask(only_first, 1);
  const TokenizerView filtered = FlatDfa::from_tokenizer_filtered(tok, mask);
  const TokenizerView flat_filtered = FlatDfa::from_flat_trans_filtered(tok, mask, *plain.transitions);
  EXPECT_EQ(*flat_filtered.transitions, *filtered.transitions);
  EXPECT_EQ(flat_filtered.states, filtered.states);
  EXPECT_EQ(tokenizer_group_count(plain), 3u);
  EXPECT_EQ(tokenizer_group_count(TokenizerView{}), 0u);

  // The identity quotient reproduces the view.
  std::vector<uint32_t> id(plain.num_states());
  std::iota(id.begin(), id.end(), 0u);
  const auto identity = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(id, plain.num_states());
  const TokenizerView q = TokenizerView::quotient_by_state_map(plain, identity);
  EXPECT_EQ(q.states, plain.states);
  EXPECT_EQ(*q.transitions, *plain.transitions);

  // Physical classes through the filter are numbered by smallest byte: byte 0
  // is class 0, and 'c' (which "ab" does not use) joins the unused bytes.
  const auto physical = compute_active_physical_byte_classes_from_flat_trans(tok, mask, *plain.transitions);
  EXPECT_EQ(physical[0], 0);
  EXPECT_EQ(physical['c'], physical[0]);
  EXPECT_NE(physical['a'], physical['b']);
  EXPECT_NE(physical['a'], physical[0]);
  const auto hashed = compute_byte_classes(plain);
  EXPECT_EQ(hashed['y'], hashed['z']);
  EXPECT_NE(hashed['a'], hashed['c']);
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence
