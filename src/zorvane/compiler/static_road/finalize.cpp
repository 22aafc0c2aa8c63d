// After the task graph's scope: reconciliation of the terminal families, the
// possible matches and the parser DWA onto one id map, the runtime
// tokenizer's state map, and the materialisation of the constraint.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zorvane/artifact/compaction/compaction_plan.hpp"
#include "zorvane/artifact/mapped_artifact_compaction.hpp"
#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/compiler/dynamic_road/dynamic_assembly.hpp"
#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/compiler/static_road/family_helpers.hpp"
#include "zorvane/compiler/static_road/graph_records.hpp"
#include "zorvane/compiler/static_road/parser_families.hpp"
#include "zorvane/compiler/static_road/task_graph.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer_wire/tokenizer_wire.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"
#include "zorvane/terminal_dwa/families/global_max_length.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::compiler::static_road {

namespace {

using graph::Clock;
using graph::CompileDagResult;
using graph::Graph;
using graph::PossibleMatchesSlot;
using graph::RuntimeTokenizerDagResult;
using ParserWithTable = artifact::ParserWithTable;
using MappedJoint = artifact::MappedArtifact<ParserWithTable>;
using TerminalVec = std::vector<weighted_automata::TerminalAutomaton>;
using MappedTerminalPair = artifact::MappedArtifact<std::pair<TerminalVec, PossibleMatchWeights>>;

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

template <class T>
T take_slot(graph::Guarded<std::optional<T>>& slot, const char* poisoned, const char* empty) {
  std::optional<T> value;
  slot.with(poisoned, [&](std::optional<T>& s) {
    value = std::move(s);
    s.reset();
  });
  ZORVANE_ASSERT(value.has_value(), "{}", empty);
  return std::move(*value);
}

template <class T>
std::shared_ptr<T> sole(std::shared_ptr<T> handle, const char* message) {
  ZORVANE_ASSERT(handle != nullptr && handle.use_count() == 1, "{}", message);
  return handle;
}

bool compacts_joint(DwaPossibleMatchesMode m) {
  return m == DwaPossibleMatchesMode::TermParserCompact || m == DwaPossibleMatchesMode::TermAndParserCompact ||
         m == DwaPossibleMatchesMode::ParserPmCompact;
}


}  // namespace

std::pair<runtime::Constraint, CompilePhaseProfile> run_static_task_graph(const grammar::GrammarDef& grammar,
                                                                          const vocab::Vocab& vocab,
                                                                          glr::GlrTableConstruction construction,
                                                                          AdaptiveOverride adaptive,
                                                                          const StaticGraphOptions& options) {
  Graph g(grammar, vocab, construction, adaptive, macro_parallelism_disabled());
  g.start = Clock::now();
  g.global_single = terminal_dwa::families::grammar_def_uses_global_single_terminal_l1(grammar);
  g.second = Clock::now();
  g.mode = dwa_possible_matches_mode();
  g.coloring_on = util::switches::terminal_coloring();
  graph::run_lanes(g);

  PossibleMatchesSlot pm = take_slot(g.possible_matches_slot, graph::kPossibleMatchesSlotPoisoned,
                                     "possible-matches task did not complete");
  RuntimeTokenizerDagResult runtime_tokenizer =
      take_slot(g.runtime_slot, graph::kRuntimeSlotPoisoned, "runtime tokenizer task did not complete");
  CompileDagResult dag =
      take_slot(g.dag_slot, graph::kDagSlotPoisoned, "compile DAG did not produce a result");

  CompilePhaseProfile profile;
  const bool summary = util::switches::profile_compile_summary_on();
  TerminalDwaFamilies& families = dag.terminal.families;

  // Experiment dump of the terminal families.
  if (util::switches::experiment_dump_terminal_dwa()) fail_step_unavailable("terminal DWA experiment dump");

  // Possible matches of a grammar served by one global L1 terminal DWA.
  if (g.global_single) {
    if (auto completed = complete_single_use_terminal_possible_matches_from_l1(families, std::move(pm.computation))) {
      pm.computation = std::move(*completed);
    } else {
      pm.started_ms = g.since_start();
      pm.computation = compute_possible_matches(*dag.terminal.tokenizer.tokenizer, vocab, false, nullptr);
      pm.finished_ms = g.since_start();
    }
  }

  // The closure must hold the only references to the large shared inputs.
  auto tokenizer_handle =
      sole(std::move(dag.terminal.tokenizer.tokenizer), "tokenizer references outlived compile DAG");
  auto analyzed = sole(std::move(dag.terminal.analysis.analyzed), "analyzed grammar references outlived compile DAG");
  auto table = sole(std::move(dag.templates.table), "GLR table references outlived compile DAG");
  lexer::Tokenizer compile_tokenizer = std::move(const_cast<lexer::Tokenizer&>(*tokenizer_handle));
  tokenizer_handle.reset();

  const lexer::Tokenizer& stats_tokenizer =
      runtime_tokenizer.tokenizer ? *runtime_tokenizer.tokenizer : compile_tokenizer;
  profile.tokenizer_final_states = stats_tokenizer.num_states();
  profile.tokenizer_final_transitions = stats_tokenizer.transition_count();

  double compact_ms = 0;
  MappedPossibleMatches pm_weights = std::move(pm.computation.weights);
  if (util::switches::compact_possible_matches_before_reconcile()) {
    const auto c0 = Clock::now();
    if (summary) {
      (void)artifact::compact_dimensions_fast_with_stats(pm_weights);
    } else {
      (void)artifact::compact_dimensions_fast(pm_weights);
    }
    compact_ms += util::elapsed_ms(c0);
  }
  if (summary) {
    profile.terminal_dwa_interned_ranges_before_pm_reconcile = terminal_family_interned_range_count(families);
    profile.possible_matches_interned_ranges_before_pm_reconcile = interned_range_count_for_artifact(pm_weights);
    profile.terminal_pm_joint_interned_ranges_before_reconcile =
        terminal_family_joint_interned_range_count(families, pm_weights);
  }

  // The parser artifact: from the graph, or built here over the terminal
  // families reconciled with the possible matches.
  const ParserBuildInputs inputs{table.get(), analyzed.get(), dag.templates.templates ? &*dag.templates.templates : nullptr,
                                 &vocab, &compile_tokenizer};
  MappedParser parser;
  double pair_join_ms = 0;
  double parser_ms = dag.parser_ms;
  if (dag.parser) {
    parser = std::move(*dag.parser);
  } else {
    const auto r0 = Clock::now();
    const uint32_t flags = family_presence_flags(families);
    auto reconciled = artifact::MappedArtifact<weighted_automata::TerminalAutomaton>::reconcile_vec(
        std::move(families).into_vec());
    const auto j0 = Clock::now();
    MappedTerminalPair pair = MappedTerminalPair::from(std::move(reconciled), std::move(pm_weights));
    pair_join_ms = util::elapsed_ms(j0);
    auto families_of_pair = [&] {
      return restore_terminal_dwa_families(
          artifact::MappedArtifact<TerminalVec>{pair.artifact.first, pair.id_map}, flags);
    };
    const auto m = g.mode;
    if (m == DwaPossibleMatchesMode::TermPmCompact || m == DwaPossibleMatchesMode::PreparserCompact ||
        m == DwaPossibleMatchesMode::TermAndParserCompact) {
      auto c0 = Clock::now();
      const auto refs = pair.weight_refs();
      artifact::CompactPlan plan =
          artifact::compaction::plan_compaction_for_weight_refs(refs, pair.id_map, true, true, false, false);
      compact_ms += util::elapsed_ms(c0);
      if (m == DwaPossibleMatchesMode::TermPmCompact) {
        families = families_of_pair();
        parser = build_and_merge_parser_dwa_families(families, inputs, nullptr);
        c0 = Clock::now();
        (void)artifact::compaction::apply_compaction_plan_to_weight_refs(pair.weight_refs_mut(), pair.id_map, false,
                                                                         plan);
        (void)artifact::compaction::apply_compaction_plan_to_weight_refs(parser.weight_refs_mut(), parser.id_map,
                                                                         false, plan);
        compact_ms += util::elapsed_ms(c0);
        families = families_of_pair();
      } else {
        c0 = Clock::now();
        (void)artifact::compaction::apply_compaction_plan_to_weight_refs(pair.weight_refs_mut(), pair.id_map, false,
                                                                         plan);
        compact_ms += util::elapsed_ms(c0);
        families = families_of_pair();
        parser = build_and_merge_parser_dwa_families(families, inputs, nullptr);
      }
    } else {
      families = families_of_pair();
      parser = build_and_merge_parser_dwa_families(families, inputs, nullptr);
    }
    pm_weights = MappedPossibleMatches{std::move(pair.artifact.second), std::move(pair.id_map)};
    parser_ms = util::elapsed_ms(r0);
  }

  if (dag.parser_finished_ms > 0 &&
      (util::switches::profile_compile_summary_on() || util::switches::profile_compile_top_on())) {
    const double overlap = std::max(0.0, std::min(pm.finished_ms, dag.parser_finished_ms) -
                                             std::max(pm.started_ms, dag.parser_started_ms));
    print_line(fmt::format(
        "[zorvane/profile][compile_dag] tokenizer_ready_ms={:.3f} analysis_ready_ms={:.3f} glr_ready_ms={:.3f} "
        "flat_global_started_ms={:.3f} flat_global_finished_ms={:.3f} classify_started_ms={:.3f} "
        "classify_finished_ms={:.3f} templates_started_ms={:.3f} templates_finished_ms={:.3f} "
        "terminal_dwa_started_ms={:.3f} terminal_dwa_finished_ms={:.3f} possible_matches_started_ms={:.3f} "
        "possible_matches_finished_ms={:.3f} parser_dwa_started_ms={:.3f} parser_dwa_finished_ms={:.3f} "
        "possible_matches_parser_overlap_ms={:.3f} parser_waited_for_possible_matches=false "
        "terminal_coloring_enabled={}",
        dag.terminal.tokenizer.ready_ms, dag.terminal.analysis.ready_ms, dag.templates.glr_ready_ms,
        dag.terminal.flat.started_ms, dag.terminal.flat.finished_ms, dag.terminal.classify_started_ms,
        dag.terminal.classify_finished_ms, dag.templates.started_ms, dag.templates.finished_ms,
        dag.terminal.started_ms, dag.terminal.finished_ms, pm.started_ms, pm.finished_ms, dag.parser_started_ms,
        dag.parser_finished_ms, overlap, g.coloring_on));
  }
  if (summary) profile.terminal_pm_joint_interned_ranges = terminal_family_joint_interned_range_count(families, pm_weights);

  // Parser and possible matches on one id map.
  const auto s0 = Clock::now();
  // Always a fresh reconciliation: whether the parser lane had the
  // possible matches' map at its launch (and so published a final map)
  // depends on timing, and remapping onto that map would make the tables'
  // numbering depend on the thread count.
  MappedJoint joint = MappedJoint::from(std::move(parser), std::move(pm_weights));
  const double shared_ms = util::elapsed_ms(s0);
  if (compacts_joint(g.mode)) {
    const auto c0 = Clock::now();
    (void)artifact::compact_dimensions(joint);
    compact_ms += util::elapsed_ms(c0);
  }

  // The tokenizer-state map decoding runs with (no separate runtime
  // tokenizer on this road: the compile tokenizer's map, unchanged).
  const auto l0 = Clock::now();
  if (util::switches::runtime_full_adaptive()) fail_step_unavailable("full runtime tokenizer determinisation");
  artifact::ManyToOneIdMap tsid_map = joint.id_map.tokenizer_states;
  std::vector<std::vector<uint32_t>> tsid_members = tsid_map.internal_to_originals_vecs();
  const double lift_ms = util::elapsed_ms(l0);
  if (summary) {
    print_line(fmt::format("[zorvane/profile][runtime_tokenizer_join] finish_ms={:.3f} state_map_lift_ms={:.3f} "
                           "runtime_states={} synthesized_states={}",
                           runtime_tokenizer.finish_ms, lift_ms, stats_tokenizer.num_states(),
                           compile_tokenizer.num_states()));
    const auto& parser_pair = joint.artifact.first;
    artifact::WeightRefList parser_refs = artifact::weight_refs(parser_pair);
    profile.parser_dwa_interned_ranges = interned_range_count(parser_refs);
    MappedPossibleMatches pm_view{joint.artifact.second, joint.id_map};
    profile.possible_matches_interned_ranges = interned_range_count_for_artifact(pm_view);
    profile.parser_pm_joint_interned_ranges = interned_range_count(joint.weight_refs());
  }

  // ---- materialisation ----
  weighted_automata::DWA parser_dwa = std::move(joint.artifact.first.first).share_exact_transition_rows_owned();
  const auto b0 = Clock::now();
  joint.id_map.materialize_deferred_vocab_singletons();
  std::vector<std::vector<uint32_t>> token_members = joint.id_map.vocab_tokens.internal_to_originals_vecs();
  std::map<uint32_t, std::vector<uint8_t>> internal_token_bytes;
  for (uint32_t k = 0; k < token_members.size(); ++k) {
    for (const uint32_t t : token_members[k]) {
      if (auto bytes = vocab.get(t)) {
        internal_token_bytes.emplace(k, std::vector<uint8_t>(bytes->begin(), bytes->end()));
        break;
      }
    }
  }
  profile.internal_token_bytes_ms = util::elapsed_ms(b0);
  const auto f0 = Clock::now();

  const bool reuse_flat = !runtime_tokenizer.tokenizer && dag.terminal.flat.flat_table &&
                          dag.terminal.flat.flat_table->size() == size_t{compile_tokenizer.num_states()} * 256 &&
                          util::switches::reuse_compile_flat_transitions();
  (void)reuse_flat;

  lexer::Tokenizer final_tokenizer =
      runtime_tokenizer.tokenizer ? std::move(*runtime_tokenizer.tokenizer) : std::move(compile_tokenizer);
  if (!lexer::wire::compact_large_runtime(final_tokenizer)) (void)lexer::wire::compact_large_fast_runtime(final_tokenizer);
  const bool has_epsilon = final_tokenizer.has_epsilon_transitions();

  const grammar::DirectRegularAutomaton* regular =
      grammar.direct_regular_automaton ? &*grammar.direct_regular_automaton : nullptr;
  auto prepared = runtime::parser_backend::from_compiler_parts(*table, regular, {}, grammar.ignore_terminal, false, false);
  if (!prepared) {
    invariant::fail_internal_invariant(fmt::format(
        "source compiler must produce a finite template parser before Constraint materialization: {}",
        prepared.error().message()));
  }
  table.reset();

  runtime::DynamicMaskVocab dynamic_vocab;
  if (pm.computation.dynamic_mask_vocab) dynamic_vocab = std::move(*pm.computation.dynamic_mask_vocab);
  std::vector<artifact::SharedCommitTemplateDfas> commit_templates = std::move(dag.templates.commit_templates);
  runtime::Constraint c = template_constraint_from_parts_unfinalized(
      std::move(final_tokenizer), terminal_labels(grammar), grammar.ignore_terminal, std::move(commit_templates),
      std::move(prepared->parser), vocab, std::move(dynamic_vocab));
  c.runtime_backend = runtime::ConstraintRuntimeBackend::Static;
  c.tokenizer_has_epsilon_transitions = has_epsilon;
  c.special_token_terminals = special_token_terminals_of(grammar);
  c.packed_token_bytes = prepare_vocab_packed_token_bytes(vocab);
  c.state_to_internal_tsid = tsid_map.original_to_internal;
  c.internal_tsid_to_states = std::move(tsid_members);
  c.original_token_to_internal = joint.id_map.vocab_tokens.original_to_internal;
  c.internal_token_to_tokens = std::move(token_members);
  c.internal_token_bytes = std::move(internal_token_bytes);
  c.runtime_product_exact_source_states = {};
  auto& s = c.static_road();
  s.parser_dwa = std::move(parser_dwa);
  s.parser_top_accept = std::move(joint.artifact.first.second.parser_top_accept);
  s.parser_top_accept_parts = std::move(joint.artifact.first.second.parser_top_accept_parts);
  s.direct_regular_l1_complete_by_terminal = std::move(joint.artifact.first.second.direct_regular_l1_complete_by_terminal);
  s.possible_matches = std::move(joint.artifact.second);
  s.possible_matches_complete = pm.computation.complete;
  // Large parser automata get their packed runtime form now; smaller ones
  // are served from the owned rows.
  if (s.parser_dwa.num_states() >= 384) {
    const auto d0 = Clock::now();
    auto packed = weighted_automata::PackedRuntimeDwa::from_dwa(s.parser_dwa);
    ZORVANE_ASSERT(packed.has_value(), "direct packed-runtime DWA construction should succeed");
    if (util::switches::profile_dwa_serialization()) {
      print_line(fmt::format("[zorvane/profile][packed_runtime_dwa_build] states={} ms={:.3f}", s.parser_dwa.num_states(),
                             util::elapsed_ms(d0)));
    }
    s.packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*packed));
  }
  if (options.finalize_runtime) finalize_static_runtime(c);
  profile.finalize_ms = util::elapsed_ms(f0);
  profile.compile_ms = g.since_start();

  // The lanes' times.
  profile.tokenizer_build_ms = dag.terminal.tokenizer.lane_ms;
  profile.analyze_grammar_ms = dag.terminal.analysis.analysis_ms;
  profile.glr_table_ms = dag.templates.glr_ms;
  profile.terminal_coloring_ms = dag.terminal.coloring_ms;
  profile.disallowed_follows_ms = dag.terminal.analysis.follow_ms;
  profile.analysis_wall_ms =
      std::max({dag.terminal.tokenizer.ready_ms, dag.terminal.analysis.ready_ms, dag.templates.glr_ready_ms});
  profile.classify_ms = dag.terminal.classify_ms;
  const auto& fp = dag.terminal.families.profile;
  profile.id_map_ms = fp[0] + fp[5];
  profile.terminal_dwa_ms = fp[1] + fp[6];
  profile.split_terminal_dwa_total_ms = fp[3];
  profile.global_merge_ms = fp[4];
  profile.templates_ms = dag.templates.templates_ms;
  profile.compact_ms = fp[2] + compact_ms;
  profile.possible_matches_vocab_equiv_ms = pm.computation.pm_vocab_equiv_ms;
  profile.possible_matches_collect_ms = pm.computation.collect_ms;
  profile.possible_matches_materialize_ms = pm.computation.weights_ms;
  profile.shared_id_reconcile_ms = pair_join_ms + shared_ms;
  profile.possible_matches_pipeline_ms = profile.shared_id_reconcile_ms + profile.possible_matches_materialize_ms +
                                         profile.possible_matches_collect_ms + profile.possible_matches_vocab_equiv_ms;
  profile.terminal_run_collapse_ms = dag.collapse_ms;
  profile.parser_dwa_ms = parser_ms;
  return {std::move(c), profile};
}

}  // namespace zorvane::compiler::static_road
