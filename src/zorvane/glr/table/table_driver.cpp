#include "zorvane/glr/table/table_driver.hpp"

#include <chrono>

#include <fmt/format.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/glr/table/core_merged.hpp"
#include "zorvane/glr/table/direct_regular.hpp"
#include "zorvane/glr/table/lalr.hpp"
#include "zorvane/glr/table/pass_pipeline.hpp"
#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kOverrideVar = util::switches::names::glr_table_construction;

// The builders trust the analysed grammar's indexes; a grammar assembled by
// hand could break them, so they are checked once here and refused as an
// Error instead of reading out of bounds.
void check_grammar_indexes(const AnalyzedGrammar& g) {
  const size_t n = g.rules_by_lhs.size();
  ZORVANE_ASSERT(g.first.size() >= n && g.follow.size() >= n,
                 "GLR table builder: {} nonterminals but {} FIRST and {} FOLLOW sets", n, g.first.size(),
                 g.follow.size());
  for (size_t a = 0; a < n; ++a) {
    ZORVANE_ASSERT(g.first[a].len() == uint64_t{g.num_terminals} + 1 &&
                       g.follow[a].len() == uint64_t{g.num_terminals} + 1,
                   "GLR table builder: FIRST/FOLLOW of nonterminal {} do not have {} bits", a,
                   uint64_t{g.num_terminals} + 1);
    for (uint32_t r : g.rules_by_lhs[a]) {
      ZORVANE_ASSERT(r < g.rules.size() && g.rules[r].lhs == a,
                     "GLR table builder: rule index {} listed for nonterminal {} is invalid", r, a);
    }
  }
  for (size_t r = 0; r < g.rules.size(); ++r) {
    const Rule& rule = g.rules[r];
    ZORVANE_ASSERT(rule.lhs < n, "GLR table builder: rule {} has left-hand side {} >= {} nonterminals", r,
                   rule.lhs, n);
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal()) {
        ZORVANE_ASSERT(s.id < g.num_terminals, "GLR table builder: rule {} names terminal {} >= {} terminals",
                       r, s.id, g.num_terminals);
      } else {
        ZORVANE_ASSERT(s.id < n, "GLR table builder: rule {} names nonterminal {} >= {} nonterminals", r, s.id,
                       n);
      }
    }
  }
}

bool env_get_early_quotient() {
  // True-word reader, on when unset.
  return util::switches::lalr_early_identity_quotient();
}

GLRTable build_lr(const AnalyzedGrammar& g, GlrTableConstruction chosen, const Lr1Budget& budget,
                  Clock::time_point start) {
  const bool profiling = profile_compile();
  check_grammar_indexes(g);
  double item_sets_ms = 0;
  GLRTable table;
  if (chosen == GlrTableConstruction::Lalr) {
    table = build_lalr_table_impl(g, env_get_early_quotient(), budget.max_states);
  } else {
    const bool reuse = !util::switches::disable_lr1_preclosure_reuse();
    Clock::time_point t0 = Clock::now();
    LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, reuse, budget);
    item_sets_ms = util::elapsed_ms(t0);
    if (chosen == GlrTableConstruction::ExperimentalCoreMerged) {
      if (auto t = build_experimental_core_merged_table(g, a.item_sets, a.transitions)) {
        table = std::move(*t);
      } else {
        table = build_legacy_row_bisim_table(g, a.item_sets, a.transitions);
      }
    } else {
      table = build_legacy_row_bisim_table(g, a.item_sets, a.transitions);
    }
  }
  PipelineTimings timings{start, item_sets_ms, util::elapsed_ms(start), table.num_states};
  (void)profiling;
  run_table_pass_pipeline(table, g.special_token_terminals, timings);
  return table;
}

}  // namespace

std::optional<GlrTableConstruction> glr_table_construction_override() {
  auto v = util::switches::glr_table_construction();
  if (!v) return std::nullopt;
  std::string w(util::trim_ascii(*v));
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (w == "legacy" || w == "legacy-row-bisim" || w == "row-bisim") return GlrTableConstruction::LegacyRowBisim;
  if (w == "lalr") return GlrTableConstruction::Lalr;
  if (w == "core-lac") return GlrTableConstruction::ExperimentalCoreMerged;
  return std::nullopt;
}

GlrTableConstruction choose_lr_construction(const std::vector<Rule>& rules, uint32_t num_terminals,
                                            GlrTableConstruction requested) {
  switch (requested) {
    case GlrTableConstruction::Lalr:
      return GlrTableConstruction::Lalr;
    case GlrTableConstruction::LegacyRowBisim:
      return rules.size() >= 40000 && num_terminals <= 512 ? GlrTableConstruction::Lalr
                                                           : GlrTableConstruction::LegacyRowBisim;
    case GlrTableConstruction::ExperimentalCoreMerged: {
      if (rules.size() < 64) return GlrTableConstruction::ExperimentalCoreMerged;
      size_t left_recursive_shape = 0;
      for (const Rule& r : rules) {
        size_t nonterminals = 0;
        bool first_is_nonterminal = !r.rhs.empty() && r.rhs[0].is_nonterminal();
        for (const Symbol& s : r.rhs) nonterminals += s.is_nonterminal();
        if (nonterminals == 0) continue;
        if (nonterminals >= 2 || !first_is_nonterminal) return GlrTableConstruction::ExperimentalCoreMerged;
        ++left_recursive_shape;
      }
      return left_recursive_shape >= 32 ? GlrTableConstruction::LegacyRowBisim
                                        : GlrTableConstruction::ExperimentalCoreMerged;
    }
  }
  return requested;
}

Result<GLRTable> build_table_with_direct_regular_policy(const AnalyzedGrammar& g,
                                                        GlrTableConstruction construction,
                                                        bool allow_compact_direct_regular,
                                                        const Lr1Budget& budget) {
  (void)allow_compact_direct_regular;  // the compact direct-regular form is not built here
  return error::catch_internal_invariant([&]() -> Result<GLRTable> {
    const Clock::time_point start = Clock::now();
    const bool profiling = profile_compile();
    if (!glr_table_construction_override()) {
      if (auto t = try_build_direct_regular_table(g)) {
        if (profiling) {
          util::ProfileLine("glr_table")
              .kv("construction", "DirectRegular")
              .ms("construction_ms", util::elapsed_ms(start))
              .kv("pre_merge_states", t->num_states)
              .kv("post_merge_states", t->num_states)
              .kv("direct_regular", true)
              .emit();
        }
        return std::move(*t);
      }
    }
    if (g.rules.empty()) {
      // Why: the override is user-settable; a grammar that only has a
      // direct-regular form is refused as a compilation error, not a crash.
      return std::unexpected(Error::compilation(fmt::format(
          "{} requested an LR table builder, but this grammar has only a direct-regular representation and no "
          "CFG rules",
          kOverrideVar)));
    }
    GlrTableConstruction chosen =
        glr_table_construction_override().value_or(choose_lr_construction(g.rules, g.num_terminals, construction));
    return build_lr(g, chosen, budget, start);
  });
}

}  // namespace zorvane::glr
