// The static road's small services: the possible-match mode reader, the
// compile summary line, and the terminal-family helpers around
// reconciliation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zorvane/compiler/static_road/compile_phase_profile.hpp"
#include "zorvane/compiler/static_road/family_helpers.hpp"
#include "zorvane/compiler/static_road/possible_match_mode.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::compiler::static_road {
namespace {

using M = DwaPossibleMatchesMode;
using weighted_automata::DWA;
using weighted_automata::TerminalAutomaton;

TEST(PossibleMatchMode, SpellingsTable) {
  const struct {
    std::optional<const char*> raw;
    M mode;
  } cases[] = {
      {std::nullopt, M::ParserPmReconcile},
      {"", M::TermPmReconcile},
      {"  Term ", M::TermPmReconcile},
      {"0", M::TermPmReconcile},
      {"whatever", M::TermPmReconcile},
      {"TERMINAL_PM_RECONCILE_COMPACT", M::TermPmCompact},
      {"pre_parser", M::PreparserCompact},
      {"parser_compact", M::TermParserCompact},
      {" 1 ", M::TermAndParserCompact},
      {"both", M::TermAndParserCompact},
      {"only", M::ParserPmReconcile},
      {"parser_reconcile_compact", M::ParserPmCompact},
  };
  for (const auto& c : cases) {
    const auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(parse_dwa_possible_matches_mode(raw), c.mode) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(CompileSummary, LineKeysAndLabels) {
  CompilePhaseProfile p;
  p.prepare_ms = 1.5;
  p.tokenizer_final_states = 7;
  p.synthetic_certified = true;
  p.total_ms = 2;
  const std::string plain = format_compile_profile_summary(std::nullopt, std::nullopt, p);
  EXPECT_TRUE(plain.starts_with("[zorvane/profile][compile] source=grammar prepare_ms=1.500 tokenizer_build_ms=0.000 "
                                "tokenizer_final_states=7 "))
      << plain;
  EXPECT_NE(plain.find(" synthetic_certified=true synthetic_token_quotient_certified=false "), std::string::npos);
  EXPECT_TRUE(plain.ends_with(" finalize_ms=0.000 compile_ms=0.000 total_ms=2.000")) << plain;
  const std::string imported = format_compile_profile_summary("lark", 3.25, p);
  EXPECT_TRUE(imported.starts_with("[zorvane/profile][compile] source=lark import_ms=3.250 prepare_ms=1.500 "))
      << imported;
  // The source, then 39 numbers and 2 flags: one key each.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '='), 42);
}

MappedTerminalAutomaton one_state_family(uint32_t label) {
  DWA dwa;
  dwa.add_transition(0, static_cast<int32_t>(label), 0, weight::Weight::all());
  return MappedTerminalAutomaton{TerminalAutomaton(std::move(dwa)), artifact::InternalIdMap{}};
}

std::string stop_message(auto&& f) {
  try {
    f();
  } catch (invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "";
}

TEST(TerminalFamilies, RestoreByPresenceFlags) {
  artifact::MappedArtifact<std::vector<TerminalAutomaton>> two;
  two.artifact = {one_state_family(1).artifact, one_state_family(2).artifact};
  const TerminalDwaFamilies restored = restore_terminal_dwa_families(two, kL2pPresent | kSpecialPresent);
  EXPECT_FALSE(restored.l1_family.has_value());
  ASSERT_TRUE(restored.l2p_family && restored.extra_family);
  EXPECT_TRUE(restored.l2p_family->artifact.dwa()->states()[0].transitions.find(1) != nullptr);
  EXPECT_TRUE(restored.extra_family->artifact.dwa()->states()[0].transitions.find(2) != nullptr);

  const struct {
    size_t automata;
    uint32_t flags;
    const char* message;
  } failures[] = {
      {1, kL1Present | kL2pPresent, "L2P terminal family missing after reconciliation"},
      {0, kL1Present, "L1 terminal family missing after reconciliation"},
      {1, kL2pPresent | kSpecialPresent, "special-token terminal family missing after reconciliation"},
      {3, kL2pPresent | kSpecialPresent, "unexpected extra terminal family after reconciliation"},
  };
  for (const auto& f : failures) {
    artifact::MappedArtifact<std::vector<TerminalAutomaton>> list;
    for (size_t i = 0; i < f.automata; ++i) list.artifact.push_back(one_state_family(i).artifact);
    EXPECT_EQ(stop_message([&] { (void)restore_terminal_dwa_families(list, f.flags); }), f.message) << f.flags;
  }
}

TEST(TerminalFamilies, SpecialTokenFamilySharesOneTokenAmongTerminals) {
  // Terminals 3 and 5 both bound to token 9, terminal 4 to token 2.
  const std::vector<runtime::SpecialTokenTerminal> specials = {{4, 2}, {3, 9}, {5, 9}};
  auto family = special_token_family(specials, 6);
  ASSERT_TRUE(family.has_value());
  const auto& map = family->id_map;
  EXPECT_EQ(map.vocab_tokens.num_internal(), 2u);
  EXPECT_EQ(map.vocab_tokens.original_to_internal.size(), 10u);
  EXPECT_EQ(map.vocab_tokens.original_to_internal[2], 0u);
  EXPECT_EQ(map.vocab_tokens.original_to_internal[9], 1u);
  EXPECT_EQ(map.vocab_tokens.original_to_internal[5], artifact::kUnmapped);
  EXPECT_EQ(map.tokenizer_states.original_to_internal,
            (std::vector<uint32_t>{0, artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped,
                                   artifact::kUnmapped, artifact::kUnmapped}));
  const DWA& dwa = *family->artifact.dwa();
  ASSERT_EQ(dwa.num_states(), 1u);
  EXPECT_EQ(dwa.num_transitions(), 3u);
  EXPECT_EQ(dwa.eval_word(std::vector<weighted_automata::Label>{3}), dwa.eval_word(std::vector<weighted_automata::Label>{5}));
  EXPECT_NE(dwa.eval_word(std::vector<weighted_automata::Label>{3}), dwa.eval_word(std::vector<weighted_automata::Label>{4}));
  EXPECT_FALSE(special_token_family({}, 6).has_value());

  // The common id map of families holding only the special-token family is
  // that family's map.
  TerminalDwaFamilies only_special;
  only_special.extra_family = family;
  EXPECT_EQ(common_terminal_family_id_map(only_special), map);
  EXPECT_EQ(stop_message([] { (void)common_terminal_family_id_map(TerminalDwaFamilies{}); }),
            "terminal families are non-empty when parser construction starts");
}

}  // namespace
}  // namespace zorvane::compiler::static_road
