// WeakInterner<T>: the process-wide weak interner behind shared token sets
// and weights (internal to the weight module).
//
// A sharded hash map from a u64 content key to a bucket, a list of weak
// handles to shared values with that key. `intern` holds the shard's writer
// lock from opening the bucket to appending, so two threads interning equal
// values get the same one. The interner never keeps a value alive; dead
// handles are removed when met during a bucket scan and by
// `prune_dead_token_sets` (the one pruning routine of both interners). A
// weak handle keeps its value's address allocated, so no two live buckets
// can hold one identity for two different values.
//
// Cost: one shard lock and a scan of one bucket per intern;
// `prune_dead_token_sets` visits every shard under its writer lock and
// remembers how many handles it kept; `counts` takes reader locks.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "zorvane/weight/rc.hpp"

namespace zorvane::weight::detail {

template <class T>
class WeakInterner {
 public:
  struct Counts {
    uint64_t buckets = 0;
    uint64_t entries = 0;
    uint64_t live = 0;
  };

  // The live value under `key` for which `eq(value)` holds, else the value
  // `make()` returns, appended to the bucket. `*inserted` tells which.
  template <class Eq, class Make>
  Rc<T> intern(uint64_t key, Eq&& eq, Make&& make, bool* inserted) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    std::vector<WeakRc<T>>& bucket = shard.buckets[key];
    for (size_t i = 0; i < bucket.size();) {
      Rc<T> live = bucket[i].upgrade();
      if (!live) {
        // Swap-remove; the moved element is examined next at the same place.
        if (i + 1 != bucket.size()) bucket[i] = std::move(bucket.back());
        bucket.pop_back();
        continue;
      }
      if (eq(*live)) {
        *inserted = false;
        return live;
      }
      ++i;
    }
    Rc<T> fresh = make();
    bucket.push_back(fresh.downgrade());
    *inserted = true;
    return fresh;
  }

  // Keeps only live handles, in order; drops buckets left empty.
  void prune_dead_token_sets() {
    uint64_t kept = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mu);
      for (auto it = shard.buckets.begin(); it != shard.buckets.end();) {
        std::vector<WeakRc<T>>& bucket = it->second;
        size_t out = 0;
        for (size_t i = 0; i < bucket.size(); ++i)
          if (bucket[i].alive()) {
            if (out != i) bucket[out] = std::move(bucket[i]);
            ++out;
          }
        bucket.resize(out);
        kept += out;
        if (bucket.empty())
          shard.buckets.erase(it++);
        else
          ++it;
      }
    }
    kept_by_last_prune_.store(kept, std::memory_order_relaxed);
  }

  // The handles the last prune kept (0 before any prune). A prune visits
  // every handle, so callers space automatic prunes by at least this many
  // insertions to keep their cost linear overall.
  uint64_t kept_by_last_prune() const { return kept_by_last_prune_.load(std::memory_order_relaxed); }

  Counts counts() const {
    Counts c;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      c.buckets += shard.buckets.size();
      for (const auto& [key, bucket] : shard.buckets) {
        c.entries += bucket.size();
        for (const WeakRc<T>& w : bucket) c.live += w.alive() ? 1 : 0;
      }
    }
    return c;
  }

 private:
  static constexpr size_t kShardBits = 6;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<uint64_t, std::vector<WeakRc<T>>> buckets;
  };
  // Keys are multiply-rotate hashes whose high bits mix best.
  Shard& shard_for(uint64_t key) { return shards_[key >> (64 - kShardBits)]; }

  std::array<Shard, size_t{1} << kShardBits> shards_;
  std::atomic<uint64_t> kept_by_last_prune_{0};
};

}  // namespace zorvane::weight::detail
