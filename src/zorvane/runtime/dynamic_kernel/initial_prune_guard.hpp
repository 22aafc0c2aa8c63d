// The initial prune guard: a walk root may carry pending longest-match
// memories (mask state, source state, refused terminal): terminals that the
// parser refuses if the lexer, started from the root's state, completes
// them. `blocked_output_mask` turns such memories into the mask of tokens
// whose bytes may complete one of the refused terminals, so a per-root walk
// can clear them from its output. The answer is kept in the vocabulary's
// pending-guard cache (at most 256 keys; a full cache is emptied first).
//
// Cache key: the memories' (source state, terminal) pairs, sorted and
// deduplicated, followed by (0xFFFFFFFF, word count): masks of different
// lengths never share an entry. Blocked masks are built by ORing only, so
// no memory clears a bit another memory blocked.
//
// Errors: the lexer-configuration cache's (none without a deadline).
// Threads: caller's thread; the vocabulary's cache locks itself.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::dynamic_kernel {

using SharedMaskWords = std::shared_ptr<const std::vector<uint32_t>>;

struct InitialPruneGuard {
  // (state, state, terminal) for every accumulator entry, sorted and
  // deduplicated; none when empty.
  static PendingRootMemories new_recursive(const glr::TerminalsDisallowed& disallowed);
  // None (null) for absent memories; otherwise `words` words with the bit
  // of every blocked original token.
  [[nodiscard]] static Result<SharedMaskWords> blocked_output_mask(
      const PendingRootMemories& memories, const Constraint& constraint, size_t words);
};

}  // namespace zorvane::runtime::dynamic_kernel
