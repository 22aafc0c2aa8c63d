#include "zorvane/compiler/dynamic_road/dynamic_assembly.hpp"

#include <fmt/format.h>

#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::compiler {

std::shared_ptr<const vocab::VocabEntries> vocab_byte_table_handle(const vocab::Vocab& vocab) {
  auto owner = std::make_shared<const vocab::Vocab>(vocab);
  return std::shared_ptr<const vocab::VocabEntries>(owner, &owner->entries());
}

runtime::Constraint constraint_from_runtime_parts(DynamicRuntimeParts parts, runtime::DynamicMaskVocab dynamic_vocab,
                                                  const vocab::Vocab* vocab) {
  ZORVANE_ASSERT(parts.tokenizer != nullptr, "dynamic payload must carry a tokenizer");
  ZORVANE_ASSERT(!parts.terminal_exprs || parts.terminal_exprs->size() == parts.tokenizer->num_terminals(),
                 "dynamic payload terminal expressions must match tokenizer terminal count");
  std::shared_ptr<const std::vector<uint32_t>> empty_ids;
  if (vocab != nullptr) {
    ZORVANE_ASSERT(parts.vocab_tokens.get() == &vocab->entries(),
                   "compiled dynamic payload must retain its source vocabulary byte inventory");
    empty_ids = vocab_empty_byte_token_ids(*vocab);
  } else {
    std::vector<uint32_t> ids;
    if (parts.vocab_tokens) {
      for (const vocab::VocabEntry e : *parts.vocab_tokens) {
        if (e.bytes.empty()) ids.push_back(e.id);
      }
    }
    empty_ids = std::make_shared<const std::vector<uint32_t>>(std::move(ids));
  }
  runtime::Constraint c;
  c.tokenizer = std::move(parts.tokenizer);
  c.table.table = std::move(parts.table);
  c.static_road().direct_regular_automaton = std::move(parts.direct_regular_automaton);
  c.terminal_display_names = std::move(parts.terminal_names);
  c.ignore_terminal = parts.ignore_terminal;
  c.ignore_expr = parts.ignore_expr;
  c.token_bytes = std::move(parts.vocab_tokens);
  c.special_token_terminals = std::move(parts.special_token_terminals);
  c.dynamic_mask().dynamic_mask_vocab = std::move(dynamic_vocab);
  c.empty_byte_token_ids = std::move(empty_ids);
  c.end_tokens = std::make_shared<const std::vector<uint32_t>>();
  c.runtime_backend = runtime::ConstraintRuntimeBackend::Dynamic;
  c.composition_link_metadata_materialized = true;
  c.tokenizer_has_epsilon_transitions = false;
  c.static_road().possible_matches_complete = false;
  c.parser_runtime_caches_prebuilt = false;
  return c;
}

namespace {

// The ignore expression, terminal expressions and byte table shared by both
// constructors.
DynamicRuntimeParts common_parts(lexer::Tokenizer tokenizer, std::vector<std::string> terminal_names,
                                 std::optional<uint32_t> ignore_terminal, const vocab::Vocab& vocab) {
  DynamicRuntimeParts parts;
  const lexer::TerminalExprs exprs = tokenizer.exprs();
  if (ignore_terminal && exprs && *ignore_terminal < exprs->size()) parts.ignore_expr = runtime::TerminalExpr{};
  parts.terminal_exprs = exprs;
  parts.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  parts.terminal_names = std::move(terminal_names);
  parts.ignore_terminal = ignore_terminal;
  parts.vocab_tokens = vocab_byte_table_handle(vocab);
  return parts;
}

constexpr const char* kNoNativeParser = "compiler must prepare a complete native parser before Constraint materialization";

}  // namespace

runtime::Constraint lr_constraint_from_parts_unfinalized(
    std::shared_ptr<const glr::GLRTable> table, std::vector<std::string> terminal_names, lexer::Tokenizer tokenizer,
    std::optional<runtime::DirectRegularAutomaton> direct_regular_automaton, std::optional<uint32_t> ignore_terminal,
    std::vector<runtime::SpecialTokenTerminal> special_token_terminals, const vocab::Vocab& vocab,
    runtime::DynamicMaskVocab dynamic_vocab) {
  DynamicRuntimeParts parts = common_parts(std::move(tokenizer), std::move(terminal_names), ignore_terminal, vocab);
  parts.table = std::move(table);
  parts.direct_regular_automaton = std::move(direct_regular_automaton);
  parts.special_token_terminals = std::move(special_token_terminals);
  runtime::Constraint c = constraint_from_runtime_parts(std::move(parts), std::move(dynamic_vocab), &vocab);
  (void)c.late_bind_vocab.set(vocab);
  ZORVANE_ASSERT(c.table.table != nullptr, "retained LR constructor must retain its LR table");
  ZORVANE_ASSERT(c.template_parser == nullptr, "retained LR constructor must not install a template parser");
  return c;
}

runtime::Constraint template_constraint_from_parts_unfinalized(
    lexer::Tokenizer tokenizer, std::vector<std::string> terminal_names, std::optional<uint32_t> ignore_terminal,
    std::vector<std::shared_ptr<const runtime::CommitTemplateDfas>> templates,
    std::shared_ptr<const runtime::TemplateParser> parser, const vocab::Vocab& vocab,
    runtime::DynamicMaskVocab dynamic_vocab,
    std::optional<std::vector<std::shared_ptr<const runtime::FastCommitTemplateDfas>>> views) {
  DynamicRuntimeParts parts = common_parts(std::move(tokenizer), std::move(terminal_names), ignore_terminal, vocab);
  runtime::Constraint c = constraint_from_runtime_parts(std::move(parts), std::move(dynamic_vocab), &vocab);
  c.template_dfas_by_terminal = std::move(templates);
  const bool composed = parser && parser->composition;
  c.template_parser = std::move(parser);
  if (composed) {
    ZORVANE_ASSERT(!views || views->empty(), "scoped parser must not install an unrelated standalone view inventory");
  } else if (!views) {
    c.fast_template_dfas_by_terminal = runtime::parser_backend::compute_fast_template_dfas(c.template_dfas_by_terminal);
  } else {
    ZORVANE_ASSERT(views->size() == c.template_dfas_by_terminal.size(),
                   "prepared view inventory must cover every terminal");
    for (size_t t = 0; t < views->size(); ++t) {
      const auto& view = (*views)[t];
      const auto& source = c.template_dfas_by_terminal[t];
      ZORVANE_ASSERT(view ? (source && view->source_template == source) : !source,
                     "prepared views must retain their exact immutable source identities");
    }
    c.fast_template_dfas_by_terminal = std::move(*views);
  }
  (void)c.late_bind_vocab.set(vocab);
  ZORVANE_ASSERT(c.table.table == nullptr, "data-only constructor created an LR table");
  return c;
}

Result<runtime::Constraint> template_road_constraint_unfinalized(
    std::shared_ptr<const glr::GLRTable> table, std::vector<std::string> terminal_names, lexer::Tokenizer tokenizer,
    const grammar::DirectRegularAutomaton* regular, std::optional<uint32_t> ignore_terminal,
    std::vector<runtime::SpecialTokenTerminal> special_token_terminals, const vocab::Vocab& vocab,
    runtime::DynamicMaskVocab dynamic_vocab) {
  ZORVANE_ASSERT(table != nullptr, "template road needs the compiled table to prepare its parser");
  // A plain template parser does not close over control terminals; only a
  // composition would, and the installed parser has none. Refused here
  // rather than answered by a parser that would skip the closure.
  if (!table->control_terminals.empty()) {
    return std::unexpected(Error::compilation(
        fmt::format("{}: template-only parser composition/control closure is not implemented; no LR fallback is "
                    "permitted",
                    kNoNativeParser)));
  }
  // A grammar the template pipeline cannot express is the user's compile
  // failing, not a broken invariant: it is reported as a Compilation error
  // with the pipeline's reason, and never falls back to the table.
  auto prepared = runtime::parser_backend::from_compiler_parts(*table, regular, {}, ignore_terminal, false, false);
  if (!prepared) {
    // An invariant stop inside the preparation stays one (it is a fault of
    // the pipeline, not of the grammar).
    if (prepared.error().kind() == ErrorKind::InternalInvariant) return std::unexpected(std::move(prepared.error()));
    return std::unexpected(
        Error::compilation(fmt::format("{}: {}", kNoNativeParser, prepared.error().message())));
  }
  // The transforms took the empty sentence out of the rules; the table's
  // start-nullable mark keeps it, and the parser, not yet shared, learns to
  // accept the start stack alone, as the table road does with the mark.
  if (table->embedded_start_nullable()) prepared->parser->preserve_start_nullable();
  table.reset();
  runtime::Constraint c = template_constraint_from_parts_unfinalized(
      std::move(tokenizer), std::move(terminal_names), ignore_terminal, std::move(prepared->templates),
      std::move(prepared->parser), vocab, std::move(dynamic_vocab));
  c.special_token_terminals = std::move(special_token_terminals);
  if (regular != nullptr) c.static_road().direct_regular_automaton = runtime::DirectRegularAutomaton{};
  return c;
}

}  // namespace zorvane::compiler
