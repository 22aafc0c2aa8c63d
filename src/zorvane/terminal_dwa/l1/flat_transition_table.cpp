#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"

#include <string>

#include "zorvane/terminal_dwa/l1/identity_order.hpp"

namespace zorvane::terminal_dwa::l1 {

std::vector<uint32_t> build_flat_transition_table(const lexer::Tokenizer& tokenizer) {
  const uint32_t n = tokenizer.num_states();
  std::vector<uint32_t> table(size_t{n} * 256);
  lexer::TransitionRow row;
  for (uint32_t s = 0; s < n; ++s) {
    tokenizer.fill_transition_row(s, row);
    std::copy(row.begin(), row.end(), table.begin() + size_t{s} * 256);
  }
  return table;
}

std::shared_ptr<const state_equivalence::nfa::TokenBoundedAnalysisTrie> l1_token_bounded_analysis_trie(
    const vocab::Vocab& vocab) {
  using Trie = state_equivalence::nfa::TokenBoundedAnalysisTrie;
  if (vocab.entries().size() > kTokenBoundedTrieMaxTokens) return nullptr;
  if (auto cached = vocab.vocab_derived_cache_get_internal<Trie>()) return cached;
  const auto order = l1_identity_vocab_order(vocab);
  std::vector<std::string> tokens;
  tokens.reserve(order->size());
  for (size_t p = 0; p < order->size(); ++p) {
    const auto b = order->bytes_at(p);
    tokens.emplace_back(b.begin(), b.end());
  }
  auto trie = std::make_shared<Trie>(state_equivalence::nfa::build_token_bounded_analysis_trie_sorted(tokens));
  vocab.vocab_derived_cache_set_internal(trie);
  return trie;
}

}  // namespace zorvane::terminal_dwa::l1
