#include "zorvane/runtime/dynamic_kernel/special_token_mask.hpp"

#include <optional>

#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"

namespace zorvane::runtime::dynamic_kernel {

bool special_terminal_is_late_slot(const Constraint& constraint, uint32_t terminal) {
  for (const LateGrammarSlot& slot : constraint.late_grammar_slots) {
    if (slot.terminal_id == terminal) return true;
  }
  return false;
}

void update_special_token_mask(const Constraint& constraint, const ParserStateMap& state_map,
                               std::span<uint32_t> words) {
  std::optional<uint32_t> last_token;
  CommitBuffers buffers = CommitBuffers::for_mask_only_shadow();
  for (const SpecialTokenTerminal& pair : constraint.special_token_terminals) {
    if (special_terminal_is_late_slot(constraint, pair.terminal_id)) continue;
    if (last_token && *last_token == pair.token_id) continue;
    last_token = pair.token_id;
    const uint32_t c = pair.token_id;
    if (c / 32 >= words.size()) continue;
    ParserStateMap copy = state_map;
    if (commit::commit_token_impl(constraint, copy, buffers, c) && !copy.empty()) {
      mask_set_token(words, c);
    }
  }
}

void clear_skipped_special_tokens(const Constraint& constraint, std::span<uint32_t> words) {
  for (const SpecialTokenTerminal& pair : constraint.special_token_terminals) {
    if (special_terminal_is_late_slot(constraint, pair.terminal_id)) mask_clear_token(words, pair.token_id);
  }
}

}  // namespace zorvane::runtime::dynamic_kernel
