// The compile pools. Compilation runs on a process-wide dedicated worker pool
// (oneTBB task_arena) sized once, on first use, from the environment:
//   1. ZORVANE_COMPILE_THREADS, a positive integer: a pool of exactly that many;
//   2. else RAYON_NUM_THREADS, a positive integer: no dedicated pool (work runs
//      on the global pool, which that variable sizes);
//   3. else min(available parallelism, 10) workers, or no pool when the
//      machine has one core or cannot tell.
// A single-thread pool serves the dynamic road for tiny grammars.
//
// `install` runs a callable on a pool and hands back its value or rethrows its
// exception (payload intact) on the calling thread. Pools live until the
// process ends; the cells are initialised under std::call_once semantics.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <oneapi/tbb/task_arena.h>

namespace zorvane::compiler {

namespace detail {
struct Pool;
}

// A once-initialised, process-wide pool cell: holds a dedicated arena or
// nothing. Created on first use and never released.
class CompilePoolCell {
 public:
  // Returns the worker count of the pool to create, or nullopt for none.
  using Init = std::optional<int> (*)();
  explicit constexpr CompilePoolCell(Init init) : init_(init) {}

  // The arena, or nullptr when the cell holds nothing.
  tbb::task_arena* get();

 private:
  Init init_;
  std::once_flag once_;
  detail::Pool* pool_ = nullptr;
};

extern CompilePoolCell COMPILE_THREAD_POOL;
extern CompilePoolCell SINGLE_THREAD_COMPILE_POOL;

// The pool size rule on explicit inputs (values as read from the environment,
// nullopt for unset; `parallelism` 0 when unknown). nullopt: no dedicated pool.
std::optional<int> compile_pool_threads(std::optional<std::string_view> compile_threads,
                                        std::optional<std::string_view> rayon_threads,
                                        unsigned parallelism);

namespace detail {
// The arena whose worker the current thread is, if any.
tbb::task_arena* current_arena();
struct ArenaScope {
  explicit ArenaScope(tbb::task_arena* arena);
  ~ArenaScope();
  tbb::task_arena* saved;
};
}  // namespace detail

// Runs `work` on the cell's pool (see the header comment) and returns its
// value; an exception thrown by `work` reaches the caller unchanged.
template <class F>
auto install(CompilePoolCell& cell, F&& work) -> std::invoke_result_t<F> {
  tbb::task_arena* arena = cell.get();
  if (arena == nullptr || detail::current_arena() == arena) {
    return std::forward<F>(work)();
  }
  return arena->execute([&]() -> std::invoke_result_t<F> {
    detail::ArenaScope scope(arena);
    return std::forward<F>(work)();
  });
}

// ZORVANE_DISABLE_MACRO_PARALLELISM, lenient off-by-default, read each call.
bool macro_parallelism_disabled();

// The fan-out statistics line for work items that ran one after another, or
// an empty string when there are no items.
std::string format_macro_item_timings(std::string_view label, std::span<const double> items_ms);

// Prints that line to standard error when macro parallelism is disabled and a
// compile profile variable is present.
void report_macro_item_timings(std::string_view label, std::span<const double> items_ms);

}  // namespace zorvane::compiler
