// The terminal-interchangeability (TI) pool: a dedicated data-parallel pool,
// separate from the compile pool, that exists only when the environment asks
// for it; without it every TI operation runs on the calling thread.
//
//   ZORVANE_TI_PARALLEL_THREADS    unsigned decimal; 2 or more gives a pool of
//                                  that many threads ("ti-cert-{i}"); read once.
//   ZORVANE_TI_PARALLEL_KEEPALIVE  presence-style; with a pool, starts the
//                                  "ti-cert-keepalive" thread that hands the
//                                  pool an empty parallel loop every 200 us so
//                                  its workers rarely sleep; read once.
//   ZORVANE_TI_PARALLEL_WHOLE_COMPILE  presence-style, read on every
//                                  `with_ti_pool`: runs the compile inside the
//                                  pool.
// Presence-style switches are on when the trimmed value is non-empty and not
// exactly "0".
//
// Both cells are initialised once per process (concurrent first callers wait)
// and never torn down; creation failures leave no pool, silently.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <oneapi/tbb/task_arena.h>


namespace zorvane::public_api {

// The pool, or nullptr when the environment asks for none.
tbb::task_arena* ti_certification_pool();
// Creates the pool and the keep-alive thread now when asked for.
void warm_ti_pool();

// The number parsing of the TI switches: nullopt for unparseable text.
bool ti_presence_switch_on(std::optional<std::string_view> value);

namespace detail {
// Runs `work` inside the pool when the whole-compile switch is on and a pool
// exists, else on the calling thread. Exceptions pass through unchanged.
void run_with_ti_pool(const std::function<void()>& work);
}  // namespace detail

// Runs a compile closure inside the TI pool or directly (see above) and
// returns its result unchanged; anything it throws reaches the caller as if
// it had run on the caller's thread.
template <class F>
auto with_ti_pool(F&& work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::optional<R> out;
  detail::run_with_ti_pool([&] { out.emplace(std::forward<F>(work)()); });
  return std::move(*out);
}

}  // namespace zorvane::public_api
