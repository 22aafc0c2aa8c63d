// The (raw tokenizer state, vocabulary token) pairs a weight stands for under
// an id map: what reconciliation and compaction must keep for every slot.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::artifact::testing {

using Pairs = std::set<std::pair<uint32_t, uint32_t>>;

inline Pairs original_pairs(const weight::Weight& w, const InternalIdMap& m) {
  Pairs out;
  const auto& ts = m.tokenizer_states.internal_to_originals;
  const auto& vs = m.vocab_tokens.internal_to_originals;
  for (const auto& run : w.runs()) {
    for (uint64_t t = run.first; t <= run.last && t < ts.size(); ++t) {
      for (uint32_t k : run.tokens->values()) {
        if (k >= vs.size()) continue;
        for (uint32_t raw : ts[t]) {
          for (uint32_t v : vs[k]) out.insert({raw, v});
        }
      }
    }
  }
  return out;
}

}  // namespace zorvane::artifact::testing
