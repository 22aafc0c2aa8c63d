#include "zorvane/artifact/compaction/compaction_records.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::artifact::compaction {
namespace {

// Unsigned decimal, read at every call; unset, invalid or 0 -> the
// machine's parallelism capped at 16.
std::optional<std::string> compaction_threads_setting() { return util::switches::compaction_threads(); }

thread_local bool t_in_compaction_pool = false;

// Names the pool's worker threads and marks every thread running in the
// pool, so a build started from inside the pool runs inline.
class CompactionObserver : public tbb::task_scheduler_observer {
 public:
  explicit CompactionObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }
  void on_scheduler_entry(bool worker) override {
    t_in_compaction_pool = true;
    if (worker) {
      // Linux keeps at most 15 bytes of a thread name (setting a longer one
      // fails outright), so the name is cut to fit rather than left unset.
      const int index = tbb::this_task_arena::current_thread_index();
      std::string name = fmt::format("zorvane-compact-{}", index);
      name.resize(std::min<size_t>(name.size(), 15));
      pthread_setname_np(pthread_self(), name.c_str());
    }
  }
  void on_scheduler_exit(bool) override { t_in_compaction_pool = false; }
};

struct CompactionPool {
  tbb::task_arena arena;
  CompactionObserver observer;
  int threads;
  explicit CompactionPool(int n) : arena(n), observer((arena.initialize(), arena)), threads(n) {}
};

std::once_flag g_pool_once;
CompactionPool* g_pool = nullptr;  // lives until the process ends

CompactionPool* compaction_pool() {
  std::call_once(g_pool_once, [] {
    const CompactionThreadCount count = compaction_thread_count();
    if (!count.pool || count.threads < 2) return;
    try {
      g_pool = new CompactionPool(static_cast<int>(std::min<unsigned>(count.threads, 1u << 16)));
    } catch (...) {
      g_pool = nullptr;  // a pool that cannot be created leaves builds inline
    }
  });
  return g_pool;
}

// A worker of some data-parallel pool: a thread inside the compaction pool,
// or a oneTBB worker thread (masters take slot 0 of an arena, workers the
// slots above the ones reserved for masters).
bool inside_data_parallel_worker() {
  return t_in_compaction_pool || tbb::this_task_arena::current_thread_index() > 0;
}

}  // namespace

bool env_flag_value(const std::optional<std::string>& value) { return value && util::nonzero_word(*value); }

CompactionThreadCount compaction_thread_count_for(const std::optional<std::string>& value,
                                                  unsigned parallelism) {
  if (value) {
    auto n = util::parse_u64(*value);
    if (n && *n > 0 && *n <= UINT32_MAX) {
      return {*n > 1, static_cast<unsigned>(*n)};
    }
  }
  if (parallelism == 0) return {false, 0};
  return {parallelism != 1, std::min(parallelism, 16u)};
}

CompactionThreadCount compaction_thread_count() {
  return compaction_thread_count_for(compaction_threads_setting(),
                                     std::thread::hardware_concurrency());
}

int compaction_pool_size() {
  CompactionPool* pool = compaction_pool();
  return pool ? pool->threads : 0;
}

DimensionCompaction run_with_compaction_thread_pool(absl::FunctionRef<DimensionCompaction()> task) {
  if (inside_data_parallel_worker()) return task();
  CompactionPool* pool = compaction_pool();
  if (pool == nullptr) return task();
  // arena.execute carries an exception thrown by the task back to this thread.
  return pool->arena.execute([&]() -> DimensionCompaction { return task(); });
}

}  // namespace zorvane::artifact::compaction
