// The general static strategy: the parser DWA walked over the state's
// graph-structured stacks through a MaskQueue, accumulators carried on the
// GSS nodes, and the previous mask reused when the internal set is unchanged.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/runtime/state/mask_profile.hpp"
#include "zorvane/runtime/state/state_internals.hpp"
#include "zorvane/runtime/static_mask/blocked_seeds.hpp"
#include "zorvane/runtime/static_mask/mask_queue.hpp"
#include "zorvane/runtime/static_mask/parser_dwa_queries.hpp"
#include "zorvane/runtime/static_mask/static_mask_fill.hpp"
#include "zorvane/runtime/static_mask/walk_support.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::static_mask {

namespace {

using runtime::detail::StateInternals;

struct WalkFlags {
  bool direct_buf_used = false;
  bool direct_buf_possible = true;
};

// The acc-by-acc conversion of a stack graph: each TerminalsDisallowed
// accumulator becomes the DenseMaskAcc of the entry's tokenizer state.
// Conversions of equal accumulators within one entry are done once.
class SeedConverter {
 public:
  SeedConverter(const Constraint& c, uint32_t tokenizer_state) : c_(c), ts_(tokenizer_state) {}

  std::optional<DenseMaskAcc> convert(const glr::TerminalsDisallowed& acc) {
    if (!error_.empty()) return std::nullopt;
    for (const auto& [k, v] : memo_) {
      if (k == acc) return v;
    }
    Result<std::optional<DenseMaskAcc>> r = terminals_disallowed_to_dense_acc(c_, acc, ts_);
    if (!r) {
      error_ = r.error().message();
      return std::nullopt;
    }
    if (memo_.size() < 16) memo_.emplace_back(acc, *r);
    return *r;
  }
  DenseGss convert_gss(const ParserGss& g) {
    return g.apply_and_prune<DenseMaskAcc>([this](const glr::TerminalsDisallowed& a) { return convert(a); });
  }
  const std::string& error() const { return error_; }

 private:
  const Constraint& c_;
  uint32_t ts_;
  std::vector<std::pair<glr::TerminalsDisallowed, std::optional<DenseMaskAcc>>> memo_;
  std::string error_;
};

class QueueWalk {
 public:
  QueueWalk(const ConstraintState& state, std::vector<uint64_t>& internal)
      : state_(state),
        c_(state.constraint()),
        dense_(&c_.static_road().weight_token_dense_masks),
        internal_(internal),
        queue_(mask_queue_mode()) {}

  Result<void> run();
  const WalkFlags& flags() const { return flags_; }
  const MaskQueueCounters& counters() const { return queue_.counters; }

 private:
  // true when nothing was merged.
  bool merge_final_weight_to_internal(const StaticWeightRef& w, const DenseMaskAcc& acc) {
    return merge_final_weight(w, acc, dense_, internal_);
  }
  bool merge_final_weight_for_gss(const DenseGss& g, const StaticWeightRef& w) {
    bool none = true;
    g.for_each_acc([&](const DenseMaskAcc& acc) { none = merge_final_weight_to_internal(w, acc) && none; });
    return none;
  }
  void merge_noting(const DenseGss& g, const StaticWeightRef& w) {
    flags_.direct_buf_used = true;
    if (!merge_final_weight_for_gss(g, w)) flags_.direct_buf_possible = false;
  }
  void enqueue_weighted_transition(const DenseGss& r, uint32_t target, const StaticWeightRef& w);
  void enqueue_parser_state_transition(uint32_t from, uint32_t label, const DenseGss& g) {
    std::optional<std::pair<uint32_t, StaticWeightRef>> t = runtime_parser_dwa_transition(c_, from, label);
    if (!t) return;
    ++queue_.counters.parser_dwa_transitions_enqueued;
    enqueue_weighted_transition(g, t->first, t->second);
  }
  Result<void> seed();
  void walk();

  const ConstraintState& state_;
  const Constraint& c_;
  const DenseMap* dense_;
  std::vector<uint64_t>& internal_;
  MaskQueue queue_;
  SmallIntersectionCache cache_;
  WalkFlags flags_;
  std::optional<StaticWeightRef> start_final_;
};

void QueueWalk::enqueue_weighted_transition(const DenseGss& r, uint32_t target, const StaticWeightRef& w) {
  if (w.is_full()) {
    queue_.enqueue(target, r);
    return;
  }
  DenseGss out;
  if (!r.root()->is_branch()) {
    const glr::Interface<DenseMaskAcc>& i = r.root()->iface();
    std::optional<DenseMaskAcc> next = i.acc.intersect_with_weight_small_cached(w, dense_, cache_);
    if (!next) {
      out = DenseGss();
    } else if (next->same_as(i.acc)) {
      out = r;
    } else {
      out = DenseGss(glr::new_interface<DenseMaskAcc>(i.lower, std::move(*next)));
    }
  } else {
    out = r.apply_and_prune_no_promote([&](const DenseMaskAcc& a) {
      return a.intersect_with_weight_small_cached(w, dense_, cache_);
    });
  }
  queue_.enqueue(target, std::move(out));
}

Result<void> QueueWalk::seed() {
  const uint32_t start = runtime_parser_dwa_start_state(c_);
  for (const auto& [ts, g] : state_.state_map()) {
    if (g.is_empty()) continue;
    SeedConverter conv(c_, ts);
    std::vector<std::pair<uint32_t, DenseGss>> items;
    g.for_each_decomposed([&](uint32_t top, const ParserGss& below) {
      DenseGss converted = conv.convert_gss(below);
      if (!converted.is_empty()) items.emplace_back(top, std::move(converted));
    });
    std::vector<DenseMaskAcc> empties;
    ParserGss empty_stack = g.isolate(std::nullopt);
    if (!empty_stack.is_empty()) {
      empty_stack.for_each_acc([&](const glr::TerminalsDisallowed& a) {
        if (std::optional<DenseMaskAcc> d = conv.convert(a)) empties.push_back(std::move(*d));
      });
    }
    if (!conv.error().empty()) return std::unexpected(Error::internal_invariant(conv.error()));
    if (items.empty() && empties.empty()) continue;
    if (start_final_) {
      flags_.direct_buf_used = true;
      for (const DenseMaskAcc& a : empties) {
        if (!merge_final_weight_to_internal(*start_final_, a)) flags_.direct_buf_possible = false;
      }
      for (const auto& item : items) {
        if (!merge_final_weight_for_gss(item.second, *start_final_)) flags_.direct_buf_possible = false;
      }
    }
    for (const auto& [top, s] : items) {
      if (std::optional<StaticWeightRef> w = runtime_parser_top_accept(c_, top)) merge_noting(s, *w);
      for (const StaticWeightRef& part : runtime_parser_top_accept_parts(c_, top)) merge_noting(s, part);
      bool l1 = for_each_direct_regular_l1_acceptance(c_, top, [&](const StaticWeightRef& w) {
        if (!merge_final_weight_for_gss(s, w)) flags_.direct_buf_possible = false;
      });
      if (l1) flags_.direct_buf_used = true;
      ++queue_.counters.seed_decompose_callbacks;
      enqueue_parser_state_transition(start, top, s);
    }
  }
  return {};
}

void QueueWalk::walk() {
  while (std::optional<std::pair<uint32_t, DenseGss>> item = queue_.pop_next()) {
    const uint32_t s = item->first;
    const DenseGss& g = item->second;
    if (std::optional<StaticWeightRef> f = runtime_parser_final_weight(c_, s)) merge_noting(g, *f);
    g.for_each_decomposed([&](uint32_t label, const DenseGss& below) {
      ++queue_.counters.loop_decompose_callbacks;
      enqueue_parser_state_transition(s, label, below);
    });
  }
}

Result<void> QueueWalk::run() {
  start_final_ = runtime_parser_final_weight(c_, runtime_parser_dwa_start_state(c_));
  if (Result<void> r = seed(); !r) return r;
  walk();
  return {};
}

// The file variable of the queue line: the switch's name with "_FILE".
const std::string& queue_file_variable() {
  static const std::string name = std::string(util::switches::names::debug_mask_queue) + "_FILE";
  return name;
}

void emit_queue_line(const MaskQueueCounters& k) {
  if (!profile::mask_queue_debug_enabled()) return;
  profile::emit_line_with_optional_file(
      fmt::format("[zorvane/debug][mask_queue] mode={} enqueue_calls={} merge_hits={} fuse_calls={} "
                  "fuse_changed_depth={} stale_skips={} popped_items={} seed_decompose_callbacks={} "
                  "loop_decompose_callbacks={} parser_dwa_transitions_enqueued={}",
                  mask_queue_mode_name(mask_queue_mode()), k.enqueue_calls, k.merge_hits, k.fuse_calls,
                  k.fuse_changed_depth, k.stale_skips, k.popped_items, k.seed_decompose_callbacks,
                  k.loop_decompose_callbacks, k.parser_dwa_transitions_enqueued),
      queue_file_variable().c_str());
}

}  // namespace

Result<void> fill_mask_uncached_queue(const ConstraintState& state, std::span<uint32_t> body) {
  const Constraint& c = state.constraint();
  if (state.state_map().empty() || runtime_parser_dwa_state_count(c) == 0) {
    std::fill(body.begin(), body.end(), 0u);
    runtime::detail::store_mask_cache(state, body, {});
    return {};
  }
  ScratchDense scratch(state);
  std::vector<uint64_t>& internal = scratch.words();
  std::fill(body.begin(), body.end(), 0u);
  QueueWalk walk(state, internal);
  if (Result<void> r = walk.run(); !r) return r;
  emit_queue_line(walk.counters());
  finish_internal_mask(state, internal, body, walk.flags().direct_buf_used && walk.flags().direct_buf_possible);
  return {};
}

}  // namespace zorvane::runtime::static_mask
