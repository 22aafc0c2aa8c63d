// A profiled fork-join of two independent closures. When the partition
// schedule is serial (macro parallelism disabled, or compile profiling on a
// one-thread pool) both run on the calling thread, one after the other, and
// their durations go to the macro fan-out line; otherwise they are forked on
// the current tbb arena and joined, untimed. Exceptions of either closure
// reach the caller.
//
// Included only by the families' own sources (it pulls in tbb).
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/parallel_invoke.h>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/terminal_dwa/families/types.hpp"

namespace zorvane::terminal_dwa::families {

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

template <class First, class Second>
auto compile_profile_join(std::string_view label, First&& first, Second&& second)
    -> std::pair<std::invoke_result_t<First>, std::invoke_result_t<Second>> {
  using A = std::invoke_result_t<First>;
  using B = std::invoke_result_t<Second>;
  if (compile_profile_uses_serial_partition_schedule()) {
    auto t0 = std::chrono::steady_clock::now();
    A a = first();
    const double first_ms = elapsed_ms(t0);
    t0 = std::chrono::steady_clock::now();
    B b = second();
    const std::array<double, 2> items{first_ms, elapsed_ms(t0)};
    compiler::report_macro_item_timings(label, items);
    return {std::move(a), std::move(b)};
  }
  std::optional<A> a;
  std::optional<B> b;
  tbb::parallel_invoke([&] { a.emplace(first()); }, [&] { b.emplace(second()); });
  return {std::move(*a), std::move(*b)};
}

}  // namespace zorvane::terminal_dwa::families
