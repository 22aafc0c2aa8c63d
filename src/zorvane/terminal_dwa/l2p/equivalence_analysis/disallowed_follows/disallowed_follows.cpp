#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"

namespace zorvane::terminal_dwa::equivalence {

std::vector<lexer::BitSet> normalize_disallowed_follows(size_t n, const DisallowedFollows& map) {
  std::vector<lexer::BitSet> out(n, lexer::BitSet(n));
  for (const auto& [t, set] : map) {
    if (t >= n) continue;
    lexer::BitSet row(n);
    for (uint64_t g : set.iter()) {
      if (g < n) row.set(g);
    }
    out[t] = std::move(row);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence
