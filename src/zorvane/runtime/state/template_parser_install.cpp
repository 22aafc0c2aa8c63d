#include "zorvane/runtime/state/template_parser_install.hpp"

#include <algorithm>
#include <utility>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/runtime/state/initial_commit_priming.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

bool rows_meet(const lexer::BitSet& a, const lexer::BitSet& b) {
  auto x = a.words();
  auto y = b.words();
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if ((x[i] & y[i]) != 0) return true;
  }
  return false;
}

const glr::GLRTable& table_or_stop(const Constraint& constraint) { return retained_lr_table(constraint); }

}  // namespace

constexpr const char* kNoCompositionClosure =
    "template-only parser composition/control closure is not implemented; no LR fallback is permitted";

bool is_template_capable_segmented_composition(const Constraint& constraint) {
  // Boundary shards carry no backend in this build, so no component is
  // excluded by its backend: the same gate as the compact segmented runtime.
  return uses_compact_segmented_parser_runtime(constraint);
}

namespace {

Result<void> install_with(Constraint& constraint, bool use_compile_templates, bool check_coordinate) {
  if (constraint.template_parser) return {};
  if (is_template_capable_segmented_composition(constraint)) {
    return std::unexpected(Error::compilation(kNoCompositionClosure));
  }
  auto prepared = prepare_template_parser_impl(constraint, use_compile_templates, check_coordinate);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return install_prepared_template_parser(constraint, std::move(*prepared));
}

}  // namespace

Result<void> install_template_parser_from_compile(Constraint& constraint) {
  return install_with(constraint, true, false);
}

Result<void> install_template_parser_in_coordinate(Constraint& constraint, bool check_coordinate) {
  return install_with(constraint, false, check_coordinate);
}

Result<std::optional<PreparedTemplateParser>> prepare_template_parser(const Constraint& constraint) {
  if (constraint.template_parser) return std::nullopt;
  if (is_template_capable_segmented_composition(constraint)) {
    return std::unexpected(
        Error::compilation("prepared standalone template parser is not valid for segmented composition"));
  }
  auto prepared = prepare_template_parser_impl(constraint, false, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::optional<PreparedTemplateParser>(std::move(*prepared));
}

Result<PreparedTemplateParser> prepare_template_parser_impl(const Constraint& constraint,
                                                           bool /*use_compile_templates*/,
                                                           bool check_coordinate) {
  // Control closure happens only in composed parsers or tables with control
  // terminals; neither has a template-only road yet.
  if (parser_has_controls(constraint) || is_template_capable_segmented_composition(constraint)) {
    return std::unexpected(Error::compilation(kNoCompositionClosure));
  }
  // The record keeps no retained template automata and no direct-regular
  // automaton of the grammar model yet, so every table takes the native
  // road. The constraint's ignore terminal is the link grammar's extra
  // ignore.
  return from_compiler_parts(table_or_stop(constraint), nullptr, {}, constraint.ignore_terminal, false,
                             check_coordinate);
}

Result<void> install_prepared_template_parser(Constraint& constraint, PreparedTemplateParser prepared) {
  const glr::GLRTable* table = constraint.table.table.get();
  const bool matches = !constraint.template_parser && table != nullptr && prepared.parser &&
                       table->num_states == prepared.source_state_count &&
                       table->num_terminals == prepared.source_terminal_count &&
                       table->skip_terminals == prepared.parser->skip_terminals;
  if (!matches) {
    return std::unexpected(Error::compilation("prepared template parser no longer matches its source constraint"));
  }
  constraint.fast_template_dfas_by_terminal = compute_fast_template_dfas(prepared.templates);
  constraint.template_dfas_by_terminal = std::move(prepared.templates);
  // Cached bytes and decoded rules describe the table being dropped.
  constraint.serialized_artifact_cache = {};
  constraint.deferred_table_rules_blob.reset();
  constraint.deferred_table_rules = {};
  constraint.template_parser = std::move(prepared.parser);
  constraint.table.table.reset();
  // The memos (mask cache above all) are keyed by parser situations of the
  // old parser and may be shared with copies that keep it: a constraint
  // copied before the install would otherwise answer masks from its
  // source's cache, and the source from ours.
  constraint.detach_caches();
  // The record keeps no flag to ignore retained templates, so every install
  // warms the first commits.
  prime_initial_commit_hot_path(constraint);
  return {};
}

std::optional<lexer::BitSet> parser_advance_row(const Constraint& constraint, uint32_t state) {
  if (const TemplateParser* parser = constraint.template_parser.get()) {
    if (parser->composition || state >= parser->possible.size()) return std::nullopt;
    return parser->possible[state];
  }
  const glr::GLRTable& table = table_or_stop(constraint);
  if (table.advance.size() != table.num_states || state >= table.num_states) return std::nullopt;
  return table.advance[state];
}

bool parser_advance_row_intersects(const Constraint& constraint, uint32_t state,
                                   const lexer::BitSet& terminals) {
  if (const TemplateParser* parser = constraint.template_parser.get()) {
    if (parser->composition) return state < parser->state_count && !terminals.is_empty();
    return state < parser->possible.size() && rows_meet(parser->possible[state], terminals);
  }
  // The table's own answer walks the action row (END as bit num_terminals)
  // when its advance rows are incomplete.
  return table_or_stop(constraint).advance_row_intersects(state, terminals);
}

namespace {
// Null for a template parser without link grammar.
const std::set<uint32_t>* control_set(const Constraint& constraint) {
  if (const TemplateParser* parser = constraint.template_parser.get()) {
    return parser->link_grammar ? &parser->link_grammar->control_terminals : nullptr;
  }
  return &table_or_stop(constraint).control_terminals;
}
}  // namespace

std::set<uint32_t> parser_control_terminals(const Constraint& constraint) {
  const std::set<uint32_t>* set = control_set(constraint);
  return set ? *set : std::set<uint32_t>{};
}

bool parser_is_control_terminal(const Constraint& constraint, uint32_t terminal) {
  const std::set<uint32_t>* set = control_set(constraint);
  return set != nullptr && set->count(terminal) != 0;
}

}  // namespace zorvane::runtime::parser_backend
