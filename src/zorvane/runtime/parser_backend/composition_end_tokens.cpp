#include "zorvane/runtime/parser_backend/composition_end_tokens.hpp"

#include <memory>
#include <vector>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::runtime {

void set_composition_end_token_ids(Constraint& constraint, std::span<const uint32_t> ids) {
  // A parser shared with another constraint must not change under it.
  if (!constraint.template_parser || constraint.template_parser.use_count() != 1) return;
  auto& parser = const_cast<TemplateParser&>(*constraint.template_parser);
  if (!parser.link_grammar) return;
  parser_backend::LinkGrammar grammar = *parser.link_grammar;
  grammar.embedded_end_token_ids.assign(ids.begin(), ids.end());
  if (const auto& flat = grammar.flat()) {
    // The flat grammar carries the same list; keep the two in step.
    auto copy = std::make_shared<parser_backend::FlatLinkGrammar>(*flat);
    copy->embedded_end_token_ids = grammar.embedded_end_token_ids;
    auto rebuilt = parser_backend::LinkGrammar::from_flat(std::move(copy));
    if (rebuilt) {
      rebuilt->terminal_count = grammar.terminal_count;
      rebuilt->control_terminals = grammar.control_terminals;
      rebuilt->root_nullable = grammar.root_nullable;
      rebuilt->embedded_end_token_ids = grammar.embedded_end_token_ids;
      grammar = std::move(*rebuilt);
    }
  }
  parser.link_grammar = std::make_shared<const parser_backend::LinkGrammar>(std::move(grammar));
}

}  // namespace zorvane::runtime
