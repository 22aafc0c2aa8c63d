#include "zorvane/runtime/commit/special_tokens.hpp"

#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/runtime/commit/disallowed_terminals.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime::commit {

bool token_has_special_road(const Constraint& constraint, uint32_t token) {
  for (const SpecialTokenTerminal& p : constraint.special_token_terminals) {
    if (p.token_id != token) continue;
    bool late = false;
    for (const LateGrammarSlot& slot : constraint.late_grammar_slots) late = late || slot.terminal_id == p.terminal_id;
    if (!late) return true;
  }
  return false;
}

std::optional<ParserGss> advance_special_token_paths(const Constraint& constraint,
                                                     const ParserStateMap& map, uint32_t token) {
  std::optional<ParserGss> result;
  for (const auto& [state, gss] : map) {
    if (!is_reset_tokenizer_state(constraint, state)) continue;
    for (const SpecialTokenTerminal& p : constraint.special_token_terminals) {
      if (p.token_id != token) continue;
      const uint32_t m = p.terminal_id;
      auto rule = [&](const glr::TerminalsDisallowed& a) {
        return prune_single_initial_state_for_terminal(a, state, m, std::nullopt);
      };
      ParserGss pruned = gss.all_accs_satisfy([&](const glr::TerminalsDisallowed& a) { return rule(a).has_value(); })
                             ? gss.apply<glr::TerminalsDisallowed>([](const glr::TerminalsDisallowed&) {
                                 return glr::TerminalsDisallowed();
                               })
                             : gss.apply_and_prune_no_promote(rule);
      if (pruned.is_empty()) continue;
      const glr::GLRTable& table = retained_lr_table(constraint);
      if (table.admission_policy == glr::AdmissionPolicy::RowPresenceExact &&
          !parser_may_advance_on(constraint, pruned, m)) {
        continue;
      }
      ParserGss r = advance_parser_stacks(constraint, pruned, m);
      if (r.is_empty()) continue;
      if (!result || result->is_empty()) {
        result = std::move(r);
      } else {
        result = ParserGss(glr::merge_upper<glr::TerminalsDisallowed>(result->root(), r.root()));
      }
    }
  }
  return result;
}

std::expected<void, std::string> merge_special_token_paths(const Constraint& constraint,
                                                           ParserStateMap& map,
                                                           std::optional<ParserGss> special) {
  if (!special || special->is_empty()) return {};
  map.merge_insert(start_tokenizer_state(constraint), std::move(*special));
  return {};
}

}  // namespace zorvane::runtime::commit
