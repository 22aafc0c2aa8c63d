// The max-length pass and the pass pipeline: pass-list parsing and
// resolution, the profile records, and the resulting maps never coarser
// than the exact bounded-observation partition.
#include <gtest/gtest.h>

#include <map>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_pass.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::terminal_dwa::state_equivalence {
namespace {

using equivalence::FlatDfa;
using equivalence::kNone;
using equivalence::TokenizerView;
using Kind = StateEquivalencePassKind;
using test_support::ScopedEnv;
using V = std::vector<uint32_t>;

std::string env_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const util::EnvFlagError& e) {
    return e.what();
  }
  return "<no failure>";
}

std::string invariant_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const invariant::InternalInvariantViolation& e) {
    return e.message;
  }
  return "<no failure>";
}

TEST(StateEquivalencePipeline, PassListsParseAndResolve) {
  ScopedEnv l2p("ZORVANE_L2P_STATE_EQUIV_PASSES", nullptr);
  ScopedEnv any("ZORVANE_STATE_EQUIV_PASSES", nullptr);
  EXPECT_EQ(resolve_l2p_pipeline_config(true), (PassList{Kind::RestrictedObservation, Kind::MaxLength}));
  EXPECT_EQ(resolve_l2p_pipeline_config(false), (PassList{Kind::RestrictedObservation}));
  EXPECT_EQ(parse_passes(" max_length , restricted_observation ,max_length "),
            (PassList{Kind::MaxLength, Kind::RestrictedObservation, Kind::MaxLength}));
  EXPECT_EQ(debug_pass_list({Kind::RestrictedObservation, Kind::MaxLength}), "[RestrictedObservation, MaxLength]");
  EXPECT_EQ(env_error([] { parse_passes("max_length,"); }),
            "Invalid ZORVANE_STATE_EQUIV_PASSES value: unknown state-equivalence pass ``; expected one of: "
            "restricted_observation, max_length");
  EXPECT_EQ(env_error([] { parse_passes("MAX_LENGTH"); }),
            "Invalid ZORVANE_STATE_EQUIV_PASSES value: unknown state-equivalence pass `MAX_LENGTH`; expected one "
            "of: restricted_observation, max_length");
  {
    ScopedEnv e("ZORVANE_STATE_EQUIV_PASSES", "max_length");
    EXPECT_EQ(resolve_l2p_pipeline_config(false), (PassList{Kind::RestrictedObservation, Kind::MaxLength}));
    // A blank variable selects an empty list and does not fall back.
    ScopedEnv blank("ZORVANE_L2P_STATE_EQUIV_PASSES", "   ");
    EXPECT_EQ(resolve_l2p_pipeline_config(true), (PassList{Kind::RestrictedObservation}));
  }
  {
    ScopedEnv e("ZORVANE_L2P_STATE_EQUIV_PASSES", "max_length, restricted_observation, max_length");
    EXPECT_EQ(resolve_l2p_pipeline_config(false),
              (PassList{Kind::RestrictedObservation, Kind::MaxLength, Kind::MaxLength}));
  }
}

std::set<std::set<uint32_t>> classes_of(const artifact::ManyToOneIdMap& m) {
  std::set<std::set<uint32_t>> out;
  for (const auto& c : m.internal_to_originals) out.insert(std::set<uint32_t>(c.begin(), c.end()));
  return out;
}

// What a state shows after each byte string of at most k bytes (k absent:
// unbounded, a fixpoint), over the given bytes; a missing state shows
// nothing.
std::vector<uint32_t> exact_classes(const TokenizerView& v, const std::vector<uint8_t>& bytes,
                                    std::optional<uint64_t> k) {
  const uint32_t n = v.num_states();
  auto observe = [&](uint32_t s) {
    bool live = false;
    for (int b = 0; b < 256; ++b) live = live || v.target(s, static_cast<uint8_t>(b)) != kNone;
    return std::make_tuple(v.states[s].matched_groups, v.states[s].future_groups, live);
  };
  std::map<decltype(observe(0)), uint32_t> ids;
  V label(n);
  for (uint32_t s = 0; s < n; ++s) label[s] = ids.emplace(observe(s), ids.size()).first->second;
  size_t count = ids.size();
  for (uint64_t d = 0; !k || d < *k; ++d) {
    std::map<std::vector<uint32_t>, uint32_t> sig_ids;
    V next(n);
    for (uint32_t s = 0; s < n; ++s) {
      std::vector<uint32_t> sig{label[s]};
      for (uint8_t b : bytes) {
        const uint32_t t = v.target(s, b);
        sig.push_back(t == kNone ? kNone : label[t]);
      }
      next[s] = sig_ids.emplace(sig, sig_ids.size()).first->second;
    }
    // Each round refines the last, so an equal count means a fixpoint.
    const bool same = sig_ids.size() == count;
    count = sig_ids.size();
    label = std::move(next);
    if (same) break;
  }
  return label;
}

vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t i = 0; i < tokens.size(); ++i) pairs.push_back({i, std::vector<uint8_t>(tokens[i].begin(), tokens[i].end())});
  return vocab::Vocab::new_(std::move(pairs));
}

TEST(StateEquivalencePipeline, MapsAreNeverCoarserThanBoundedObservation) {
  for (const auto& gc : testing::grammar_cases()) {
    const auto tok = testing::tokenizer_of(gc.terminals);
    const TokenizerView v = FlatDfa::from_tokenizer(tok);
    const auto voc = vocab_of(gc.vocab);
    const auto stat = max_length::cached_statistic(voc);
    const auto bytes = max_length::active_byte_representatives(&stat->presence, nullptr);
    // Stable pass: exactly the unbounded partition.
    const auto stable = max_length::compute_state_map(tok, *stat, nullptr, nullptr, false, nullptr, nullptr);
    const V exact = exact_classes(v, bytes, std::nullopt);
    const V bounded = exact_classes(v, bytes, stat->max_token_len);
    for (uint32_t p = 0; p < v.num_states(); ++p) {
      for (uint32_t q = 0; q < v.num_states(); ++q) {
        EXPECT_EQ(stable.original_to_internal[p] == stable.original_to_internal[q], exact[p] == exact[q])
            << gc.name << " " << p << " " << q;
      }
    }
    // L2P default list: restricted observation, then a certified max length;
    // two states in one class must agree on every string of token length.
    const auto outcome = run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
        tok, voc, nullptr, nullptr, true, {Kind::RestrictedObservation, Kind::MaxLength}, &v, nullptr, false);
    ASSERT_EQ(outcome.pass_profiles.size(), 2u);
    EXPECT_STREQ(outcome.pass_profiles[0].label, "restricted_observation");
    EXPECT_STREQ(outcome.pass_profiles[1].label, "max_length_congruence_certified");
    EXPECT_EQ(outcome.pass_profiles[1].elapsed_ms, 0.0);
    EXPECT_TRUE(outcome.restricted_observation_certified && outcome.max_length_congruence_certified);
    EXPECT_FALSE(outcome.max_length_skipped);
    // The k-bounded pass alone (L2P, no restricted observation first).
    const auto kb = max_length::compute_state_map(tok, *stat, nullptr, nullptr, true, &v, nullptr);
    for (uint32_t p = 0; p < v.num_states(); ++p) {
      for (uint32_t q = 0; q < v.num_states(); ++q) {
        if (outcome.state_map.original_to_internal[p] == outcome.state_map.original_to_internal[q]) {
          EXPECT_EQ(bounded[p], bounded[q]) << gc.name << " " << p << " " << q;
        }
        EXPECT_EQ(kb.original_to_internal[p] == kb.original_to_internal[q], bounded[p] == bounded[q])
            << gc.name << " " << p << " " << q;
      }
    }
  }
}

TEST(StateEquivalencePipeline, InitialMapsCertificatesAndMisuse) {
  // The states after 'a' and after 'c' differ only on 'x' and 'y', which no
  // token holds.
  const auto tok = testing::tokenizer_of({"a[bx]|c[by]"});
  const TokenizerView v = FlatDfa::from_tokenizer(tok);
  const auto voc = vocab_of({"a", "b", "c"});
  const auto stat = max_length::cached_statistic(voc);
  const uint32_t after_a = v.target(0, 'a'), after_c = v.target(0, 'c');
  ASSERT_NE(after_a, after_c);
  // Initial classes {0}, {after_a}, {after_c}, {the rest}: the two equal
  // classes merge under the smaller representative.
  V o2i(v.num_states(), kNone);
  o2i[0] = 0;
  o2i[after_a] = 1;
  o2i[after_c] = 2;
  for (uint32_t s = 0; s < v.num_states(); ++s) {
    if (o2i[s] == kNone) o2i[s] = 3;
  }
  const auto initial = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i, 4);
  const auto merged = max_length::compute_state_map(tok, *stat, &initial, nullptr, false, nullptr, nullptr);
  EXPECT_EQ(merged.original_to_internal[after_a], merged.original_to_internal[after_c]);
  EXPECT_EQ(merged.representative_original_ids[merged.original_to_internal[after_c]], std::min(after_a, after_c));
  EXPECT_EQ(merged.internal_to_originals.size(), 3u);
  // An initial map without classes comes back unchanged.
  const artifact::ManyToOneIdMap empty;
  EXPECT_EQ(max_length::compute_state_map(tok, *stat, &empty, nullptr, false, nullptr, nullptr), empty);

  // Empty list: the initial map and no records.
  const auto none = run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
      tok, voc, &initial, nullptr, true, {}, &v, nullptr, false);
  EXPECT_EQ(none.state_map, initial);
  EXPECT_TRUE(none.pass_profiles.empty());
  EXPECT_TRUE(none.max_length_skipped);
  EXPECT_EQ(none.max_length_classes, 4u);
  // With the certificate nothing runs.
  const auto cert = run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
      tok, voc, &initial, nullptr, true, {Kind::RestrictedObservation, Kind::MaxLength}, &v, nullptr, true);
  EXPECT_EQ(cert.state_map, initial);
  ASSERT_EQ(cert.pass_profiles.size(), 2u);
  EXPECT_STREQ(cert.pass_profiles[0].label, "restricted_observation_certified");
  EXPECT_TRUE(cert.pass_profiles[0].certificate_reused);
  EXPECT_STREQ(cert.pass_profiles[1].label, "max_length_congruence_certified");
  // Outside L2P only max-length passes run, each the stable refinement.
  const auto global = run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
      tok, voc, nullptr, nullptr, false, {Kind::MaxLength}, nullptr, nullptr, false);
  EXPECT_STREQ(global.pass_profiles.at(0).label, "max_length_stable");
  EXPECT_EQ(invariant_error([&] {
              run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
                  tok, voc, nullptr, nullptr, false, {Kind::RestrictedObservation}, nullptr, nullptr, false);
            }),
            "restricted-observation state equivalence is L2P-only");
  EXPECT_EQ(invariant_error([&] {
              run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
                  tok, voc, &initial, nullptr, false, {}, nullptr, nullptr, true);
            }),
            "a restricted-observation certificate requires an L2P initial state map");
  EXPECT_EQ(invariant_error([&] {
              run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
                  tok, voc, nullptr, nullptr, true, {Kind::RestrictedObservation}, nullptr, nullptr, false);
            }),
            "L2P restricted observation requires the shared analysis view");
}

// The driver's prebuilt powerset, taken from the relevant powerset view:
// configurations start in one class per observation record.
nfa::PrebuiltSparsePowerset prebuilt_from_relevant_view(const lexer::Tokenizer& tok,
                                                        const max_length::MaxLengthStatistic& st) {
  auto view = std::get<nfa::RelevantPowersetView>(
      nfa::try_build_relevant_powerset_view(tok, st.presence, nullptr, nullptr, std::nullopt));
  nfa::PrebuiltSparsePowerset p;
  p.config_by_raw_state = *view.raw_to_view;
  p.configurations = *view.configurations;
  p.edge_offsets = view.edge_offsets;
  p.edges = view.edges;
  std::map<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>, uint32_t> numbering;
  for (const auto& state : view.states) {
    p.output_class_by_config.push_back(
        numbering.try_emplace({state.matched_groups, state.future_groups}, static_cast<uint32_t>(numbering.size()))
            .first->second);
  }
  return p;
}

// Lexers with epsilon edges take the configuration refinements in every
// pass and list: each resulting map must keep apart any two raw states that
// some token tells apart.
TEST(StateEquivalencePipeline, EpsilonLexersAreSoundInEveryPassAndList) {
  struct Subject {
    std::string name;
    lexer::Tokenizer tok;
    std::vector<std::string> vocab;
  };
  std::vector<Subject> subjects;
  for (const auto& gc : testing::grammar_cases()) {
    subjects.push_back({gc.name, testing::nfa_tokenizer_of(gc.terminals), gc.vocab});
  }
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    subjects.push_back({"random " + std::to_string(seed), testing::random_nfa_tokenizer(seed, 3 + seed % 8, 2 + seed % 2),
                        testing::all_strings("abc", 3)});
  }
  for (const auto& [name, tok, tokens] : subjects) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(tok.has_epsilon_transitions());
    const auto voc = vocab_of(tokens);
    const auto stat = max_length::cached_statistic(voc);
    std::vector<bool> mask_values(tok.num_terminals());
    for (size_t t = 0; t < mask_values.size(); t += 2) mask_values[t] = true;
    const auto prebuilt = prebuilt_from_relevant_view(tok, *stat);
    for (const std::vector<bool>* mask : {static_cast<const std::vector<bool>*>(nullptr), static_cast<const std::vector<bool>*>(&mask_values)}) {
      SCOPED_TRACE(mask ? "masked" : "unmasked");
      const auto oracle = testing::nfa_oracle_partition(tok, tokens, mask);
      auto run = [&](bool is_l2p, const PassList& passes, const nfa::PrebuiltSparsePowerset* p) {
        return run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
            tok, voc, nullptr, mask, is_l2p, passes, nullptr, nullptr, false, p);
      };
      // The L2P default list: the configuration refinement, then a
      // certified max length (no shared view is needed).
      const auto l2p = run(true, {Kind::RestrictedObservation, Kind::MaxLength}, nullptr);
      ASSERT_EQ(l2p.pass_profiles.size(), 2u);
      EXPECT_STREQ(l2p.pass_profiles[0].label, "restricted_observation");
      EXPECT_STREQ(l2p.pass_profiles[1].label, "max_length_congruence_certified");
      EXPECT_TRUE(l2p.restricted_observation_certified);
      EXPECT_TRUE(testing::refines(classes_of(l2p.state_map), oracle));
      // Restricted observation alone still certifies on an epsilon lexer.
      EXPECT_TRUE(run(true, {Kind::RestrictedObservation}, nullptr).restricted_observation_certified);

      const auto bounded = run(true, {Kind::MaxLength}, nullptr);
      EXPECT_STREQ(bounded.pass_profiles.at(0).label, "max_length_kbounded");
      EXPECT_TRUE(testing::refines(classes_of(bounded.state_map), oracle));
      const auto stable = run(false, {Kind::MaxLength, Kind::MaxLength}, nullptr);
      EXPECT_STREQ(stable.pass_profiles.at(1).label, "max_length_stable");
      EXPECT_TRUE(testing::refines(classes_of(stable.state_map), oracle));

      // The max-length pass called directly reads the mask through its span.
      std::unique_ptr<bool[]> store(new bool[mask_values.size()]);
      std::copy(mask_values.begin(), mask_values.end(), store.get());
      equivalence::TerminalMask span(store.get(), mask_values.size());
      const auto direct =
          max_length::compute_state_map(tok, *stat, nullptr, mask ? &span : nullptr, false, nullptr, nullptr);
      EXPECT_EQ(classes_of(direct), classes_of(stable.state_map));

      // The prebuilt powerset has no mask; it is sound for the unmasked
      // behaviour, and outside L2P it is ignored.
      if (mask == nullptr) {
        EXPECT_TRUE(testing::refines(
            classes_of(run(true, {Kind::RestrictedObservation}, &prebuilt).state_map), oracle));
        EXPECT_TRUE(testing::refines(classes_of(run(true, {Kind::MaxLength}, &prebuilt).state_map), oracle));
        EXPECT_EQ(run(false, {Kind::MaxLength}, &prebuilt).state_map, stable.state_map);
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::state_equivalence
