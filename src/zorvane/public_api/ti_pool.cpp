#include "zorvane/public_api/ti_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::public_api {
namespace {

thread_local bool t_in_ti_pool = false;

// Names the pool's workers and marks them, so a compile started from a
// worker runs inline.
class TiObserver : public tbb::task_scheduler_observer {
 public:
  explicit TiObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  void on_scheduler_entry(bool worker) override {
    t_in_ti_pool = true;
    if (worker) {
      const int index = tbb::this_task_arena::current_thread_index();
      pthread_setname_np(pthread_self(), fmt::format("ti-cert-{}", index).c_str());
    }
  }
  void on_scheduler_exit(bool) override { t_in_ti_pool = false; }
};

struct TiPool {
  tbb::task_arena arena;
  TiObserver observer;
  int threads;
  explicit TiPool(int n) : arena(n), observer((arena.initialize(), arena)), threads(n) {}
};

std::once_flag g_pool_once;
TiPool* g_pool = nullptr;
std::once_flag g_keepalive_once;

void start_keepalive(TiPool* pool) {
  if (!ti_presence_switch_on(util::switches::ti_parallel_keepalive())) return;
  try {
    std::thread([pool] {
      pthread_setname_np(pthread_self(), "ti-cert-keepalive");
      const int threads = pool->threads;
      for (;;) {
        pool->arena.execute([&] { tbb::parallel_for(0, threads, [](int) {}); });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }).detach();
  } catch (...) {
    // A failed spawn leaves no keep-alive thread; the cell counts as done.
  }
}

TiPool* pool_cell() {
  std::call_once(g_pool_once, [] {
    auto text = util::switches::ti_parallel_threads();
    if (!text) return;
    auto n = util::parse_u64(*text);
    if (!n || *n < 2) return;
    try {
      g_pool = new TiPool(static_cast<int>(std::min<uint64_t>(*n, 1u << 16)));  // lives forever
    } catch (...) {
      g_pool = nullptr;
    }
  });
  if (g_pool != nullptr) std::call_once(g_keepalive_once, [] { start_keepalive(g_pool); });
  return g_pool;
}

}  // namespace

bool ti_presence_switch_on(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string_view v = util::trim_ascii(*value);
  return !v.empty() && v != "0";
}

tbb::task_arena* ti_certification_pool() {
  TiPool* pool = pool_cell();
  return pool != nullptr ? &pool->arena : nullptr;
}

void warm_ti_pool() { (void)pool_cell(); }

namespace detail {

void run_with_ti_pool(const std::function<void()>& work) {
  if (!ti_presence_switch_on(util::switches::ti_parallel_whole_compile())) return work();
  TiPool* pool = pool_cell();
  if (pool == nullptr || t_in_ti_pool) return work();
  pool->arena.execute([&] { work(); });
}

}  // namespace detail
}  // namespace zorvane::public_api
