// Parser-family merges: on random families every road answers, for every
// (lexer state, token) and every label word, exactly what some family
// answers; the top-accept variant answers it together with its overlay of
// one-label words. The direct pair product is checked on its own too.
#include "zorvane/dwa_merge/parser_merge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "dwa_merge/merge_fixture.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::dwa_merge {
namespace {

using namespace testing;
using artifact::MappedArtifact;
using test_support::ScopedEnv;

enum class Shape { General, Immediate };

struct FamilyCase {
  const char* name;
  std::vector<Shape> shapes;
  Domains domains;
  // The mode the profile line names (nullptr: not checked).
  const char* mode;
  std::vector<std::pair<const char*, const char*>> env;
};
void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

std::vector<LocalIdMapTerminalDwa> random_families(std::mt19937& rng, const Universe& u, const FamilyCase& c) {
  const auto owned = random_domains(rng, u, c.shapes.size(), c.domains);
  std::vector<LocalIdMapTerminalDwa> out;
  for (size_t i = 0; i < c.shapes.size(); ++i) {
    LocalIdMapTerminalDwa in;
    in.id_map = random_map(rng, u, owned[i], 1 + rng() % 4, 1 + rng() % 5);
    if (c.shapes[i] == Shape::Immediate) {
      in.dwa = random_immediate_dwa(rng, u, in.id_map);
    } else {
      in.dwa = random_dwa(rng, u, in.id_map);
      // A third, unreachable state keeps a general family from looking immediate.
      if (immediate_dwa_accepting_edges(in.dwa)) in.dwa.add_state();
    }
    out.push_back(std::move(in));
  }
  return out;
}

std::vector<MappedArtifact<DWA>> as_mapped(std::vector<LocalIdMapTerminalDwa> families) {
  std::vector<MappedArtifact<DWA>> out;
  for (auto& f : families) out.push_back({std::move(f.dwa), std::move(f.id_map)});
  return out;
}

// Empty when, for every (lexer state, token) and word, `eval` (read through
// `global`) holds exactly when some family does (read through its own map).
std::string compare(const std::vector<LocalIdMapTerminalDwa>& families,
                    const std::function<Weight(const std::vector<Label>&)>& eval, const InternalIdMap& global,
                    const Universe& u) {
  for (const auto& word : all_words(u)) {
    const Weight got_weight = eval(word);
    for (uint32_t s = 0; s < u.states; ++s) {
      for (uint32_t t = 0; t < u.tokens; ++t) {
        bool expected = false;
        for (const auto& f : families) {
          const uint32_t ls = f.id_map.tokenizer_states.original_to_internal[s];
          const auto& lt = f.id_map.vocab_tokens.original_to_internal;
          if (ls == kUnmapped || t >= lt.size() || lt[t] == kUnmapped) continue;
          expected |= holds(f.dwa.eval_word(word), ls, lt[t]);
        }
        const uint32_t gs = global.tokenizer_states.original_to_internal[s];
        const auto& gt = global.vocab_tokens.original_to_internal;
        const bool got = gs != kUnmapped && t < gt.size() && gt[t] != kUnmapped && holds(got_weight, gs, gt[t]);
        if (got != expected) return "state " + std::to_string(s) + " token " + std::to_string(t) + " word " + word_text(word);
      }
    }
  }
  return "";
}

template <class F>
void run_seeds(const FamilyCase& c, F&& run) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (auto [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
  const Universe u;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed * 7919 + static_cast<uint32_t>(c.shapes.size()));
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    const std::string failure = run(u, rng);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.mode != nullptr) {
      EXPECT_NE(err.find(std::string("mode=") + c.mode + " "), std::string::npos)
          << "seed " << seed << " took another road:\n" << err;
    }
    ASSERT_EQ(failure, "") << "seed " << seed;
  }
}

class ParserMergeOracle : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ParserMergeOracle, AnswersTheUnionOfTheFamilies) {
  const FamilyCase& c = GetParam();
  run_seeds(c, [&](const Universe& u, std::mt19937& rng) {
    auto families = random_families(rng, u, c);
    const auto kept = families;
    auto merged = merge_mapped_parser_dwas(as_mapped(std::move(families)), u.states, u.tokens - 1);
    return compare(kept, [&](const std::vector<Label>& w) { return merged.artifact.eval_word(w); }, merged.id_map, u);
  });
}

const auto G = Shape::General;
const auto I = Shape::Immediate;
const char* kExperimental = "ZORVANE_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION";
const char* kValidate = "ZORVANE_VALIDATE_DIRECT_TWO_PARSER_UNION";

INSTANTIATE_TEST_SUITE_P(
    Roads, ParserMergeOracle,
    ::testing::Values(
        FamilyCase{"OneFamily", {G}, Domains::Overlapping, nullptr, {}},
        FamilyCase{"TwoRawUnion", {G, G}, Domains::Overlapping, "exact_raw_union", {}},
        FamilyCase{"TwoRawUnionOneImmediate", {I, G}, Domains::Overlapping, "exact_raw_union", {}},
        // Small inputs take the raw union even with singletons forced on.
        FamilyCase{"TwoSmallIgnoreSingletonSwitch", {G, G}, Domains::Overlapping, "exact_raw_union",
                   {{"ZORVANE_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}},
        FamilyCase{"TwoDirectJumping", {G, G}, Domains::Overlapping, "direct_two_dwa",
                   {{kExperimental, ""}, {kValidate, ""}, {"ZORVANE_DETERMINIZE_NORMALIZE_SINGLETONS", ""}}},
        FamilyCase{"TwoDirectInProduct", {G, I}, Domains::Overlapping, "direct_two_dwa",
                   {{kExperimental, ""}, {kValidate, ""}}},
        FamilyCase{"DisableBeatsExperimental", {G, G}, Domains::Overlapping, "exact_raw_union",
                   {{kExperimental, ""}, {"ZORVANE_DISABLE_DIRECT_TWO_PARSER_UNION", ""}}},
        FamilyCase{"ThreeDisjoint", {G, G, G}, Domains::Disjoint, "direct_disjoint", {}},
        FamilyCase{"ThreeOverlapping", {G, I, G}, Domains::Overlapping, nullptr, {}}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

class TopAcceptOracle : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(TopAcceptOracle, AnswersTheUnionOfTheFamiliesWithItsOverlay) {
  const FamilyCase& c = GetParam();
  size_t immediate = 0;
  for (Shape s : c.shapes) immediate += s == I ? 1 : 0;
  const bool expect_overlay =
      c.shapes.size() == 2 ? immediate > 0 : c.shapes.size() > 2 && immediate > 0 && immediate < c.shapes.size();
  run_seeds(c, [&](const Universe& u, std::mt19937& rng) -> std::string {
    auto families = random_families(rng, u, c);
    const auto kept = families;
    auto [merged, overlay] = merge_mapped_parser_dwas_with_top_accept(as_mapped(std::move(families)), u.states,
                                                                      u.tokens - 1);
    if (overlay.has_value() != expect_overlay) return "overlay presence";
    return compare(
        kept,
        [&](const std::vector<Label>& w) {
          Weight got = merged.artifact.eval_word(w);
          if (overlay && w.size() == 1) {
            if (auto it = overlay->find(w[0]); it != overlay->end()) got = Weight::union_(got, it->second);
          }
          return got;
        },
        merged.id_map, u);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Overlays, TopAcceptOracle,
    ::testing::Values(FamilyCase{"OneImmediate", {I}, Domains::Overlapping, nullptr, {}},
                      FamilyCase{"TwoImmediate", {I, I}, Domains::Overlapping, "top_accept_overlay", {}},
                      FamilyCase{"SecondImmediate", {G, I}, Domains::Overlapping, "top_accept_overlay", {}},
                      FamilyCase{"TwoGeneral", {G, G}, Domains::Overlapping, "exact_raw_union", {}},
                      FamilyCase{"ThreeTwoImmediate", {I, G, I}, Domains::Overlapping, "multi_top_accept_overlay", {}},
                      FamilyCase{"FourOneImmediate", {G, G, I, G}, Domains::Overlapping, "multi_top_accept_overlay",
                                 {}},
                      FamilyCase{"ThreeNoneImmediate", {G, G, G}, Domains::Disjoint, "direct_disjoint", {}},
                      FamilyCase{"ThreeAllImmediate", {I, I, I}, Domains::Overlapping, nullptr, {}}),
    [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

TEST(ParserMerge, EmptyListsAbort) {
  EXPECT_EQ(invariant_message([] { (void)merge_mapped_parser_dwas({}, 4, 3); }),
            "merge_mapped_parser_dwas called with empty inputs");
  EXPECT_EQ(invariant_message([] { (void)merge_mapped_parser_dwas_with_top_accept({}, 4, 3); }),
            "merge_mapped_parser_dwas_with_top_accept called with empty inputs");
}

// Tokens 0..7 of tokenizer state 0.
Weight T(uint32_t mask) {
  std::vector<uint32_t> tokens;
  for (uint32_t t = 0; t < 8; ++t)
    if (mask & (1u << t)) tokens.push_back(t);
  return Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{{0, tokens}});
}

TEST(DirectParserUnion, SharesPairsAndKeepsOneSidedLabelsGuarded) {
  // Left: 0 -0-> 1 and 0 -1-> 1 (weight a), 1 -2-> 2 (x). Right: 0 -0-> 1 and
  // 0 -1-> 1 (weight a), 0 -3-> 2 (weight b, disjoint from nothing), 1 final.
  const Weight a = T(0x0F), x = T(0x33), b = T(0xF0);
  DWA left;
  left.add_state();
  left.add_state();
  left.add_transition(0, 0, 1, a);
  left.add_transition(0, 1, 1, a);
  left.add_transition(1, 2, 2, x);
  left.add_transition(1, 3, 2, T(0xF0));  // empty once guarded by a
  left.set_final_weight(2, Weight::all());
  DWA right;
  right.add_state();
  right.add_state();
  right.add_transition(0, 0, 1, a);
  right.add_transition(0, 1, 1, a);
  right.add_transition(0, 3, 2, b);
  right.set_final_weight(1, T(0x01));
  right.set_final_weight(2, Weight::all());
  for (const char* singletons : {"ZORVANE_DETERMINIZE_NORMALIZE_SINGLETONS", "ZORVANE_DISABLE_DETERMINIZE_NORMALIZE_SINGLETONS"}) {
    ScopedEnv env(singletons, "");
    const DWA merged = union_two_parser_dwas_direct(left, right);
    const auto& start = merged.states()[merged.start_state()].transitions;
    ASSERT_NE(start.find(0), nullptr);
    EXPECT_EQ(start.find(0)->target, start.find(1)->target) << singletons;  // one pair state
    EXPECT_EQ(start.find(3)->weight, b);
    const auto& pair_row = merged.states()[start.find(0)->target].transitions;
    EXPECT_EQ(pair_row.find(2)->weight, T(0x03)) << singletons;  // x guarded by a
    EXPECT_EQ(pair_row.find(3), nullptr) << singletons;          // both sides empty
    for (const std::vector<Label>& w : std::vector<std::vector<Label>>{{0}, {1, 2}, {3}, {0, 3}, {1}}) {
      EXPECT_EQ(merged.eval_word(w), Weight::union_(left.eval_word(w), right.eval_word(w)))
          << singletons << " " << word_text(w);
    }
  }
}

}  // namespace
}  // namespace zorvane::dwa_merge
