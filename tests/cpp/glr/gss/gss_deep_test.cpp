// Graph operations on graphs a hundred thousand levels deep, run on a thread
// with a 512 KB stack: every walk completes on that thread's own stack, and
// none starts a thread. Thread starts are counted by wrapping
// `pthread_create` in this executable.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <functional>

#include "glr/gss/gss_test_support.hpp"
#include "zorvane/glr/gss/semantic_key.hpp"

// Sanitizer runtimes wrap pthread_create themselves; there the count is not
// taken (the walks still run on the small stack).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVANE_COUNT_THREAD_STARTS 0
#else
#define ZORVANE_COUNT_THREAD_STARTS 1
#endif

namespace {
std::atomic<int> g_thread_starts{0};
}  // namespace

#if ZORVANE_COUNT_THREAD_STARTS
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  g_thread_starts.fetch_add(1);
  return real(thread, attr, start, arg);
}
#endif

namespace zorvane::glr::test {
namespace {

const TD kA = td({{1, 1}});
const TD kB = td({{2, 1}});
constexpr uint32_t kDepth = 100000;
constexpr size_t kSmallStack = size_t{512} << 10;

// Runs `body` on a fresh thread with a 512 KB stack and answers the number
// of threads started while it ran.
int run_on_small_stack(const std::function<void()>& body) {
  struct Call {
    const std::function<void()>* body;
    int starts = 0;
  } call{&body};
  auto entry = [](void* p) -> void* {
    auto* c = static_cast<Call*>(p);
    int before = g_thread_starts.load();
    (*c->body)();
    c->starts = g_thread_starts.load() - before;
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t t;
  int rc = pthread_create(&t, &attr, entry, &call);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  if (rc == 0) pthread_join(t, nullptr);
  return call.starts;
}

TEST(GssDeep, HundredThousandLevelsOnASmallStackStartNoThread) {
  int starts = run_on_small_stack([] {
    // Two Branch chains (pushes on Branch roots) that differ at the bottom:
    // merging walks every level.
    G a = G::from_stacks({{{1}, kA}, {{2}, kB}});
    G b = G::from_stacks({{{1}, kA}, {{3}, kB}});
    for (uint32_t k = 0; k < kDepth; ++k) {
      a = a.push(k % 7);
      b = b.push(k % 7);
    }
    G m = G::merge(a, b);
    EXPECT_EQ(m.path_count_at_most(100), 3u);
    EXPECT_EQ(m.node_count_at_most(1u << 30), m.summary().total_unique_nodes);
    EXPECT_EQ(m.popn(kDepth).path_count_at_most(100), 3u);
    EXPECT_EQ(m.fuse(std::nullopt).path_count_at_most(100), 3u);
    std::function<std::optional<TD>(const TD&)> drop_b = [](const TD& x) -> std::optional<TD> {
      if (x.get(2)) return std::nullopt;
      return x;
    };
    EXPECT_EQ(m.apply_and_prune<TD>(drop_b).path_count_at_most(100), 1u);
    EXPECT_EQ(m.apply_and_prune_no_promote(drop_b).path_count_at_most(100), 1u);
    std::function<TD(const TD&)> same = [](const TD& x) { return x; };
    EXPECT_TRUE(m.apply<TD>(same).eq(m));
    auto stacks = m.to_stacks(10);
    ASSERT_TRUE(stacks.has_value());
    EXPECT_EQ(stacks->size(), 3u);
    EXPECT_GT(m.indexed_dag().first.size(), kDepth);
    G mapped = m.map_nonempty_top_prefixes([](uint32_t x) { return std::optional<uint32_t>(x); });
    EXPECT_EQ(mapped.path_count_at_most(100), 3u);

    // Building from a stack list: one trie level per state.
    G built = G::from_stacks(*stacks);
    EXPECT_EQ(built.path_count_at_most(100), 3u);

    // Two chains of General lower nodes that all hold the empty stack.
    LowerPtr chain1 = lower_chain(kDepth, [](uint32_t) { return true; });
    LowerPtr chain2 = lower_chain(kDepth, [](uint32_t k) { return k % 2 == 0; });
    LowerPtr merged = merge_lower(chain1, chain2);
    EXPECT_TRUE(lower_eq(merged, chain1));
    G deep = G(new_interface<TD>(chain1, kA));
    G other = G(new_interface<TD>(chain2, kB));
    // Keys of deep graphs, and a graph built back from a key level by level.
    GssSemanticKeyInterner interner;
    uint32_t key = interner.key(m);
    EXPECT_NE(key, 0u);
    uint32_t deep_key = interner.key(deep);
    EXPECT_FALSE(interner.exhausted());
    G rebuilt = interner.gss_from_key(deep_key, kA);
    EXPECT_EQ(rebuilt.path_count_at_most(1u << 30), kDepth + 1);
    EXPECT_EQ(interner.key(rebuilt), deep_key);
    EXPECT_EQ(deep.path_count_at_most(1u << 30), kDepth + 1);
    EXPECT_EQ(deep.popn(kDepth / 2).path_count_at_most(1u << 30), kDepth / 2 + 1);
    EXPECT_EQ(deep.fuse(std::nullopt).path_count_at_most(1u << 30), kDepth + 1);
    // Different accumulators over the chains: the merge descends level by
    // level through both lower parts.
    EXPECT_EQ(G::merge(deep, other).path_count_at_most(1u << 30), kDepth + 1);
  });
#if ZORVANE_COUNT_THREAD_STARTS
  EXPECT_EQ(starts, 0);
#else
  (void)starts;
#endif
}

}  // namespace
}  // namespace zorvane::glr::test
