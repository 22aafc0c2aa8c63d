// Token class sets as the token-class driver returns them, and the check that
// one partition refines another.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <vector>

namespace zorvane::terminal_dwa::testing {

using TokenClasses = std::set<std::vector<size_t>>;

// Every class of `fine` lies inside one class of `coarse`.
inline bool refines(const TokenClasses& fine, const TokenClasses& coarse) {
  std::map<size_t, size_t> owner;
  size_t id = 0;
  for (const auto& c : coarse) {
    for (size_t t : c) owner[t] = id;
    ++id;
  }
  for (const auto& c : fine) {
    for (size_t t : c) {
      if (owner.at(t) != owner.at(c.front())) return false;
    }
  }
  return true;
}

}  // namespace zorvane::terminal_dwa::testing
