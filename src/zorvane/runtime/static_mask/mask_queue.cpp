// The static walk's work list and its modes.
#include "zorvane/runtime/static_mask/mask_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/state/mask_profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::static_mask {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t ns_since(Clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
}

uint32_t depth_of(const DenseGss& g) { return g.max_depth(); }

// The file variable of the merge lines: the switch's name with "_FILE".
const std::string& merge_file_variable() {
  static const std::string name = std::string(util::switches::names::profile_mask_queue_merge) + "_FILE";
  return name;
}

}  // namespace

std::string_view mask_queue_mode_name(MaskQueueMode mode) {
  switch (mode) {
    case MaskQueueMode::Target: return "Target";
    case MaskQueueMode::Depth: return "Depth";
    case MaskQueueMode::DepthMerge: return "DepthMerge";
    case MaskQueueMode::DepthBatch4: return "DepthBatch4";
  }
  return "DepthMerge";
}

MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> value) {
  if (!value) return MaskQueueMode::DepthMerge;
  std::string_view v = *value;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "target") return MaskQueueMode::Target;
  if (lower == "depth") return MaskQueueMode::Depth;
  if (lower == "depth-merge") return MaskQueueMode::DepthMerge;
  if (lower == "depth-batch4") return MaskQueueMode::DepthBatch4;
  return MaskQueueMode::DepthMerge;
}

MaskQueueMode mask_queue_mode() {
  static const MaskQueueMode mode = [] {
    std::optional<std::string> v = util::switches::mask_queue_mode();
    return v ? parse_mask_queue_mode(*v) : parse_mask_queue_mode(std::nullopt);
  }();
  return mode;
}

MaskQueue::MaskQueue(MaskQueueMode mode) : mode_(mode) {}

DenseGss MaskQueue::merge_pending(const DenseGss& existing, const DenseGss& incoming) {
  if (existing.is_empty()) return incoming;
  if (incoming.is_empty()) return existing;
  return DenseGss(glr::merge_upper<DenseMaskAcc>(existing.root(), incoming.root()));
}

void MaskQueue::emit_merge_line(std::string_view mode, uint32_t target, const DenseGss& existing,
                                const DenseGss& incoming, uint32_t merged_depth, uint64_t merge_ns) {
  glr::LeveledGSSSummary a = existing.summary();
  glr::LeveledGSSSummary b = incoming.summary();
  profile::emit_line_with_optional_file(
      fmt::format("[zorvane/debug][mask_queue_merge] mode={} target={} existing_depth={} "
                  "incoming_depth={} merged_depth={} merge_ns={} existing_top_values={} "
                  "incoming_top_values={} existing_nodes={} incoming_nodes={} existing_edges={} "
                  "incoming_edges={} existing_accs={} incoming_accs={}",
                  mode, target, depth_of(existing), depth_of(incoming), merged_depth, merge_ns,
                  a.top_values_count, b.top_values_count, a.total_unique_nodes, b.total_unique_nodes,
                  a.total_edges, b.total_edges, a.accumulator_instances, b.accumulator_instances),
      merge_file_variable().c_str());
}

void MaskQueue::enqueue(uint32_t target, DenseGss gss) {
  if (gss.is_empty()) return;
  const bool inner = profile::mask_inner_profile_enabled();
  const bool merge_profile = profile::mask_queue_merge_profile_enabled();
  Clock::time_point start = inner ? Clock::now() : Clock::time_point{};
  ++counters.enqueue_calls;
  if (mode_ == MaskQueueMode::Target) {
    Clock::time_point t = inner ? Clock::now() : Clock::time_point{};
    std::optional<DenseGss> existing;
    if (auto it = by_target_.find(target); it != by_target_.end()) {
      existing = std::move(it->second);
      by_target_.erase(it);
    }
    if (inner) counters.queue_lookup_ns += ns_since(t);
    DenseGss value;
    if (existing) {
      ++counters.merge_hits;
      Clock::time_point m = (inner || merge_profile) ? Clock::now() : Clock::time_point{};
      DenseGss merged = merge_pending(*existing, gss);
      uint64_t merge_ns = (inner || merge_profile) ? ns_since(m) : 0;
      if (inner) counters.queue_merge_ns += merge_ns;
      ++counters.fuse_calls;
      uint32_t merged_depth = depth_of(merged);
      Clock::time_point f = inner ? Clock::now() : Clock::time_point{};
      DenseGss fused = merged.fuse(1);
      if (inner) counters.fuse_ns += ns_since(f);
      if (depth_of(fused) != merged_depth) ++counters.fuse_changed_depth;
      if (merge_profile) emit_merge_line("Target", target, *existing, gss, depth_of(fused), merge_ns);
      value = std::move(fused);
    } else {
      ++counters.insert_without_merge_count;
      value = std::move(gss);
    }
    Clock::time_point ins = inner ? Clock::now() : Clock::time_point{};
    uint32_t d = depth_of(value);
    by_target_.insert_or_assign(target, std::move(value));
    targets_by_depth_[d].push_back(target);
    if (inner) counters.queue_insert_ns += ns_since(ins);
  } else {
    uint32_t d = depth_of(gss);
    Clock::time_point t = inner ? Clock::now() : Clock::time_point{};
    Bucket& bucket = depth_buckets_[d];
    auto [it, fresh] = bucket.lists.try_emplace(target);
    if (fresh) bucket.order.push_back(target);
    auto& list = it->second;
    std::optional<DenseGss> existing;
    if (mode_ == MaskQueueMode::DepthMerge && !list.empty()) {
      existing = std::move(list.back());
      list.pop_back();
    } else if (mode_ == MaskQueueMode::DepthBatch4 && list.size() >= 3) {
      DenseGss running = std::move(list.back());
      list.pop_back();
      while (!list.empty()) {
        running = merge_pending(running, list.back());
        list.pop_back();
        ++counters.merge_hits;
      }
      existing = std::move(running);
    }
    if (inner) counters.queue_lookup_ns += ns_since(t);
    DenseGss value;
    if (existing) {
      ++counters.merge_hits;
      Clock::time_point m = (inner || merge_profile) ? Clock::now() : Clock::time_point{};
      value = merge_pending(*existing, gss);
      uint64_t merge_ns = (inner || merge_profile) ? ns_since(m) : 0;
      if (inner) counters.queue_merge_ns += merge_ns;
      if (merge_profile) emit_merge_line("Depth", target, *existing, gss, depth_of(value), merge_ns);
    } else {
      ++counters.insert_without_merge_count;
      value = std::move(gss);
    }
    Clock::time_point ins = inner ? Clock::now() : Clock::time_point{};
    list.push_back(std::move(value));
    if (inner) counters.queue_insert_ns += ns_since(ins);
  }
  if (inner) counters.enqueue_merge_ns += ns_since(start);
}

std::optional<std::pair<uint32_t, DenseGss>> MaskQueue::pop_next() {
  const bool inner = profile::mask_inner_profile_enabled();
  Clock::time_point start = inner ? Clock::now() : Clock::time_point{};
  std::optional<std::pair<uint32_t, DenseGss>> out;
  if (mode_ == MaskQueueMode::Target) {
    while (!out && !targets_by_depth_.empty()) {
      auto deepest = std::prev(targets_by_depth_.end());
      if (deepest->second.empty()) {
        targets_by_depth_.erase(deepest);
        continue;
      }
      uint32_t depth = deepest->first;
      uint32_t target = deepest->second.back();
      deepest->second.pop_back();
      if (deepest->second.empty()) targets_by_depth_.erase(deepest);
      auto it = by_target_.find(target);
      if (it == by_target_.end() || depth_of(it->second) != depth) {
        ++counters.stale_skips;
        continue;
      }
      out.emplace(target, std::move(it->second));
      by_target_.erase(it);
      ++counters.popped_items;
    }
  } else {
    while (!out && !depth_buckets_.empty()) {
      auto deepest = std::prev(depth_buckets_.end());
      Bucket& bucket = deepest->second;
      if (bucket.order.empty()) {
        depth_buckets_.erase(deepest);
        continue;
      }
      uint32_t target = bucket.order.front();
      auto it = bucket.lists.find(target);
      ZORVANE_ASSERT(it != bucket.lists.end(), "target must exist in depth bucket");
      ZORVANE_ASSERT(!it->second.empty(), "target list must be non-empty");
      DenseGss g = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) {
        bucket.lists.erase(it);
        bucket.order.erase(bucket.order.begin());
      }
      if (bucket.order.empty()) depth_buckets_.erase(deepest);
      out.emplace(target, std::move(g));
      ++counters.popped_items;
    }
  }
  if (out && inner) counters.queue_pop_ns += ns_since(start);
  return out;
}

}  // namespace zorvane::runtime::static_mask
