#include "zorvane/runtime/dynamic_kernel/terminal_completion_walk.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"

namespace zorvane::runtime::dynamic_kernel {

Result<void> for_each_terminal_completing_subtree(
    const DynamicMaskTrie& trie, DynamicNfaScanCache& scan, uint32_t lexer_state, uint32_t terminal,
    const std::function<void(uint32_t)>& on_subtree) {
  if (trie.nodes.empty()) return {};
  auto c0 = scan.config_for_raw_start(lexer_state);
  if (!c0) return std::unexpected(c0.error());
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, *c0}};
  while (!stack.empty()) {
    const auto [node, config] = stack.back();
    stack.pop_back();
    for (const DynamicMaskTrieEdge& edge : trie.children(node)) {
      uint32_t c = config;
      bool live = true;
      bool matched = false;
      for (uint8_t b : trie.label(edge)) {
        auto next = scan.step_config(c, b);
        if (!next) return std::unexpected(next.error());
        if (!*next) {
          live = false;
          break;
        }
        c = **next;
        const auto terminals = scan.config_matched_terminals(c);
        if (std::find(terminals.begin(), terminals.end(), terminal) != terminals.end()) {
          matched = true;
          break;
        }
      }
      if (matched) {
        on_subtree(edge.child);
      } else if (live) {
        stack.emplace_back(edge.child, c);
      }
    }
  }
  return {};
}

}  // namespace zorvane::runtime::dynamic_kernel
