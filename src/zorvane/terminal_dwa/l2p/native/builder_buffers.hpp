// The native builder's event buffers and their flush into the sink.
//
// During the walk the builder creates sink rows at once but holds every edge
// back: labelled match transitions (joined per (source, label, target), in
// the compact buffer when there is one), epsilon edges for matches of the
// ignore terminal from rows that are not root rows (joined per (source,
// target)), leaf outputs per (source row, terminal), tokens whose end state's
// futures are expanded only at the flush (deferred future groups), and the
// coloured leaves of the self-loop subtree skip. One flush sends everything
// in sorted order: epsilons by (source, target), labelled transitions by
// (source, label, target), then the leaf transitions into the final row by
// (row, label), so the event order never depends on hash order.
//
// The factored flush keeps each leaf group's tokens as one shared 512-bit
// coefficient and unions them once per (row, label); it gives up past
// 100,000 leaf entries, coefficients or contributions, and the build then
// returns nothing. Single-threaded, owned by one build.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "zorvane/terminal_dwa/l2p/native/builder_parts.hpp"

namespace zorvane::terminal_dwa::l2p::native_builder {

struct BufferedLeafTransition {
  std::optional<Weight> weight;
  std::vector<uint32_t> tokens;
};

struct FlushCounters {
  uint64_t future_terminal_additions = 0;
  double flush_leaf_ms = 0.0;
  double flush_future_ms = 0.0;
  double flush_weight_ms = 0.0;
};

class EventBuffers {
 public:
  static constexpr size_t kMaxFactored = 100000;

  // `is_root[r]`: row r was named in the root frontier; rows beyond it are
  // not root rows. `compact`: buffer labelled matches in a CompactBuffer.
  EventBuffers(std::vector<uint8_t> is_root, uint32_t final_state, std::optional<uint32_t> ignore_terminal,
               uint32_t num_tsids, bool compact);

  void add_match_from_sources(std::span<const uint32_t> rows, uint32_t label, uint32_t target,
                              const Weight& weight);
  void add_leaf_token_from_sources(std::span<const uint32_t> rows, uint32_t label, uint32_t token);
  // Token k ended in `state` from row r: its leaves go to the state's futures
  // at the flush.
  void defer_future_leaf(uint32_t row, uint32_t state, uint32_t token);
  // A self-loop skip leaf: (row, state, colour) joins `weight`.
  void add_colored_leaf(uint32_t row, uint32_t state, uint32_t colour, const Weight& weight);

  // The native weight of a token list over the build's tsids.
  Weight cached_leaf_weight(std::span<const uint32_t> tokens) const;

  // Active possible future terminals of a state (nullptr: never computed, a
  // broken invariant at the flush), and the terminals of one colour of a
  // state's colour groups.
  using Futures = absl::FunctionRef<const std::vector<uint32_t>*(uint32_t state)>;
  using ColourTerminals = absl::FunctionRef<std::vector<uint32_t>(uint32_t state, uint32_t colour)>;

  // Sends every event to the sink; the factored form when `factored` is set
  // and there are no coloured leaves. False when the flush gave up.
  bool flush(native_pipeline::NativeSink& sink, bool factored, bool profile, Futures futures,
             ColourTerminals colour_terminals, FlushCounters& counters);

  // "[zorvane/profile][native_builder_buffers] sparse_leaf_slots=... ".
  std::string buffers_line() const;

  const CompactBuffer* compact() const { return compact_ ? &*compact_ : nullptr; }

 private:
  using TransitionKey = std::tuple<uint32_t, int32_t, uint32_t>;
  void flush_edges(native_pipeline::NativeSink& sink);
  bool flush_factored(native_pipeline::NativeSink& sink, bool profile, Futures futures,
                      FlushCounters& counters);
  void flush_plain(native_pipeline::NativeSink& sink, Futures futures, ColourTerminals colour_terminals,
                   FlushCounters& counters);
  bool is_root(uint32_t row) const { return row < is_root_.size() && is_root_[row] != 0; }

  std::vector<uint8_t> is_root_;
  uint32_t final_state_;
  std::optional<uint32_t> ignore_terminal_;
  uint32_t num_tsids_;
  std::optional<CompactBuffer> compact_;
  absl::flat_hash_map<TransitionKey, Weight> buffered_transitions_;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, Weight> buffered_epsilons_;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> leaf_tokens_;
  std::map<uint32_t, std::vector<std::pair<uint32_t, std::vector<uint32_t>>>> deferred_future_groups_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, BufferedLeafTransition> colored_leaf_transitions_;
};

}  // namespace zorvane::terminal_dwa::l2p::native_builder
