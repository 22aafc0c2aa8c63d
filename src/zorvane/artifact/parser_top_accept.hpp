// ParserTopAccept: the part of a parser's acceptance kept beside the parser
// DWA: for each stack-top label, the tokens accepted while that label is on
// top of the parser stack. Its weights are stated in the id map of the mapped
// artifact that carries it, so reconciliation and compaction rewrite them
// through the two listings below together with the parser DWA's.
//
// Listing order (both listings): the values of `parser_top_accept` in key
// order; then, per key of `parser_top_accept_parts` in key order, that list's
// weights in list order; then the values of
// `direct_regular_l1_complete_by_terminal` in key order.
//
// Ownership and threads: a plain value. A listing borrows the table: no other
// change while it lives, and the writable listing excludes any other access.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "zorvane/weight/weight.hpp"

namespace zorvane::artifact {

using weight::Weight;

// Read-only and writable references to weight slots, one entry per slot.
using WeightRefList = std::vector<const Weight*>;
using WeightRefMutList = std::vector<Weight*>;

struct ParserTopAccept {
  std::map<int32_t, Weight> parser_top_accept;
  std::map<int32_t, std::vector<Weight>> parser_top_accept_parts;
  std::map<uint32_t, Weight> direct_regular_l1_complete_by_terminal;

  WeightRefList weight_refs() const {
    WeightRefList out;
    append_weight_refs(out);
    return out;
  }
  WeightRefMutList weight_refs_mut() {
    WeightRefMutList out;
    append_weight_refs_mut(out);
    return out;
  }

  void append_weight_refs(WeightRefList& out) const {
    for (const auto& [key, w] : parser_top_accept) out.push_back(&w);
    for (const auto& [key, parts] : parser_top_accept_parts) {
      for (const Weight& w : parts) out.push_back(&w);
    }
    for (const auto& [key, w] : direct_regular_l1_complete_by_terminal) out.push_back(&w);
  }
  void append_weight_refs_mut(WeightRefMutList& out) {
    for (auto& [key, w] : parser_top_accept) out.push_back(&w);
    for (auto& [key, parts] : parser_top_accept_parts) {
      for (Weight& w : parts) out.push_back(&w);
    }
    for (auto& [key, w] : direct_regular_l1_complete_by_terminal) out.push_back(&w);
  }

  friend bool operator==(const ParserTopAccept&, const ParserTopAccept&) = default;
};

}  // namespace zorvane::artifact
