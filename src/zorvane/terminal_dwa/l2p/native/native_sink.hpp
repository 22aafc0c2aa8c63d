// NativeSink: the event sink of the native L2P pipeline.
//
// The native terminal NWA builder writes the graph it finds (rows, weighted
// epsilon edges and weighted edges labelled with terminal ids) into a sink
// instead of an ordinary NWA. Every weight is interned at once in the sink's
// native weight pool as a u32 id (pool.hpp), so the sink never holds Weight
// values. `finish` post-processes the graph (follow product, pruning,
// canonical form, crossing filter, depth check) and determinises and
// minimises it into a terminal DWA; `export_raw` gives the raw graph as an
// NWA so that the native road can be checked against the ordinary one.
//
// Refusal, never failure: whatever the sink cannot represent (a weight that
// is not one token set on every tokenizer-state id, a token id above 511,
// more than 16,384 rows or 100,000 edges) sets the sink's failed flag; a
// failed sink gives nothing from `export_raw` and `finish`. `finish` also
// gives nothing for graphs outside what the post passes handle (a cycle,
// products over budget, accepted paths of fewer than 3 labels). The caller
// then builds the same automaton on the ordinary road.
//
// Ownership and threads: a sink belongs to one builder and then to one
// driver call, on one thread; nothing is locked. The DWA it gives owns
// exported Weight values and nothing of the pool.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/l2p/native/profile.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::l2p::native_pipeline {

// A token set of the native pool: internal tokens 0..511, token t at bit
// (t mod 64) of word (t div 64).
struct TokenBits {
  std::array<uint64_t, 8> words{};

  bool is_empty() const;
  void set(uint32_t token) { words[token >> 6] |= uint64_t{1} << (token & 63); }
  bool contains(uint32_t token) const { return token < 512 && (words[token >> 6] >> (token & 63)) & 1; }
  friend bool operator==(const TokenBits&, const TokenBits&) = default;
};

// What `finish` gives: the determinised, minimised DWA and both profiles.
struct NativeFinish {
  weighted_automata::DWA dwa;
  PostProfile post;
  native_boundary::Profile core;
};

class NativeSink {
 public:
  static constexpr uint32_t kMaxRows = 16384;
  static constexpr size_t kMaxEdges = 100000;

  // Rows are the seed's states (same ids), starts its start states. Nothing
  // when the environment asks for a non-default automaton policy, the seed
  // has no state or 16,384 or more, a weight holds a token above 511, the
  // seed has a cycle, or its accepting end (one row with the full final
  // weight and no edges; no edge of full weight) is not as expected.
  static std::optional<NativeSink> from_seed(const weighted_automata::NWA& seed,
                                             uint32_t tsid_count);
  // Row 0 is the common accepting end (final weight full), row 1 the start,
  // with one epsilon edge per seed tsid s into a new row, weighted
  // {s -> 0..max_token}. Nothing unless max_token < 512, tsid_count > 0, at
  // most 16,381 seeds, strictly ascending and below tsid_count.
  static std::optional<NativeSink> from_ordered_singleton_seeds(uint32_t tsid_count,
                                                                uint32_t max_token,
                                                                std::span<const uint32_t> seeds);

  NativeSink(NativeSink&&) noexcept;
  NativeSink& operator=(NativeSink&&) noexcept;
  ~NativeSink();

  // Appends an empty row and gives its id; with 16,384 rows present it sets
  // the failed flag and gives 0.
  uint32_t add_row();
  // One edge whose weight allows `tokens` on tsids 0..last_tsid. `uniform`
  // is the caller's statement that the weight is one token set on all those
  // tsids; a non-uniform weight, or a non-empty one whose last_tsid + 1 is
  // not the tsid count, fails the sink (the edge is stored with weight 0).
  void append_epsilon(uint32_t from, uint32_t to, uint32_t last_tsid, bool uniform,
                      const TokenBits& tokens);
  void append_transition(uint32_t from, int32_t label, uint32_t to, uint32_t last_tsid,
                         bool uniform, const TokenBits& tokens);

  size_t row_count() const;
  size_t edge_count() const;
  uint32_t tsid_count() const;
  bool failed() const;
  // For a builder that refuses on its own account.
  void set_failed();

  // The current graph as an NWA; nothing when the sink has failed.
  std::optional<weighted_automata::NWA> export_raw() const;

  // Post-processes, determinises and minimises (consumes the sink).
  // `disallowed_follows[l]`: labels that may not follow label l;
  // `label_count`: labels the follow table covers, equal to
  // label_components.size(); `transparent_label` and `always_allowed`: labels
  // that pass the follow product unchecked and keep the context;
  // `label_components[l]`: the component of label l; a path is crossing once
  // it takes a label of another component than `start_component`.
  std::optional<NativeFinish> finish(const std::map<uint32_t, lexer::BitSet>& disallowed_follows,
                                     size_t label_count, std::optional<uint32_t> transparent_label,
                                     const lexer::BitSet* always_allowed,
                                     std::span<const uint32_t> label_components,
                                     uint32_t start_component) &&;

  struct Impl;

 private:
  explicit NativeSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the environment leaves the weighted-automaton policy at its
// default (no ZORVANE_WEIGHTED_MINIMIZE_* variable and none of the five
// policy switches present); the native roads reproduce only the default.
// Reads the environment on every call.
bool policy_supported();

}  // namespace zorvane::terminal_dwa::l2p::native_pipeline

namespace zorvane::terminal_dwa::l2p {
using native_pipeline::NativeSink;
}
