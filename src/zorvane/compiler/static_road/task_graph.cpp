// The lanes of the static task graph and their launch functions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/compiler/dynamic_road/macro_join.hpp"
#include "zorvane/compiler/static_road/family_helpers.hpp"
#include "zorvane/compiler/static_road/graph_records.hpp"
#include "zorvane/compiler/static_road/parser_families.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/default_specialization.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"
#include "zorvane/terminal_dwa/families/families_driver.hpp"
#include "zorvane/terminal_dwa/families/global_max_length.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"
#include "zorvane/terminal_dwa/synthesis/synthesis_estimates.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::static_road::graph {

namespace {

namespace cdfa = parser_dwa::templates::compile_dfa;
namespace chz = parser_dwa::templates::characterize;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void launch_classify_dag_if_ready(Graph& g);
void launch_terminal_dag_if_ready(Graph& g);
void launch_parser_dag_if_ready(Graph& g);

// ---- tokenizer side ----

// Grammars whose terminals need the virtual residual runtimes (a bounded
// repeat above 4095, or a synthesis volume of 256,000,000 states or more)
// get their compile tokenizer from that runtime; with no synthetic plan on
// this road the volume rule decides when no large repeat is present.
bool static_virtual_residual_selected(const grammar::GrammarDef& grammar) {
  bool any_large = false;
  bool volume_hit = false;
  for (const grammar::Terminal& t : grammar.terminals) {
    const lexer::Expr e = terminal_expr(t);
    const bool residual = lexer::expression_may_support_bounded_code_residual_runtime(e);
    if (lexer::expression_contains_large_bounded_repeat(e)) {
      if (!residual) return false;
      any_large = true;
    } else if (residual && !volume_hit) {
      volume_hit = terminal_dwa::estimated_synthesis_state_volume(e) >= terminal_dwa::Volume{256'000'000};
    }
  }
  return any_large || volume_hit;
}

void possible_matches_lane(Graph& g, std::shared_ptr<const lexer::Tokenizer> tokenizer, bool eager) {
  PossibleMatchesSlot slot;
  slot.started_ms = g.since_start();
  slot.computation = compute_possible_matches(*tokenizer, g.vocab, /*dynamic_only=*/!eager, nullptr);
  slot.finished_ms = g.since_start();
  tokenizer.reset();
  if (util::switches::early_token_cache_prebuild()) {
    artifact::InternalIdMap map = compacted_possible_matches_id_map(slot.computation);
    g.parser_join.with(kParserJoinPoisoned,
                       [&](ParserJoin& j) { j.possible_matches_id_map = std::move(map); });
  }
  g.possible_matches_slot.with(kPossibleMatchesSlotPoisoned,
                               [&](std::optional<PossibleMatchesSlot>& s) { s = std::move(slot); });
}

void flat_global_lane(Graph& g, std::shared_ptr<const lexer::Tokenizer> tokenizer, bool eager) {
  const bool summary = util::switches::profile_compile_summary();
  FlatGlobalDagLane lane;
  lane.started_ms = g.since_start();
  if (summary) print_line(fmt::format("[zorvane/profile][compile_dag_flat_start] tokenizer_states={}",
                                      tokenizer->num_states()));
  auto t0 = Clock::now();
  lane.flat_table =
      std::make_shared<const std::vector<uint32_t>>(terminal_dwa::l1::build_flat_transition_table(*tokenizer));
  lane.flat_ms = util::elapsed_ms(t0);
  if (summary) print_line(fmt::format("[zorvane/profile][compile_dag_flat_end] ms={:.3f}", lane.flat_ms));
  if (eager) g.scope.spawn([&g, tokenizer] { possible_matches_lane(g, tokenizer, true); });
  if (summary) print_line("[zorvane/profile][compile_dag_global_max_start]");
  t0 = Clock::now();
  lane.global_map = terminal_dwa::families::build_global_max_length_state_map_with_initial(*tokenizer, g.vocab, nullptr);
  lane.global_ms = util::elapsed_ms(t0);
  if (summary) print_line(fmt::format("[zorvane/profile][compile_dag_global_max_end] ms={:.3f}", lane.global_ms));
  lane.finished_ms = g.since_start();
  tokenizer.reset();
  g.terminal_join.with(kTerminalJoinPoisoned, [&](TerminalJoin& j) { j.flat_global = std::move(lane); });
  launch_terminal_dag_if_ready(g);
}

void tokenizer_lane(Graph& g) {
  const auto t0 = Clock::now();
  if (static_virtual_residual_selected(g.grammar)) fail_step_unavailable("static virtual residual tokenizer");
  lexer::Tokenizer tokenizer = build_ordinary_compile_tokenizer(g.grammar, g.adaptive);
  // No runtime tokenizer remains on this road, so the compile tokenizer is
  // the one decoding runs: its start state must not carry nullable matches.
  (void)tokenizer.isolate_start_state_and_drain_nullable_terminals();
  g.runtime_slot.with(kRuntimeSlotPoisoned, [](std::optional<RuntimeTokenizerDagResult>& s) {
    s = RuntimeTokenizerDagResult{};
  });
  TokenizerDagLane lane;
  lane.states = tokenizer.num_states();
  lane.transitions = tokenizer.transition_count();
  lane.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  lane.lane_ms = util::elapsed_ms(t0);
  lane.ready_ms = g.since_second();
  const bool eager = util::switches::eager_possible_matches() && !g.global_single;
  auto shared = lane.tokenizer;
  if (!eager) g.scope.spawn([&g, shared] { possible_matches_lane(g, shared, false); });
  g.scope.spawn([&g, shared, eager] { flat_global_lane(g, shared, eager); });
  shared.reset();
  g.terminal_join.with(kTerminalJoinPoisoned, [&](TerminalJoin& j) { j.tokenizer = std::move(lane); });
  launch_classify_dag_if_ready(g);
  launch_terminal_dag_if_ready(g);
}

// ---- grammar side ----

void coloring_lane(Graph& g, std::shared_ptr<const glr::GLRTable> table, std::vector<uint32_t> isolated) {
  const auto t0 = Clock::now();
  ColoringEntry entry;
  entry.coloring = terminal_dwa::classify::compute_terminal_coloring(*table);
  table.reset();
  const auto colored = static_cast<uint32_t>(entry.coloring.colors.size());
  for (const uint32_t t : isolated) {
    if (t >= colored) continue;
    entry.coloring.colors[t] = entry.coloring.num_colors++;
  }
  entry.ms = util::elapsed_ms(t0);
  g.terminal_join.with(kTerminalJoinPoisoned, [&](TerminalJoin& j) { j.coloring = std::move(entry); });
  launch_terminal_dag_if_ready(g);
}

uint64_t dfa_transition_count(const cdfa::LabelDfa& dfa) {
  uint64_t n = 0;
  for (const auto& s : dfa.states) n += s.transitions.size();
  return n;
}

void templates_lane(Graph& g, std::shared_ptr<const glr::GLRTable> table,
                    std::shared_ptr<const glr::AnalyzedGrammar> analyzed, double glr_ms, double glr_ready_ms) {
  TemplatesDagResult out;
  out.started_ms = g.since_start();
  const auto t0 = Clock::now();
  const uint32_t n = analyzed->num_terminals;
  const bool summary = util::switches::profile_compile_summary_on();
  const bool commit_enabled = parser_dwa::templates::commit_template_dfas_enabled();
  out.commit_templates.assign(n, nullptr);
  out.characterizations.assign(n, std::nullopt);
  bool done = false;
  if (analyzed->direct_regular_automaton) {
    if (!commit_enabled) {
      if (summary) {
        print_line(fmt::format("[zorvane/profile][templates_direct_regular] terminals={} skipped=true "
                               "reason=no_commit_template_dfas total_ms={:.3f}",
                               n, util::elapsed_ms(t0)));
      }
      done = true;
    } else if (auto templates = cdfa::Templates::from_direct_regular_table(table->action, n)) {
      uint64_t states = 0, transitions = 0, built = 0;
      for (const auto& [terminal, dfa] : templates->dfas) {
        states += dfa.states.size();
        transitions += dfa_transition_count(dfa);
        if (terminal >= n) continue;
        auto split =
            cdfa::try_split_commit_template_dfas(cdfa::specialize_template_dfa_defaults_for_commit_split_input(dfa));
        if (split) {
          out.commit_templates[terminal] = std::make_shared<const artifact::CommitTemplateDfas>(std::move(*split));
          ++built;
        }
      }
      if (summary) {
        print_line(fmt::format("[zorvane/profile][templates_direct_regular] terminals={} dfa_states={} "
                               "dfa_transitions={} commit_template_dfas_enabled={} commit_template_dfas_built={} "
                               "total_ms={:.3f}",
                               templates->dfas.size(), states, transitions, commit_enabled, built,
                               util::elapsed_ms(t0)));
      }
      out.templates = std::move(*templates);
      done = true;
    }
  }
  if (!done) {
    chz::CharacterizationProfile cp = chz::characterize_terminals_profiled(*table, n);
    auto [templates, tp] = cdfa::Templates::from_characterizations_profiled(cp.characterizations);
    for (auto& [terminal, c] : cp.characterizations) {
      if (terminal < n) out.characterizations[terminal] = std::move(c);
    }
    uint64_t built = 0, skipped = 0;
    double specialize_ms = 0, split_ms = 0;
    if (commit_enabled) {
      for (const auto& [terminal, dfa] : templates.dfas) {
        if (terminal >= n) continue;
        auto s0 = Clock::now();
        auto specialized = cdfa::specialize_template_dfa_defaults_for_commit_split_input(dfa);
        specialize_ms += util::elapsed_ms(s0);
        s0 = Clock::now();
        auto split = cdfa::try_split_commit_template_dfas(specialized);
        split_ms += util::elapsed_ms(s0);
        if (split) {
          out.commit_templates[terminal] = std::make_shared<const artifact::CommitTemplateDfas>(std::move(*split));
          ++built;
        } else {
          ++skipped;
        }
      }
    }
    if (summary) {
      const double compiled = static_cast<double>(tp.compiled_characterizations);
      auto avg = [&](uint64_t total) { return compiled == 0 ? 0.0 : static_cast<double>(total) / compiled; };
      print_line(fmt::format(
          "[zorvane/profile][templates] terminals={} action_signature_classes={} action_quotient_hits={} "
          "max_action_signature_multiplicity={} characterization_signature_ms={:.3f} characterization_ms={:.3f} "
          "characterization_fanout_ms={:.3f} characterization_validation_ms={:.3f} characterization_total_ms={:.3f} "
          "characterization_quotient_disabled={} unique_characterizations={} compiled_characterizations={} "
          "template_quotient_hits={} max_characterization_multiplicity={} build_nfa_ms={:.3f} determinize_ms={:.3f} "
          "minimize_ms={:.3f} template_fanout_ms={:.3f} template_validation_ms={:.3f} template_total_ms={:.3f} "
          "template_wall_ms={:.3f} template_minimize_skipped={} avg_nfa_states={:.2f} avg_nfa_transitions={:.2f} "
          "avg_premin_dfa_states={:.2f} avg_premin_dfa_transitions={:.2f} avg_dfa_states={:.2f} "
          "avg_dfa_transitions={:.2f} max_dfa_states={} max_dfa_transitions={} commit_template_dfas_enabled={} "
          "commit_template_dfas_built={} commit_template_dfas_skipped={} commit_template_specialize_ms={:.3f} "
          "commit_template_split_ms={:.3f}",
          cp.terminals, cp.action_signature_classes, cp.action_quotient_hits, cp.max_action_signature_multiplicity,
          cp.characterization_signature_ms, cp.characterization_ms, cp.characterization_fanout_ms,
          cp.characterization_validation_ms, cp.characterization_total_ms, cp.characterization_quotient_disabled,
          tp.unique_characterizations, tp.compiled_characterizations, tp.quotient_hits, tp.largest_group,
          tp.build_nfa_ms, tp.determinize_ms, tp.minimize_ms, tp.fanout_ms, tp.validation_ms, tp.total_ms,
          tp.wall_ms, tp.minimize_skipped, avg(tp.nfa_states.weighted_sum), avg(tp.nfa_transitions.weighted_sum),
          avg(tp.determinized_states.weighted_sum), avg(tp.determinized_edges.weighted_sum),
          avg(tp.final_states.weighted_sum), avg(tp.final_edges.weighted_sum), tp.final_states.max,
          tp.final_edges.max, commit_enabled, built, skipped, specialize_ms, split_ms));
    }
    out.templates = std::move(templates);
  }
  out.templates_ms = util::elapsed_ms(t0);
  out.finished_ms = g.since_start();
  out.table = std::move(table);
  out.glr_ms = glr_ms;
  out.glr_ready_ms = glr_ready_ms;
  analyzed.reset();
  g.parser_join.with(kParserJoinPoisoned, [&](ParserJoin& j) { j.templates = std::move(out); });
  launch_parser_dag_if_ready(g);
}

void glr_table_lane(Graph& g, std::shared_ptr<const glr::AnalyzedGrammar> analyzed) {
  const auto t0 = Clock::now();
  auto built = glr::build_table_with_direct_regular_policy(*analyzed, g.construction,
                                                           analyzed->direct_regular_automaton.has_value());
  if (!built) invariant::fail_internal_invariant(std::string(built.error().message()));
  auto table = std::make_shared<const glr::GLRTable>(std::move(*built));
  const double glr_ms = util::elapsed_ms(t0);
  if (util::switches::stop_after_glr_table()) {
    invariant::fail_internal_invariant(std::string("[zorvane] stopped after GLR table build by ") +
                                       util::switches::names::stop_after_glr_table);
  }
  const double glr_ready_ms = g.since_second();
  if (g.coloring_on) {
    std::vector<uint32_t> isolated;
    for (const auto& [terminal, cls] : analyzed->residual_isolation_classes) isolated.push_back(terminal);
    std::ranges::sort(isolated);
    isolated.erase(std::unique(isolated.begin(), isolated.end()), isolated.end());
    g.scope.spawn([&g, table, isolated = std::move(isolated)]() mutable { coloring_lane(g, table, std::move(isolated)); });
  }
  g.scope.spawn([&g, table, analyzed, glr_ms, glr_ready_ms] { templates_lane(g, table, analyzed, glr_ms, glr_ready_ms); });
}

void analysis_lane(Graph& g) {
  const auto t0 = Clock::now();
  AnalysisDagLane lane;
  auto analyzed = std::make_shared<const glr::AnalyzedGrammar>(glr::AnalyzedGrammar::from_grammar_def(g.grammar));
  lane.analysis_ms = util::elapsed_ms(t0);
  if (auto violations = analyzed->check_table_build_normal_form()) {
    invariant::fail_internal_invariant(fmt::format("[zorvane] grammar precondition violations:\n{}", *violations));
  }
  g.scope.spawn([&g, analyzed] { glr_table_lane(g, analyzed); });
  const auto t1 = Clock::now();
  auto [ever, always] = terminal_dwa::compute_allowed_follow_sets(*analyzed);
  lane.disallowed = std::make_shared<const DisallowedFollowMap>(
      terminal_dwa::disallowed_follows_from_ever_allowed(ever, analyzed->num_terminals));
  lane.always_allowed = std::make_shared<const terminal_dwa::FollowTable>(std::move(always));
  lane.follow_ms = util::elapsed_ms(t1);
  lane.analyzed = std::move(analyzed);
  lane.ready_ms = g.since_second();
  g.terminal_join.with(kTerminalJoinPoisoned, [&](TerminalJoin& j) { j.analysis = std::move(lane); });
  launch_classify_dag_if_ready(g);
  launch_terminal_dag_if_ready(g);
}

// ---- late lanes ----

void classify_lane(Graph& g, TokenizerDagLane tokenizer, AnalysisDagLane analysis) {
  const auto transparent =
      terminal_dwa::ignore_transparent_disallowed_follows(*analysis.disallowed, g.grammar.ignore_terminal);
  ClassifyDagLane lane;
  lane.started_ms = g.since_start();
  const bool summary = util::switches::profile_compile_summary();
  const uint32_t terminals = analysis.analyzed->num_terminals;
  if (summary) {
    print_line(fmt::format("[zorvane/profile][compile_dag_classify_start] tokenizer_states={} terminals={} disallowed={}",
                           tokenizer.tokenizer->num_states(), terminals, transparent.size()));
  }
  lane.cell = std::make_shared<ClassifyBytesetsSlot>();
  const auto t0 = Clock::now();
  terminal_dwa::classify::prewarm_shared_classify_cache(*tokenizer.tokenizer, terminals, *lane.cell);
  lane.classify_ms = util::elapsed_ms(t0);
  if (summary) print_line(fmt::format("[zorvane/profile][compile_dag_classify_end] ms={:.3f}", lane.classify_ms));
  lane.finished_ms = g.since_start();
  tokenizer.tokenizer.reset();
  analysis = {};
  g.terminal_join.with(kTerminalJoinPoisoned, [&](TerminalJoin& j) { j.classify = std::move(lane); });
  launch_terminal_dag_if_ready(g);
}

void launch_classify_dag_if_ready(Graph& g) {
  std::optional<std::pair<TokenizerDagLane, AnalysisDagLane>> inputs;
  g.terminal_join.with(kTerminalJoinPoisoned, [&](TerminalJoin& j) {
    if (j.classify_launched || !j.tokenizer || !j.analysis) return;
    j.classify_launched = true;
    inputs.emplace(*j.tokenizer, *j.analysis);
  });
  if (!inputs) return;
  g.scope.spawn([&g, in = std::move(*inputs)]() mutable { classify_lane(g, std::move(in.first), std::move(in.second)); });
}

struct TerminalInputs {
  TokenizerDagLane tokenizer;
  FlatGlobalDagLane flat;
  AnalysisDagLane analysis;
  ClassifyDagLane classify;
  std::optional<ColoringEntry> coloring;
};

void terminal_dwa_lane(Graph& g, TerminalInputs in) {
  const uint32_t terminals = in.analysis.analyzed->num_terminals;
  TerminalDagResult out;
  out.started_ms = g.since_start();
  terminal_dwa::families::FamiliesRequest rq;
  rq.tokenizer = in.tokenizer.tokenizer.get();
  rq.vocab = &g.vocab;
  rq.coloring = in.coloring ? in.coloring->coloring : TerminalColoring::identity(terminals);
  rq.builder_option = g.coloring_on;
  rq.ignore_terminal = g.grammar.ignore_terminal;
  rq.grammar = &g.grammar;
  rq.disallowed_follows = in.analysis.disallowed.get();
  rq.always_allowed_follows = in.analysis.always_allowed.get();
  rq.flat_transition_table = in.flat.flat_table;
  rq.state_map = &in.flat.global_map;
  rq.classify_cache = in.classify.cell.get();
  out.families = terminal_dwa::families::build_terminal_dwa_families_with_precomputed_global_max_length(rq);
  // The special-token family is built here, whatever the build left there.
  const auto specials = special_token_terminals_of(g.grammar);
  out.families.extra_family = special_token_family(specials, static_cast<uint32_t>(in.tokenizer.states));
  out.finished_ms = g.since_start();
  out.classify_ms = in.classify.classify_ms;
  out.classify_started_ms = in.classify.started_ms;
  out.classify_finished_ms = in.classify.finished_ms;
  out.coloring_ms = in.coloring ? in.coloring->ms : 0;
  out.tokenizer = std::move(in.tokenizer);
  out.analysis = std::move(in.analysis);
  out.flat = std::move(in.flat);
  in.classify = {};
  g.parser_join.with(kParserJoinPoisoned, [&](ParserJoin& j) { j.terminal = std::move(out); });
  launch_parser_dag_if_ready(g);
}

void launch_terminal_dag_if_ready(Graph& g) {
  std::optional<TerminalInputs> inputs;
  g.terminal_join.with(kTerminalJoinPoisoned, [&](TerminalJoin& j) {
    if (j.terminal_launched || !j.tokenizer || !j.flat_global || !j.analysis || !j.classify) return;
    if (g.coloring_on && !j.coloring) return;
    j.terminal_launched = true;
    inputs.emplace(TerminalInputs{std::move(*j.tokenizer), std::move(*j.flat_global), std::move(*j.analysis),
                                  std::move(*j.classify), std::move(j.coloring)});
    j.tokenizer.reset();
    j.flat_global.reset();
    j.analysis.reset();
    j.classify.reset();
    j.coloring.reset();
  });
  if (!inputs) return;
  g.scope.spawn([&g, in = std::move(*inputs)]() mutable { terminal_dwa_lane(g, std::move(in)); });
}

void parser_dwa_lane(Graph& g, TerminalDagResult terminal, TemplatesDagResult templates,
                     std::optional<artifact::InternalIdMap> pm_id_map) {
  CompileDagResult out;
  auto t0 = Clock::now();
  out.collapse = collapse_certified_terminal_runs(terminal.families, *templates.table, *terminal.analysis.analyzed,
                                                  templates.templates ? &*templates.templates : nullptr, g.vocab);
  out.collapse_ms = util::elapsed_ms(t0);
  if (builds_parser_in_graph(g.mode)) {
    out.parser_started_ms = g.since_start();
    const auto p0 = Clock::now();
    const bool prebuild = util::switches::early_token_cache_prebuild();
    uint64_t max_states = 512;
    if (auto v = util::switches::parser_final_coordinate_merge_max_tokenizer_states(); v && *v <= UINT32_MAX) {
      max_states = *v;
    }
    const bool final_coordinate = pm_id_map.has_value() && prebuild &&
                                  util::switches::parser_final_coordinate_merge() &&
                                  g.mode == DwaPossibleMatchesMode::ParserPmReconcile &&
                                  terminal.tokenizer.states <= max_states;
    FinalIdMapCell cell;
    ParserBuildInputs inputs{templates.table.get(),      terminal.analysis.analyzed.get(),
                              templates.templates ? &*templates.templates : nullptr, &g.vocab,
                              terminal.tokenizer.tokenizer.get()};
    auto [parser, final_map] = macro_join(
        "parser_dwa_and_token_cache",
        // The merge never reads the cell the other half fills: whether the
        // map were already there would depend on timing, and the tables'
        // numbering with it. The parser is brought onto the published map
        // after the graph instead, as in the sequential order.
        [&] { return build_and_merge_parser_dwa_families(terminal.families, inputs, nullptr); },
        [&]() -> std::optional<artifact::InternalIdMap> {
          if (!prebuild || !pm_id_map) return std::nullopt;
          const artifact::InternalIdMap family_map = common_terminal_family_id_map(terminal.families);
          const artifact::InternalIdMap* maps[] = {&family_map, &*pm_id_map};
          artifact::InternalIdMap final_map = artifact::build_common_internal_id_map_impl(maps, false);
          if (final_coordinate) cell.publish(final_map);
          return final_map;
        });
    out.parser = std::move(parser);
    if (final_coordinate) out.final_id_map = cell.get();
    (void)final_map;
    out.parser_ms = util::elapsed_ms(p0);
    out.parser_finished_ms = g.since_start();
  }
  out.terminal = std::move(terminal);
  out.templates = std::move(templates);
  g.dag_slot.with("compile DAG result poisoned", [&](std::optional<CompileDagResult>& s) { s = std::move(out); });
}

void launch_parser_dag_if_ready(Graph& g) {
  std::optional<std::tuple<TerminalDagResult, TemplatesDagResult, std::optional<artifact::InternalIdMap>>> inputs;
  g.parser_join.with(kParserJoinPoisoned, [&](ParserJoin& j) {
    if (j.launched || !j.terminal || !j.templates) return;
    j.launched = true;
    inputs.emplace(std::move(*j.terminal), std::move(*j.templates), std::move(j.possible_matches_id_map));
    j.terminal.reset();
    j.templates.reset();
    j.possible_matches_id_map.reset();
  });
  if (!inputs) return;
  g.scope.spawn([&g, in = std::move(*inputs)]() mutable {
    parser_dwa_lane(g, std::move(std::get<0>(in)), std::move(std::get<1>(in)), std::move(std::get<2>(in)));
  });
}

}  // namespace

double Graph::since_start() const { return ms_between(start, Clock::now()); }
double Graph::since_second() const { return ms_between(second, Clock::now()); }

void run_lanes(Graph& g) {
  g.scope.spawn([&g] { tokenizer_lane(g); });
  g.scope.spawn([&g] { analysis_lane(g); });
  g.scope.wait();
}

}  // namespace zorvane::compiler::static_road::graph
