// The trie walk behind exclusion blocking and the initial prune guard: from
// a lexer state, descend the vocabulary trie stepping a lexer configuration
// byte by byte; at the first byte after which the configuration matches the
// watched terminal, every token below that point could complete it, so the
// edge's child subtree is reported and not descended further. Dead
// configurations drop their edge.
//
// Cost: one pass over the live part of the trie; explicit stack. Errors: the
// lexer-configuration cache's (none without a deadline). Threads: caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {
struct DynamicMaskTrie;
}

namespace zorvane::runtime::dynamic_kernel {

class DynamicNfaScanCache;

// Calls `on_subtree(child node)` for every trie subtree whose tokens complete
// `terminal` when lexed from `lexer_state`.
[[nodiscard]] Result<void> for_each_terminal_completing_subtree(
    const DynamicMaskTrie& trie, DynamicNfaScanCache& scan, uint32_t lexer_state, uint32_t terminal,
    const std::function<void(uint32_t)>& on_subtree);

}  // namespace zorvane::runtime::dynamic_kernel
