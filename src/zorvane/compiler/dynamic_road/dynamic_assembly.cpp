#include "zorvane/compiler/dynamic_road/dynamic_assembly.hpp"

#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/invariant/check.hpp"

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
  c.direct_regular_automaton = std::move(parts.direct_regular_automaton);
  c.terminal_display_names = std::move(parts.terminal_names);
  c.ignore_terminal = parts.ignore_terminal;
  c.ignore_expr = parts.ignore_expr;
  c.token_bytes = std::move(parts.vocab_tokens);
  c.special_token_terminals = std::move(parts.special_token_terminals);
  c.dynamic_mask_vocab = std::move(dynamic_vocab);
  c.empty_byte_token_ids = std::move(empty_ids);
  c.end_tokens = std::make_shared<const std::vector<uint32_t>>();
  c.runtime_backend = runtime::ConstraintRuntimeBackend::Dynamic;
  c.composition_link_metadata_materialized = true;
  c.tokenizer_has_epsilon_transitions = false;
  c.possible_matches_complete = false;
  c.parser_runtime_caches_prebuilt = false;
  return c;
}

runtime::Constraint lr_constraint_from_parts_unfinalized(
    std::shared_ptr<const glr::GLRTable> table, std::vector<std::string> terminal_names, lexer::Tokenizer tokenizer,
    std::optional<runtime::DirectRegularAutomaton> direct_regular_automaton, std::optional<uint32_t> ignore_terminal,
    std::vector<runtime::SpecialTokenTerminal> special_token_terminals, const vocab::Vocab& vocab,
    runtime::DynamicMaskVocab dynamic_vocab) {
  DynamicRuntimeParts parts;
  const lexer::TerminalExprs exprs = tokenizer.exprs();
  if (ignore_terminal && exprs && *ignore_terminal < exprs->size()) parts.ignore_expr = runtime::TerminalExpr{};
  parts.terminal_exprs = exprs;
  parts.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  parts.table = std::move(table);
  parts.direct_regular_automaton = std::move(direct_regular_automaton);
  parts.terminal_names = std::move(terminal_names);
  parts.ignore_terminal = ignore_terminal;
  parts.vocab_tokens = vocab_byte_table_handle(vocab);
  parts.special_token_terminals = std::move(special_token_terminals);
  runtime::Constraint c = constraint_from_runtime_parts(std::move(parts), std::move(dynamic_vocab), &vocab);
  (void)c.late_bind_vocab.set(vocab);
  ZORVANE_ASSERT(c.table.table != nullptr, "retained LR constructor must retain its LR table");
  ZORVANE_ASSERT(c.template_parser == nullptr, "retained LR constructor must not install a template parser");
  return c;
}

}  // namespace zorvane::compiler
