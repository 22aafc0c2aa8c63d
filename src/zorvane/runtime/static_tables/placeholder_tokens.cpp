// The special tokens that stand only for unbound late grammar slots.
#include <algorithm>

#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::runtime {

std::vector<uint32_t> Constraint::placeholder_only_special_tokens() const {
  auto is_slot = [&](uint32_t terminal) {
    return std::any_of(late_grammar_slots.begin(), late_grammar_slots.end(),
                       [&](const LateGrammarSlot& s) { return s.terminal_id == terminal; });
  };
  auto has_bytes = [&](uint32_t token) {
    if (packed_token_bytes && packed_token_bytes->get(token).has_value()) return true;
    return token_bytes && token_bytes->contains(token);
  };
  std::vector<uint32_t> out;
  for (const SpecialTokenTerminal& s : special_token_terminals) {
    if (!is_slot(s.terminal_id) || has_bytes(s.token_id)) continue;
    const bool bound_elsewhere =
        std::any_of(special_token_terminals.begin(), special_token_terminals.end(), [&](const SpecialTokenTerminal& o) {
          return o.token_id == s.token_id && !is_slot(o.terminal_id);
        });
    if (!bound_elsewhere) out.push_back(s.token_id);
  }
  return out;
}

}  // namespace zorvane::runtime
