// The weight and token-set views the static mask strategies read: borrowed
// views of the constraint's weights, answering whether a weight is full and
// which internal tokens it holds at one internal TSID, as ascending
// inclusive ranges.
//
// The strategies reach weights only through `StaticWeightRef` and
// `StaticTokenSetRef`, so a packed weight form plugs in by giving these two
// names another view with the same operations: `is_full`,
// `token_set_for_tsid`, `key` (the identity of the weight's storage) and,
// for a set, `for_each_range`, `is_empty`, `key` and `shared_set`.
//
// Ownership: views borrow from the constraint (or from the weights a test
// builds) and must not outlive them. Cheap to copy.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/weight/weight.hpp"

namespace zorvane::runtime::static_mask {

// The identity of a token set: the address of its shared storage.
using TokenSetIdentity = const void*;

class OwnedTokenSetRef {
 public:
  explicit OwnedTokenSetRef(const weight::SharedTokenSet* set) : set_(set) {}

  bool is_empty() const { return (*set_)->is_empty(); }
  // f(start, end) for every inclusive range, ascending.
  template <class F>
  void for_each_range(F&& f) const {
    for (const weight::TokenRange& r : (*set_)->ranges()) f(r.first, r.last);
  }
  TokenSetIdentity key() const { return reinterpret_cast<const void*>(set_->identity()); }
  // The interned set itself (the dense rows of the constraint are keyed by
  // its identity).
  const weight::SharedTokenSet& shared_set() const { return *set_; }

 private:
  const weight::SharedTokenSet* set_;
};

class OwnedWeightRef {
 public:
  explicit OwnedWeightRef(const weight::Weight& w) : w_(&w) {}

  bool is_full() const { return w_->is_full(); }
  bool is_empty() const { return w_->is_empty(); }
  std::optional<OwnedTokenSetRef> token_set_for_tsid(uint32_t tsid) const {
    const weight::SharedTokenSet* s = w_->token_set_for_tsid_ref(tsid);
    if (s == nullptr || (*s)->is_empty()) return std::nullopt;
    return OwnedTokenSetRef(s);
  }
  const weight::Weight& weight() const { return *w_; }

 private:
  const weight::Weight* w_;
};

using StaticTokenSetRef = OwnedTokenSetRef;
using StaticWeightRef = OwnedWeightRef;

}  // namespace zorvane::runtime::static_mask
