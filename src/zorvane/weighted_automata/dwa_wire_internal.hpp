// Shared by the two "DWP6" readers: decoding a list of bodies, in order or on
// the data-parallel pool, keeping the first failure in list order.
#pragma once

#include <tbb/parallel_for.h>

#include <string>
#include <vector>

#include "zorvane/weighted_automata/dwa_wire.hpp"

namespace zorvane::weighted_automata::detail {

// decode(i) → WireResult<T>. Sequentially the walk stops at the first failure;
// in parallel every item runs and the first failure in order is reported.
template <class T, class F>
WireResult<std::vector<T>> decode_bodies(size_t count, bool parallel, F&& decode) {
  // Filled by assignment over placeholders (the form g++ 12 handles without
  // false -Wfree-nonheap-object warnings or a mangled error string).
  std::vector<WireResult<T>> results(count, std::unexpected(std::string()));
  if (parallel) {
    tbb::parallel_for(size_t{0}, count, [&](size_t i) { results[i] = decode(i); });
  } else {
    for (size_t i = 0; i < count; ++i) {
      results[i] = decode(i);
      if (!results[i]) return std::unexpected(std::move(results[i].error()));
    }
  }
  std::vector<T> out;
  out.reserve(count);
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace zorvane::weighted_automata::detail
