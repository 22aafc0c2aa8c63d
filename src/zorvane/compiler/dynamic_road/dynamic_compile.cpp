#include "zorvane/compiler/dynamic_road/dynamic_compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/compiler/dynamic_road/dynamic_assembly.hpp"
#include "zorvane/compiler/dynamic_road/macro_join.hpp"
#include "zorvane/compiler/dynamic_road/remainder_trace.hpp"
#include "zorvane/compiler/dynamic_road/runtime_dynamic_vocab.hpp"
#include "zorvane/compiler/transforms/empty_language.hpp"
#include "zorvane/compiler/tokenizer_plan/dynamic_tokenizer_lane.hpp"
#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"
#include "zorvane/compiler/transforms/nullable_expansion.hpp"
#include "zorvane/compiler/transforms/terminal_compaction.hpp"
#include "zorvane/compiler/transforms/transform_chains.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/terminal_dwa/synthesis/synthesis_estimates.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/numeric_text.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::compiler {
namespace {

using Clock = std::chrono::steady_clock;
using grammar::GrammarDef;
using lexer::Expr;

constexpr u128 kU128Max = ~u128{0};

using util::ms_since;

void write_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

using util::u128_text;

bool any_large_bounded(const std::vector<Expr>& exprs) {
  return std::ranges::any_of(exprs, [](const Expr& e) { return lexer::expression_contains_large_bounded_repeat(e); });
}

std::vector<std::string> terminal_names_of(const GrammarDef& g) {
  std::vector<std::string> names;
  names.reserve(g.terminals.size());
  for (size_t t = 0; t < g.terminals.size(); ++t) names.push_back(g.terminal_display_name(static_cast<uint32_t>(t)));
  return names;
}

std::vector<runtime::SpecialTokenTerminal> special_tokens_of(const GrammarDef& g) {
  std::vector<runtime::SpecialTokenTerminal> out;
  for (const grammar::Terminal& t : g.terminals) {
    if (const auto* s = t.as<grammar::Terminal::SpecialToken>()) out.push_back({s->id, s->token_id});
  }
  std::ranges::sort(out, [](const runtime::SpecialTokenTerminal& a, const runtime::SpecialTokenTerminal& b) {
    return a.token_id != b.token_id ? a.token_id < b.token_id : a.terminal_id < b.terminal_id;
  });
  return out;
}

struct TokenizerParts {
  std::optional<lexer::Tokenizer> tokenizer;
  std::optional<std::pair<lexer::Tokenizer, std::vector<uint32_t>>> mask_quotient;
  double factor_ms = 0;
  double tokenizer_ms = 0;
};

// Factors when no prefactored expressions are given, then builds the lane.
Result<TokenizerParts> run_tokenizer_lane(const GrammarDef& g, std::optional<std::vector<Expr>> prefactored,
                                          const vocab::Vocab& vocab, bool finalize_runtime, bool profile) {
  TokenizerParts out;
  const auto t0 = Clock::now();
  std::vector<Expr> exprs = prefactored ? std::move(*prefactored) : prepare_factored_terminal_expressions(g);
  const bool large = any_large_bounded(exprs);
  out.factor_ms = prefactored ? 0.0 : ms_since(t0);
  const auto t1 = Clock::now();
  auto lane = build_dynamic_tokenizer_lane(g, exprs, large, vocab, finalize_runtime, profile);
  if (!lane) return std::unexpected(lane.error());
  out.tokenizer_ms = ms_since(t1);
  out.tokenizer.emplace(std::move(lane->tokenizer));
  out.mask_quotient = std::move(lane->quotient_pair);
  return out;
}

struct TableParts {
  std::shared_ptr<const glr::GLRTable> table;
  double analysis_ms = 0;
  double table_ms = 0;
};

// The table of a grammar handed over as a direct-regular automaton on the
// template backend: no rows, no rules; one state per automaton state plus the
// start configuration (the template preparation reads the automaton itself).
TableParts placeholder_table(const GrammarDef& g, const grammar::DirectRegularAutomaton& automaton) {
  const auto t0 = Clock::now();
  glr::GLRTable table;
  const size_t states = automaton.states.size();
  table.num_states = states >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(states + 1);
  table.num_terminals = static_cast<uint32_t>(g.terminals.size());
  TableParts out;
  out.table = std::make_shared<const glr::GLRTable>(std::move(table));
  out.table_ms = ms_since(t0);
  return out;
}

// `start_nullable` is the nullability of the grammar before the transforms,
// which take the empty sentence out of the rules: the table carries it as its
// start-nullable mark, so the untouched start state counts as finished.
Result<TableParts> run_table_lane(const GrammarDef& g, glr::GlrTableConstruction construction,
                                  bool direct_regular_flag, bool start_nullable) {
  TableParts out;
  const auto t0 = Clock::now();
  std::optional<glr::AnalyzedGrammar> analyzed(glr::AnalyzedGrammar::from_grammar_def(g));
  if (auto violations = analyzed->check_dynamic_table_build_normal_form()) {
    // The dynamic transforms are meant to establish this form; a grammar
    // that still breaks it is reported as the user's grammar error.
    return std::unexpected(Error::grammar_parse(fmt::format("[zorvane] grammar precondition violations:\n{}", *violations)));
  }
  out.analysis_ms = ms_since(t0);
  const auto t1 = Clock::now();
  auto table = glr::build_table_with_direct_regular_policy(*analyzed, construction, direct_regular_flag);
  if (!table) return std::unexpected(table.error());
  table->set_embedded_start_nullable(start_nullable);
  out.table_ms = ms_since(t1);
  out.table = std::make_shared<const glr::GLRTable>(*std::move(table));
  {
    remainder_trace::Span span("temporary_grammar_analysis.destroy");
    analyzed.reset();
  }
  return out;
}

struct VocabParts {
  runtime::DynamicMaskVocab vocab;
  double ms = 0;
};

Result<VocabParts> run_vocab_lane(const vocab::Vocab& vocab, bool finalize_runtime) {
  const auto t0 = Clock::now();
  VocabParts out;
  if (finalize_runtime) {
    auto built = runtime_dynamic_vocab_for_vocab(vocab);
    if (!built) return std::unexpected(built.error());
    out.vocab = std::move(*built);
  }
  out.ms = ms_since(t0);
  return out;
}

// Assembly and the finishing steps shared by both variants. The LR backend
// keeps the table; the template backend prepares the native template parser
// from it (and from `regular`, a taken-out direct-regular automaton) and
// keeps no table.
Result<runtime::Constraint> assemble(const GrammarDef& g, TokenizerParts tokenizer, TableParts table,
                                     runtime::DynamicMaskVocab dynamic_vocab, const vocab::Vocab& vocab,
                                     bool finalize_runtime, DynamicParserBackend backend,
                                     const grammar::DirectRegularAutomaton* regular) {
  runtime::Constraint c;
  if (backend == DynamicParserBackend::LrTable) {
    c = lr_constraint_from_parts_unfinalized(std::move(table.table), terminal_names_of(g),
                                             std::move(*tokenizer.tokenizer), std::nullopt, g.ignore_terminal,
                                             special_tokens_of(g), vocab, std::move(dynamic_vocab));
  } else {
    auto templated = template_road_constraint_unfinalized(std::move(table.table), terminal_names_of(g),
                                                          std::move(*tokenizer.tokenizer), regular, g.ignore_terminal,
                                                          special_tokens_of(g), vocab, std::move(dynamic_vocab));
    if (!templated) return std::unexpected(std::move(templated.error()));
    c = std::move(*templated);
  }
  if (tokenizer.mask_quotient) {
    c.dynamic_mask().dynamic_mask_vocab.set_mask_tokenizer_quotient(std::move(tokenizer.mask_quotient->first),
                                                     std::move(tokenizer.mask_quotient->second));
  }
  if (finalize_runtime) {
    remainder_trace::Span span("dynamic.runtime_caches");
    auto done = c.rebuild_dynamic_runtime_caches();
    if (!done) return std::unexpected(done.error());
  }
  return c;
}

Result<DynamicRoadOutput> early_overlap_path(GrammarDef grammar, const vocab::Vocab& vocab,
                                             glr::GlrTableConstruction construction, bool finalize_runtime,
                                             bool profile, DynamicParserBackend backend, bool start_nullable) {
  remainder_trace::Span outer("dynamic.early_overlap");
  const auto start = Clock::now();
  // The LR backend normalises only as far as its table needs; the template
  // backend takes the full normal form.
  const bool lr = backend == DynamicParserBackend::LrTable;
  const std::set<uint32_t> nullable = nullable_terminals_for_grammar(grammar);
  expand_nullable_terminals(grammar, grammar.start, nullable);
  grammar.rules = prune_unreachable_rules(grammar.rules, grammar.start);
  if (auto compacted = compact_unused_terminals(grammar); !compacted) return std::unexpected(compacted.error());
  const double shared_ms = ms_since(start);
  const auto clone_start = Clock::now();
  GrammarDef clone = grammar.clone();
  const double clone_ms = ms_since(clone_start);
  const uint64_t parent = outer.id();

  struct ParserParts {
    GrammarDef grammar;
    TableParts table;
    bool terminal_domain_changed = false;
    double prepare_ms = 0;
  };
  auto [tok, parser] = macro_join_if(
      true, "dynamic_early_tokenizer_and_parser",
      [&]() -> Result<TokenizerParts> {
        remainder_trace::Span span("dynamic.early_tokenizer.worker", parent);
        return run_tokenizer_lane(clone, std::nullopt, vocab, finalize_runtime, profile);
      },
      [&]() -> Result<ParserParts> {
        remainder_trace::Span span("dynamic.early_parser.worker", parent);
        const auto t0 = Clock::now();
        auto prepared = prepare_dynamic_parser_after_terminal_domain_impl(std::move(grammar), lr);
        if (!prepared) return std::unexpected(prepared.error());
        ParserParts p{std::move(prepared->first), {}, prepared->second, ms_since(t0)};
        auto table = run_table_lane(p.grammar, construction, false, start_nullable);
        if (!table) return std::unexpected(table.error());
        p.table = std::move(*table);
        return p;
      });
  std::optional<remainder_trace::Span> join_span(std::in_place, "dynamic.early_join.return");
  if (!tok) return std::unexpected(tok.error());
  if (!parser) return std::unexpected(parser.error());
  join_span.reset();
  if (parser->terminal_domain_changed) {
    auto rebuilt = run_tokenizer_lane(parser->grammar, std::nullopt, vocab, finalize_runtime, profile);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    rebuilt->factor_ms += tok->factor_ms;
    rebuilt->tokenizer_ms += tok->tokenizer_ms;
    tok = std::move(rebuilt);
  }
  auto vocab_parts = run_vocab_lane(vocab, finalize_runtime);
  if (!vocab_parts) return std::unexpected(vocab_parts.error());
  const auto finalize_start = Clock::now();
  const double factor_ms = tok->factor_ms, tokenizer_ms = tok->tokenizer_ms;
  const double analysis_ms = parser->table.analysis_ms, table_ms = parser->table.table_ms;
  auto c = assemble(parser->grammar, std::move(*tok), std::move(parser->table), std::move(vocab_parts->vocab), vocab,
                    finalize_runtime, backend, nullptr);
  if (!c) return std::unexpected(c.error());
  DynamicRoadOutput out{std::move(*c), std::move(parser->grammar), false, true, false};
  if (profile) {
    write_line(fmt::format(
        "[zorvane/profile][dynamic_early_overlap] shared_ms={:.3} clone_ms={:.3} terminal_domain_changed={} "
        "factor_ms={:.3} parser_prepare_ms={:.3} analysis_ms={:.3} tokenizer_ms={:.3} table_ms={:.3} "
        "dynamic_vocab_ms={:.3} finalize_ms={:.3} total_ms={:.3}\n",
        shared_ms, clone_ms, parser->terminal_domain_changed, factor_ms, parser->prepare_ms, analysis_ms,
        tokenizer_ms, table_ms, vocab_parts->ms, ms_since(finalize_start), ms_since(start)));
  }
  return out;
}

Result<DynamicRoadOutput> staged_path(GrammarDef grammar, const vocab::Vocab& vocab,
                                      glr::GlrTableConstruction construction, bool finalize_runtime, bool profile,
                                      DynamicParserBackend backend, bool start_nullable) {
  const bool lr = backend == DynamicParserBackend::LrTable;
  const auto start = Clock::now();
  const bool force_cfg = util::switches::dynamic_force_cfg_runtime();
  if (profile) {
    write_line(fmt::format("[zorvane/profile][dynamic_path] input_direct_regular={} force_cfg_runtime={}\n",
                           grammar.direct_regular_automaton.has_value(), force_cfg));
  }
  if (!grammar.direct_regular_automaton || force_cfg) {
    grammar.direct_regular_automaton.reset();
    auto transformed = prepare_dynamic_glr_transforms_impl(std::move(grammar), lr);
    if (!transformed) return std::unexpected(transformed.error());
    grammar = std::move(*transformed);
  }
  const double prepare_ms = ms_since(start);
  const bool tiny = dynamic_grammar_is_tiny(grammar);
  const bool quotient_probe = util::switches::profile_dynamic_mask_quotient();
  std::optional<std::vector<Expr>> prefactored;
  if (tiny || quotient_probe) prefactored = prepare_factored_terminal_expressions(grammar);
  const bool large = prefactored && any_large_bounded(*prefactored);
  u128 total = kU128Max, max = kU128Max;
  if (tiny && prefactored && !large) {
    total = 0;
    max = 0;
    for (const Expr& e : *prefactored) {
      const u128 v = terminal_dwa::estimated_synthesis_state_volume(e);
      total = total > kU128Max - v ? kU128Max : total + v;
      max = std::max(max, v);
    }
  }
  const bool single = tiny_single_thread_decision(tiny, prefactored.has_value(), large, total, max);
  const bool overlap_factoring = !prefactored.has_value();

  auto core = [&]() -> Result<DynamicRoadOutput> {
    if (quotient_probe && !large) {
      // The synthetic tokenizer plan is not part of this build: the probe
      // reports that nothing was selected.
      write_line(
          "[zorvane/profile][dynamic_mask_quotient_probe] selected=false planned=false plan_ms=0.000 "
          "pair_ms=0.000 total_ms=0.000\n");
    }
    // The template backend reads a direct-regular grammar from its automaton
    // (taken out of the composition grammar); the LR backend's table is
    // built from the automaton left in place.
    std::optional<grammar::DirectRegularAutomaton> regular;
    if (!lr && grammar.direct_regular_automaton) {
      regular = std::move(grammar.direct_regular_automaton);
      grammar.direct_regular_automaton.reset();
    }
    const std::string direct_states =
        regular ? fmt::format("Some({})", regular->states.size()) : std::string("None");
    const bool parallel = !single;
    if (profile) {
      write_line(fmt::format(
          "[zorvane/profile][dynamic_core_schedule] tiny_single_thread={} parallel={} terminals={} rules={} "
          "direct_states={} estimated_total_states={} estimated_max_states={}\n",
          single, parallel, grammar.terminals.size(), grammar.rules.size(), direct_states, u128_text(total),
          u128_text(max)));
    }
    auto [tok, table_and_vocab] = macro_join_if(
        parallel, "dynamic_tokenizer_and_table_vocab",
        [&]() { return run_tokenizer_lane(grammar, std::move(prefactored), vocab, finalize_runtime, profile); },
        [&]() {
          return macro_join_if(
              parallel, "dynamic_table_and_vocab",
              [&]() -> Result<TableParts> {
                if (regular) return placeholder_table(grammar, *regular);
                return run_table_lane(grammar, construction, !lr, start_nullable);
              },
              [&]() { return run_vocab_lane(vocab, finalize_runtime); });
        });
    if (!tok) return std::unexpected(tok.error());
    auto& [table, vocab_parts] = table_and_vocab;
    if (!table) return std::unexpected(table.error());
    if (!vocab_parts) return std::unexpected(vocab_parts.error());
    if (profile && overlap_factoring) {
      write_line(fmt::format("[zorvane/profile][dynamic_factor_overlap] factor_ms={:.3} analysis_ms={:.3} "
                             "table_overlap=true\n",
                             tok->factor_ms, table->analysis_ms));
    }
    const auto finalize_start = Clock::now();
    const double factor_ms = tok->factor_ms, tokenizer_ms = tok->tokenizer_ms;
    const double analysis_ms = table->analysis_ms, table_ms = table->table_ms;
    auto c = assemble(grammar, std::move(*tok), std::move(*table), std::move(vocab_parts->vocab), vocab,
                      finalize_runtime, backend, regular ? &*regular : nullptr);
    if (!c) return std::unexpected(c.error());
    if (profile) {
      const double wall = std::max({factor_ms + tokenizer_ms, analysis_ms + table_ms, vocab_parts->ms});
      write_line(fmt::format(
          "[zorvane/profile][dynamic_compile] finalize_runtime={} prepare_ms={:.3} analysis_ms={:.3} "
          "tokenizer_ms={:.3} table_ms={:.3} dynamic_vocab_ms={:.3} finalize_ms={:.3} parallel_core_wall_ms={:.3} "
          "total_ms={:.3}\n",
          finalize_runtime, prepare_ms, analysis_ms, tokenizer_ms, table_ms, vocab_parts->ms, ms_since(finalize_start),
          wall, ms_since(start)));
    }
    return DynamicRoadOutput{std::move(*c), std::move(grammar), false, false, single};
  };
  return install(single ? SINGLE_THREAD_COMPILE_POOL : COMPILE_THREAD_POOL, core);
}

}  // namespace

DynamicParserBackend ordinary_dynamic_backend() {
  // Its own reader, read on every call: trimmed but not case-folded, and only
  // these four words select the template parser; anything else (0, off,
  // TRUE, an unknown word) keeps the LR table and nothing is refused.
  const std::optional<std::string> value = util::switches::dynamic_template_dfa();
  if (!value) return DynamicParserBackend::LrTable;
  const std::string_view word = util::trim_ascii(*value);
  return word == "1" || word == "on" || word == "yes" || word == "true" ? DynamicParserBackend::TemplateDfa
                                                                        : DynamicParserBackend::LrTable;
}

Result<DynamicRoadOutput> compile_dynamic_road(GrammarDef grammar, const vocab::Vocab& vocab,
                                               glr::GlrTableConstruction construction, bool finalize_runtime,
                                               DynamicParserBackend backend) {
  // Invariant stops and resource limits anywhere on the road become the
  // compilation's Error here, as on the static road.
  return error::catch_internal_invariant([&]() -> Result<DynamicRoadOutput> {
    remainder_trace::Session session("dynamic.core");
    // Every front end's lowered grammar passes here first: what derives no
    // sentence goes before any table exists, so no mask can lead into it,
    // and a grammar whose whole language is empty stops here.
    if (auto pruned = prune_empty_language(grammar); !pruned) return std::unexpected(pruned.error());
    bool start_nullable = false;
    {
      remainder_trace::Span span("grammar.source_nullability");
      start_nullable = grammar.start_is_nullable();
    }
    const bool profile = util::switches::profile_compile_summary_on();
    Result<DynamicRoadOutput> out =
        early_overlap_selected(grammar)
            ? install(COMPILE_THREAD_POOL,
                      [&] {
                        return early_overlap_path(std::move(grammar), vocab, construction, finalize_runtime, profile,
                                                  backend, start_nullable);
                      })
            : staged_path(std::move(grammar), vocab, construction, finalize_runtime, profile, backend,
                          start_nullable);
    if (out) {
      remainder_trace::Span span("dynamic.source_and_composition_metadata");
      out->start_nullable = start_nullable;
    }
    return out;
  });
}

}  // namespace zorvane::compiler
