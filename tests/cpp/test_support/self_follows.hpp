// Follow restrictions for the equivalence analyses under which each of
// `groups` terminal groups may not follow itself (two numbers or two strings
// in a row) and everything else may follow.
#pragma once

#include <cstdint>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"

namespace zorvane::test_support {

inline terminal_dwa::equivalence::DisallowedFollows self_follows_disallowed(uint32_t groups) {
  terminal_dwa::equivalence::DisallowedFollows follows;
  for (uint32_t t = 0; t < groups; ++t) {
    lexer::BitSet row(groups);
    row.set(t);
    follows[t] = row;
  }
  return follows;
}

}  // namespace zorvane::test_support
