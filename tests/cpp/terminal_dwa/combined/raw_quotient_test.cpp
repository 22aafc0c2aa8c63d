// The raw-quotient road of the combined analysis against brute force (every
// token run from every state through the filtered lexer): its state classes
// must be the exact ones (the first-byte factorization may split further,
// never merge more), its token classes sound. Then which partitions it takes,
// the composition of a raw quotient with exact representatives, and the
// observation-cache quotients.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/longest_match_oracle.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/vocab_of.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/observation_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

using artifact::ManyToOneIdMap;
using terminal_dwa::testing::grammar_cases;
using terminal_dwa::testing::tokenizer_of;
using test_support::ScopedEnv;
using Partition = std::set<std::set<uint64_t>>;

using test_support::vocab_of;

Partition partition_of(const ManyToOneIdMap& map) {
  Partition out;
  for (const auto& members : map.internal_to_originals) out.insert(std::set<uint64_t>(members.begin(), members.end()));
  return out;
}

// Every class of `finer` lies inside one class of `coarser`, and both cover
// the same states.
bool refines(const Partition& finer, const Partition& coarser) {
  std::map<uint64_t, const std::set<uint64_t>*> home;
  size_t covered = 0;
  for (const auto& c : coarser) {
    covered += c.size();
    for (uint64_t s : c) home[s] = &c;
  }
  size_t seen = 0;
  for (const auto& c : finer) {
    seen += c.size();
    const auto* h = home.count(*c.begin()) ? home[*c.begin()] : nullptr;
    if (h == nullptr) return false;
    for (uint64_t s : c) {
      if (!h->count(s)) return false;
    }
  }
  return seen == covered;
}

// One partition's fixture: a grammar lexer, a filter that hides every third
// terminal, optional follows, and the flat table.
struct Fixture {
  lexer::Tokenizer tok;
  std::vector<std::string> tokens;
  vocab::Vocab vocab;
  std::vector<bool> filter;
  DisallowedFollows follows;
  std::unique_ptr<bool[]> filter_store;
  TokenizerView view;  // the filtered view the oracle walks
  std::vector<lexer::BitSet> rows;

  Fixture(const std::vector<std::string>& terminals, std::vector<std::string> toks, bool with_follows)
      : tok(tokenizer_of(terminals)), tokens(std::move(toks)), vocab(vocab_of(tokens)) {
    const size_t groups = terminals.size();
    filter.assign(groups, true);
    for (size_t i = 1; i < groups; i += 3) filter[i] = false;
    if (with_follows) {
      // Terminal 0 may not follow itself nor the last terminal.
      lexer::BitSet a(groups), b(groups);
      a.set(0);
      b.set(0);
      b.set(1);
      follows[0] = a;
      follows[static_cast<uint32_t>(groups - 1)] = b;
    }
    filter_store.reset(new bool[groups]);
    std::copy(filter.begin(), filter.end(), filter_store.get());
    view = FlatDfa::from_tokenizer_filtered(tok, TerminalMask(filter_store.get(), groups));
    rows = normalize_disallowed_follows(tokenizer_group_count(view), follows);
  }

  CombinedEquivalenceRequest request(const char* partition) const {
    CombinedEquivalenceRequest req;
    req.partition = partition;
    req.tokenizer = &tok;
    req.vocab = &vocab;
    req.disallowed_follows = &follows;
    req.follows_prepared = true;
    req.group_filter = filter;
    req.flat_transitions = FlatDfa::from_tokenizer(tok).transitions;
    return req;
  }
};

// At most `max_tokens` non-empty tokens of the grammar's vocabulary whose
// bytes stay below `max_bytes`, each behind `prefix`.
std::vector<std::string> pick(const std::vector<std::string>& vocab, size_t max_tokens, size_t max_bytes,
                              const std::string& prefix = "") {
  std::vector<std::string> out;
  size_t bytes = 0;
  for (const auto& t : vocab) {
    const std::string tok = prefix + t;
    if (t.empty() || out.size() == max_tokens || bytes + tok.size() >= max_bytes) continue;
    out.push_back(tok);
    bytes += tok.size();
  }
  return out;
}

TEST(RawQuotientRoad, MatchesBruteForceOnGrammarLexers) {
  struct Road {
    const char* partition;
    size_t max_tokens, max_bytes;
    bool prefixed;  // every token behind one common byte
    const char* force_all;
    const char* strict;
    bool may_split;  // the first-byte factorization may be finer than exact
  };
  const Road roads[] = {
      {"p1", 16, 65, false, nullptr, nullptr, false},
      {"p7", 48, 257, false, nullptr, nullptr, false},
      {"p7", 48, 257, false, nullptr, "1", false},
      {"p8", 48, 257, true, nullptr, nullptr, true},
      {"p8", 48, 257, true, "1", nullptr, false},
      {"p8", 48, 257, true, "1", "true", false},
  };
  const std::map<std::string, std::string> prefix = {{"json", "\""}, {"arithmetic", "("}, {"keywords", " "}};
  for (const auto& g : grammar_cases()) {
    for (const auto& road : roads) {
      for (bool with_follows : {false, true}) {
        SCOPED_TRACE(std::string(g.name) + "/" + road.partition + (road.force_all ? "/force" : "") +
                     (road.strict ? "/strict" : "") + (with_follows ? "/follows" : ""));
        std::optional<ScopedEnv> force, strict;
        if (road.force_all) force.emplace("ZORVANE_FORCE_ALL_L2P", road.force_all);
        if (road.strict) strict.emplace("ZORVANE_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", road.strict);
        const Fixture f(g.terminals,
                        pick(g.vocab, road.max_tokens, road.max_bytes, road.prefixed ? prefix.at(g.name) : ""),
                        with_follows);
        const auto req = f.request(road.partition);
        const auto res = try_analyze_equivalences_with_raw_quotient(req, f.follows, 0);
        ASSERT_TRUE(res.has_value()) << "the road declined";
        // The driver takes the road for the same request.
        EXPECT_EQ(analyze_equivalences_with_group_filter(req).id_map, res->id_map);

        std::vector<uint64_t> states(f.tok.num_states());
        std::iota(states.begin(), states.end(), uint64_t{0});
        const Partition exact = terminal_dwa::testing::oracle_state_partition(f.view, f.tokens, states, &f.rows, false);
        const Partition got = partition_of(res->id_map.tokenizer_states);
        if (road.may_split) {
          EXPECT_TRUE(refines(got, exact)) << "coarser than the exact classes";
        } else {
          EXPECT_EQ(got, exact);
        }
        EXPECT_EQ(res->exact_reps, got.size());

        // Token classes: never two tokens that some state tells apart.
        std::vector<size_t> all(states.begin(), states.end());
        const auto truth = terminal_dwa::testing::oracle_token_classes(f.view, f.tokens, all, &f.rows);
        std::vector<size_t> truth_of(f.tokens.size());
        for (const auto& cls : truth) {
          for (size_t t : cls) truth_of[t] = cls.front();
        }
        size_t covered = 0;
        for (const auto& members : res->id_map.vocab_tokens.internal_to_originals) {
          covered += members.size();
          for (uint32_t m : members) {
            EXPECT_EQ(truth_of[m], truth_of[members.front()])
                << "tokens '" << f.tokens[m] << "' and '" << f.tokens[members.front()] << "' merged";
          }
        }
        EXPECT_EQ(covered, f.tokens.size());
        if (std::string(road.partition) != "p1") {
          EXPECT_EQ(res->id_map.vocab_tokens.num_internal(), f.tokens.size()) << "every token its own class";
        }
      }
    }
  }
}

// Tokens of `count` x `len` bytes, all bytes distinct across tokens as far as
// possible, so that the long-token hint never holds.
std::vector<std::string> spread_tokens(size_t count, size_t len, size_t extra_last = 0) {
  std::vector<std::string> out;
  uint32_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string t;
    for (size_t k = 0; k < len + (i + 1 == count ? extra_last : 0); ++k) t.push_back(static_cast<char>(33 + next++ % 200));
    out.push_back(t);
  }
  return out;
}

TEST(RawQuotientRoad, TakesSmallPartitionsOnly) {
  const auto& keywords = grammar_cases()[2].terminals;
  struct Case {
    const char* what;
    const char* partition;
    std::vector<std::string> tokens;
    const char* force_all;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"16 tokens, 64 bytes", "p1", spread_tokens(16, 4), nullptr, true},
      {"17 tokens", "p1", spread_tokens(17, 3), nullptr, false},
      {"65 bytes", "p1", spread_tokens(16, 4, 1), nullptr, false},
      {"p7: 48 tokens, 256 bytes", "p7", spread_tokens(48, 5, 16), nullptr, true},
      {"p7: 49 tokens", "p7", spread_tokens(49, 5), nullptr, false},
      {"p7: 257 bytes", "p7", spread_tokens(48, 5, 17), nullptr, false},
      {"p8: first bytes differ", "p8", {"ab", "cd"}, nullptr, false},
      {"p8: first bytes differ, forced", "p8", {"ab", "cd"}, "1", true},
      {"p8: one-byte token", "p8", {"ab", "a"}, nullptr, false},
      {"p8: shared first byte", "p8", {"ab", "ac", "a "}, nullptr, true},
      {"p8: forced off by 'False'", "p8", {"ab", "cd"}, " False ", false},
      {"p8: empty value is off", "p8", {"ab", "cd"}, "", false},
  };
  for (const auto& c : cases) {
    std::optional<ScopedEnv> force;
    if (c.force_all) force.emplace("ZORVANE_FORCE_ALL_L2P", c.force_all);
    const Fixture f(keywords, c.tokens, false);
    EXPECT_EQ(try_analyze_equivalences_with_raw_quotient(f.request(c.partition), f.follows, 0).has_value(), c.taken)
        << c.what;
  }
  // Without a group filter or a usable table the driver never asks.
  const Fixture f(keywords, spread_tokens(4, 2), false);
  auto req = f.request("p1");
  req.group_filter.reset();
  EXPECT_FALSE(try_analyze_equivalences_with_raw_quotient(req, f.follows, 0).has_value());
  req = f.request("p1");
  req.flat_transitions = std::make_shared<const std::vector<uint32_t>>(256, kNone);
  EXPECT_FALSE(try_analyze_equivalences_with_raw_quotient(req, f.follows, 0).has_value());
}

TEST(RawQuotientRoad, StrictReferenceSwitchHonoursThreadSuppression) {
  ScopedEnv strict("ZORVANE_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", "on");
  EXPECT_TRUE(l2p_terminal_interchangeability_strict_reference_enabled());
  ++TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
  EXPECT_FALSE(l2p_terminal_interchangeability_strict_reference_enabled());
  --TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH;
  for (const char* off : {"0", "FALSE", " false ", ""}) {
    ScopedEnv v("ZORVANE_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", off);
    EXPECT_FALSE(l2p_terminal_interchangeability_strict_reference_enabled()) << "'" << off << "'";
  }
}

ManyToOneIdMap raw_quotient(std::vector<uint32_t> o2i, uint32_t classes) {
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), classes);
}

TEST(RawQuotientComposition, MergesRawClassesThroughExactRepresentatives) {
  constexpr uint32_t U = artifact::kUnmapped;
  // States 0..5 in raw classes 0,1,2,0,U,2; raw representatives 3,1,5.
  ManyToOneIdMap raw = raw_quotient({0, 1, 2, 0, U, 2}, 3);
  raw.representative_original_ids = {3, 1, 5};
  const std::vector<uint32_t> reps = raw.representative_original_ids;
  struct Case {
    const char* what;
    std::vector<size_t> exact;
    bool with_reps;
    std::vector<uint32_t> o2i;
    std::vector<uint32_t> representatives;
  };
  const std::vector<Case> cases = {
      {"identity keeps the raw partition", {0, 1, 2}, true, {0, 1, 2, 0, U, 2}, {3, 1, 5}},
      {"identity without representatives", {0, 1, 2}, false, {0, 1, 2, 0, U, 2}, {0, 1, 2}},
      {"0 and 2 into 2", {2, 1, 2}, true, {0, 1, 0, 0, U, 0}, {5, 1}},
      {"0 and 2 into 2, smallest member", {2, 1, 2}, false, {0, 1, 0, 0, U, 0}, {0, 1}},
  };
  for (const auto& c : cases) {
    const auto got = compose_raw_quotient_state_map_impl(
        raw, c.exact, c.with_reps ? std::optional<std::span<const uint32_t>>(reps) : std::nullopt);
    EXPECT_EQ(got.original_to_internal, c.o2i) << c.what;
    EXPECT_EQ(got.representative_original_ids, c.representatives) << c.what;
    for (size_t k = 0; k < got.internal_to_originals.size(); ++k) {
      for (uint32_t m : got.internal_to_originals[k]) EXPECT_EQ(got.original_to_internal[m], k) << c.what;
    }
  }
  EXPECT_TRUE(compose_raw_quotient_state_map_impl(ManyToOneIdMap{}, {}, std::nullopt).internal_to_originals.empty());
  auto message = [&](const ManyToOneIdMap& m, std::vector<size_t> exact) {
    try {
      compose_raw_quotient_state_map_impl(m, exact, std::nullopt);
    } catch (const invariant::InternalInvariantViolation& e) {
      return e.message;
    }
    return std::string("no abort");
  };
  EXPECT_NE(message(raw, {0, 1}).find("raw quotient and exact representative map disagree"), std::string::npos);
  EXPECT_NE(message(raw, {0, 1, 3}).find("invalid exact representative"), std::string::npos);
  ManyToOneIdMap broken = raw;
  broken.original_to_internal[1] = 7;
  EXPECT_NE(message(broken, {0, 1, 2}).find("invalid raw quotient class"), std::string::npos);
}

// Lexer of "ab" and "ac" (terminals 0 and 1): 0 -a-> "a" -b-> "ab"
// (matches 0), "a" -c-> "ac" (matches 1).
TEST(ObservationQuotient, CacheByLabelDropsUnmappedTargetsAndStartsAtStateZero) {
  const lexer::Tokenizer tok = tokenizer_of({"ab", "ac"});
  const auto flat = FlatDfa::from_tokenizer(tok).transitions;
  const uint32_t n = tok.num_states();
  const bool filter_bits[2] = {true, true};
  const TerminalMask filter(filter_bits, 2);
  const uint32_t a = (*flat)['a'];
  ASSERT_NE(a, kNone);
  const uint32_t ab = (*flat)[a * 256 + 'b'], ac = (*flat)[a * 256 + 'c'];
  // Every state its own class and label, except that "ac" is left unmapped.
  std::vector<uint32_t> o2i(n), labels(n), label_reps(n);
  for (uint32_t s = 0; s < n; ++s) o2i[s] = s < ac ? s : s == ac ? artifact::kUnmapped : s - 1;
  std::iota(labels.begin(), labels.end(), 0u);
  std::iota(label_reps.begin(), label_reps.end(), 0u);
  const auto map = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i, n - 1);
  const auto q = new_filtered_quotient_from_flat_trans_with_observation_cache(*flat, tok, filter, map, labels,
                                                                              label_reps);
  EXPECT_EQ(q.view.start, map.original_to_internal[0]);
  EXPECT_EQ(q.view.target(o2i[a], 'b'), o2i[ab]);
  EXPECT_EQ(q.view.target(o2i[a], 'c'), kNone) << "an unmapped target loses its edge";
  EXPECT_EQ(q.view.states[o2i[ab]].matched_groups, std::vector<uint64_t>{0});

  std::array<bool, 256> relevant{};
  relevant['a'] = relevant['b'] = relevant['c'] = true;
  const auto with_base = new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
      *flat, tok, filter, map, labels, label_reps, relevant);
  ASSERT_TRUE(with_base.has_value());
  EXPECT_EQ(with_base->view.states, q.view.states);
  EXPECT_EQ(with_base->view.start, q.view.start);
  const std::vector<uint32_t> short_table(flat->begin(), flat->end() - 1);
  EXPECT_FALSE(new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
                   short_table, tok, filter, map, labels, label_reps, relevant)
                   .has_value());
  // The plain form aborts on the same table.
  EXPECT_THROW(new_filtered_quotient_from_flat_trans_with_observation_cache(short_table, tok, filter, map, labels,
                                                                            label_reps),
               invariant::InternalInvariantViolation);
  std::vector<uint32_t> bad_labels = labels;
  bad_labels[0] = n + 5;
  EXPECT_FALSE(new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
                   *flat, tok, filter, map, bad_labels, label_reps, relevant)
                   .has_value());
}

}  // namespace
}  // namespace zorvane::terminal_dwa::equivalence
