#include "zorvane/compiler/compile_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {
namespace {

thread_local tbb::task_arena* t_current_arena = nullptr;

// Marks the worker threads of a dedicated arena so `install` can tell that it
// is already running on that pool.
class ArenaMarker : public tbb::task_scheduler_observer {
 public:
  explicit ArenaMarker(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena), arena_(&arena) {
    observe(true);
  }
  void on_scheduler_entry(bool) override { t_current_arena = arena_; }
  void on_scheduler_exit(bool) override { t_current_arena = nullptr; }

 private:
  tbb::task_arena* arena_;
};

}  // namespace

namespace detail {
struct Pool {
  tbb::task_arena arena;
  ArenaMarker marker;
  explicit Pool(int threads) : arena(threads), marker((arena.initialize(), arena)) {}
};
}  // namespace detail

namespace {

std::optional<int> compile_pool_from_env() {
  auto compile = util::switches::compile_threads();
  auto rayon = util::env_get("RAYON_NUM_THREADS");
  std::optional<std::string_view> c, r;
  if (compile) c = *compile;
  if (rayon) r = *rayon;
  return compile_pool_threads(c, r, std::thread::hardware_concurrency());
}

std::optional<int> single_thread_pool() { return 1; }

}  // namespace

CompilePoolCell COMPILE_THREAD_POOL(&compile_pool_from_env);
CompilePoolCell SINGLE_THREAD_COMPILE_POOL(&single_thread_pool);

tbb::task_arena* CompilePoolCell::get() {
  std::call_once(once_, [&] {
    if (auto threads = init_()) {
      try {
        pool_ = new detail::Pool(*threads);  // lives until the process ends
      } catch (...) {
        pool_ = nullptr;  // a creation failure leaves the cell empty, silently
      }
    }
  });
  return pool_ ? &pool_->arena : nullptr;
}

std::optional<int> compile_pool_threads(std::optional<std::string_view> compile_threads,
                                        std::optional<std::string_view> rayon_threads,
                                        unsigned parallelism) {
  if (compile_threads) {
    auto n = util::parse_u64(*compile_threads);
    if (n && *n > 0) return static_cast<int>(std::min<uint64_t>(*n, INT32_MAX));
  }
  if (rayon_threads) {
    auto n = util::parse_u64(*rayon_threads);
    if (n && *n > 0) return std::nullopt;
  }
  if (parallelism <= 1) return std::nullopt;
  return static_cast<int>(std::min(parallelism, 10u));
}

namespace detail {
tbb::task_arena* current_arena() { return t_current_arena; }
ArenaScope::ArenaScope(tbb::task_arena* arena) : saved(t_current_arena) { t_current_arena = arena; }
ArenaScope::~ArenaScope() { t_current_arena = saved; }
}  // namespace detail

bool macro_parallelism_disabled() {
  return util::switches::disable_macro_parallelism();
}

std::string format_macro_item_timings(std::string_view label, std::span<const double> items_ms) {
  if (items_ms.empty()) return {};
  std::vector<double> sorted(items_ms.begin(), items_ms.end());
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  double total = 0;
  for (double v : sorted) total += v;
  double max = sorted.back();
  double mean = total / static_cast<double>(n);
  double p50 = (n % 2 == 1) ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  size_t p90_rank = std::min(static_cast<size_t>(std::ceil(0.9 * static_cast<double>(n))), n);
  double p90 = sorted[p90_rank - 1];
  double ideal = max > 0 ? total / max : 0.0;
  return fmt::format(
      "[zorvane/profile][macro_fanout] label={} count={} total_work_ms={:.3f} max_item_ms={:.3f} "
      "mean_ms={:.3f} p50_ms={:.3f} p90_ms={:.3f} ideal_parallelism={:.2f}\n",
      label, n, total, max, mean, p50, p90, ideal);
}

void report_macro_item_timings(std::string_view label, std::span<const double> items_ms) {
  if (!macro_parallelism_disabled()) return;
  if (!util::switches::profile_compile() &&
      !util::switches::profile_compile_summary() &&
      !util::switches::profile_compose()) {
    return;
  }
  std::string line = format_macro_item_timings(label, items_ms);
  if (line.empty()) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zorvane::compiler
