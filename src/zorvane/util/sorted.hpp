// Sorted, duplicate-free sequences kept in ordinary containers.
#pragma once

#include <algorithm>

namespace zorvane::util {

// Sorts `items` by `<` and drops repeats, keeping one of each value.
template <class Container>
void sort_unique(Container& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace zorvane::util
