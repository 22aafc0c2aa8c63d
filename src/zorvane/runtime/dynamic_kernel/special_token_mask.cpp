#include "zorvane/runtime/dynamic_kernel/special_token_mask.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"
#include "zorvane/runtime/dynamic_kernel/terminal_completion_walk.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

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

namespace {

// Blocks every internal token standing for an original token under `node`.
void block_subtree(const Constraint& constraint, const DynamicMaskVocab& vocab, uint32_t node,
                   std::span<uint64_t> blocked) {
  for (uint32_t original : vocab.subtree_original_tokens_of(node)) {
    const auto internal = constraint.final_internal_token_for_original(original);
    if (!internal || *internal / 64 >= blocked.size()) continue;
    blocked[*internal / 64] |= uint64_t{1} << (*internal % 64);
  }
}

}  // namespace

Result<void> or_blocked_internal_tokens_for_exclusions(
    const Constraint& constraint, const glr::TerminalsDisallowed& exclusions, std::span<uint64_t> blocked) {
  if (exclusions.is_empty() || !constraint.tokenizer) return {};
  // No possible-match table is kept for dynamic constraints, so every
  // refused terminal is answered by walking the vocabulary trie.
  const DynamicMaskVocab& vocab = dynamic_mask_vocab_for_runtime(constraint);
  const DynamicMaskTrie& trie = *vocab.trie;
  DynamicNfaScanCache scan =
      DynamicNfaScanCache::new_with_tokenizer(constraint, *constraint.tokenizer, std::nullopt, true);
  for (const auto& [state, terminal] : exclusions.pairs()) {
    auto r = for_each_terminal_completing_subtree(trie, scan, state, terminal,
                                                  [&](uint32_t node) { block_subtree(constraint, vocab, node, blocked); });
    if (!r) return r;
  }
  return {};
}

}  // namespace zorvane::runtime::dynamic_kernel
