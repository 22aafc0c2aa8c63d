// Fixed-width pieces of the native terminal NWA builder.
//
// `native_builder::Weight`: a token set of at most 512 internal tokens that
// holds on every tsid 0..=last_tsid at once (the tsid is carried by the seed
// row a path starts from, so every weight of one build shares that run).
// `exact` is cleared when a token at or above 512 had to be dropped or two
// weights of different runs were joined; the sink refuses inexact weights,
// which sends the whole build back to the ordinary road.
//
// `BorrowedObservation`: a view that restricts the tokenizer to a domain of
// raw states with dense local ids, borrowing the caller's two arrays (which
// must outlive it). `new` validates the domain and gives nothing for an
// unusable one.
//
// `CompactBuffer`: labelled transition events joined per (source row,
// label, target row), at most 100,000 distinct keys; past that the buffer
// overflows and drops events, and the build gives up at its end.
//
// All are used on the single thread of one build; nothing is locked.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "zorvane/terminal_dwa/l2p/native/native_sink.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::l2p::native_builder {

struct Weight {
  native_pipeline::TokenBits bits;
  uint32_t last_tsid = 0;
  bool exact = true;

  bool is_empty() const { return bits.is_empty(); }
  // Tokens below 512 set their bit, larger ones clear `exact`; `num_tsids`
  // 0 gives the empty exact weight with last_tsid 0.
  static Weight from_tokens(std::span<const uint32_t> tokens, uint32_t num_tsids);
  static Weight union_(const Weight& a, const Weight& b);
  friend bool operator==(const Weight&, const Weight&) = default;
};

class BorrowedObservation {
 public:
  static constexpr uint32_t kMaxLocalStates = 0x3FFF;

  // Nothing when the tokenizer has virtual residual runtimes, the maps do
  // not describe a domain of 1 to 16,383 states with strictly increasing
  // raw ids that map back to their local ids, a domain state's singleton
  // epsilon closure leaves the domain, state 0 has transitions but none into
  // the domain, or the dispatch check meets a root outside the domain or
  // examines more than 2,000,000 transitions.
  static std::optional<BorrowedObservation> new_(const lexer::Tokenizer& tokenizer,
                                                 std::span<const uint32_t> raw_to_local,
                                                 std::span<const uint32_t> local_to_raw);

  std::span<const uint32_t> raw_to_local() const { return raw_to_local_; }
  std::span<const uint32_t> local_to_raw() const { return local_to_raw_; }
  uint32_t local_count() const { return static_cast<uint32_t>(local_to_raw_.size()); }
  // Some domain state has epsilon edges.
  bool has_epsilon() const { return has_epsilon_; }
  // Scalar deterministic dispatch, or dispatch from the roots never meets an
  // epsilon state inside the domain.
  bool deterministic() const { return deterministic_; }

 private:
  std::span<const uint32_t> raw_to_local_;
  std::span<const uint32_t> local_to_raw_;
  bool has_epsilon_ = false;
  bool deterministic_ = false;
};

class CompactBuffer {
 public:
  static constexpr size_t kMaxKeys = 100000;
  using Key = std::tuple<uint32_t, int32_t, uint32_t>;  // source row, label, target row

  void push(uint32_t source, int32_t label, uint32_t target, const Weight& weight);
  // Sends the buffered transitions in ascending key order (nothing once
  // overflowed) and empties the buffer.
  void flush(native_pipeline::NativeSink& sink);
  bool overflowed() const { return overflowed_; }
  size_t size() const { return weights_.size(); }

 private:
  absl::flat_hash_map<Key, uint32_t> index_;
  std::vector<Weight> weights_;
  bool overflowed_ = false;
};

}  // namespace zorvane::terminal_dwa::l2p::native_builder

namespace zorvane::terminal_dwa::l2p {
using native_builder::BorrowedObservation;
}
