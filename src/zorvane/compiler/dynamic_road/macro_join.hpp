// Fork-join of two coarse compile stages ("macro" stages: a tokenizer beside
// a parse table, a table beside a vocabulary). `macro_join` runs `left` on
// the calling thread and offers `right` to the other workers of the calling
// thread's pool (the caller runs it itself when nobody took it); from outside
// every pool the process's default pool serves. With
// ZORVANE_DISABLE_MACRO_PARALLELISM on (read on every call) both sides run
// one after the other, are timed, and one "[zorvane/profile][macro_fanout]"
// line is reported per fan-out (when a compile profile variable is present).
// `macro_join_if` runs sequentially whenever `parallel` is false, and then
// consults the switch not at all.
//
// Errors: none of their own. A side that returns an Error value does not
// stop the other. An exception (invariant stop, resource-limit unwind) on
// either side is rethrown in the caller after both sides ended; in the
// sequential form an exception in `left` ends the call before `right`.
//
// Include only from the .cpp files of the compile roads (pulls in oneTBB).
#pragma once

#include <oneapi/tbb/task_group.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::compiler {

namespace detail {

template <class L, class R>
auto macro_join_sequential(std::string_view label, L&& left, R&& right)
    -> std::pair<std::invoke_result_t<L>, std::invoke_result_t<R>> {
  auto t0 = std::chrono::steady_clock::now();
  auto a = std::forward<L>(left)();
  const double left_ms = util::ms_since(t0);
  auto t1 = std::chrono::steady_clock::now();
  auto b = std::forward<R>(right)();
  const std::array<double, 2> items{left_ms, util::ms_since(t1)};
  report_macro_item_timings(label, items);
  return {std::move(a), std::move(b)};
}

template <class L, class R>
auto macro_join_parallel(L&& left, R&& right) -> std::pair<std::invoke_result_t<L>, std::invoke_result_t<R>> {
  std::optional<std::invoke_result_t<R>> b;
  tbb::task_group group;
  group.run([&] { b.emplace(std::forward<R>(right)()); });
  std::optional<std::invoke_result_t<L>> a;
  std::exception_ptr left_failure;
  try {
    a.emplace(std::forward<L>(left)());
  } catch (...) {
    left_failure = std::current_exception();
  }
  // Both sides end before anything is rethrown, so no side outlives the
  // values it borrows.
  if (left_failure) {
    try {
      group.wait();
    } catch (...) {
    }
    std::rethrow_exception(left_failure);
  }
  group.wait();
  return {std::move(*a), std::move(*b)};
}

}  // namespace detail

template <class L, class R>
auto macro_join(std::string_view label, L&& left, R&& right)
    -> std::pair<std::invoke_result_t<L>, std::invoke_result_t<R>> {
  if (!macro_parallelism_disabled()) return detail::macro_join_parallel(std::forward<L>(left), std::forward<R>(right));
  return detail::macro_join_sequential(label, std::forward<L>(left), std::forward<R>(right));
}

template <class L, class R>
auto macro_join_if(bool parallel, std::string_view label, L&& left, R&& right)
    -> std::pair<std::invoke_result_t<L>, std::invoke_result_t<R>> {
  if (parallel && !macro_parallelism_disabled()) {
    return detail::macro_join_parallel(std::forward<L>(left), std::forward<R>(right));
  }
  return detail::macro_join_sequential(label, std::forward<L>(left), std::forward<R>(right));
}

}  // namespace zorvane::compiler
