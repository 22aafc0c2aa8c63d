// Helpers for the id compaction tests: a scoped environment variable and id
// maps over identity classes.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::artifact::compaction::testing {

// Sets (or unsets, for nullopt) a variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Class i holds the one original id `offset + i`.
inline ManyToOneIdMap singleton_map(size_t classes, uint32_t offset = 0) {
  std::vector<uint32_t> o2i(offset + classes, kUnmapped);
  std::vector<uint32_t> reps(classes);
  for (size_t i = 0; i < classes; ++i) {
    o2i[offset + i] = static_cast<uint32_t>(i);
    reps[i] = offset + static_cast<uint32_t>(i);
  }
  return ManyToOneIdMap::from_original_to_internal_with_representatives(
      std::move(o2i), static_cast<uint32_t>(classes), std::move(reps));
}

inline InternalIdMap id_map_of(size_t tsids, size_t tokens) {
  InternalIdMap m;
  m.tokenizer_states = singleton_map(tsids, 100);
  m.vocab_tokens = singleton_map(tokens, 1000);
  return m;
}

// Every (original tsid, original token) pair a weight relates, read through
// the id map; the full weight relates everything and is recorded as such.
using OriginalRelation = std::set<std::pair<uint32_t, uint32_t>>;
inline OriginalRelation originals_of(const weight::Weight& w, const InternalIdMap& m) {
  OriginalRelation out;
  if (w.is_full()) {
    out.emplace(kUnmapped, kUnmapped);
    return out;
  }
  std::map<uint32_t, std::vector<uint32_t>> token_members;
  const size_t tokens = m.num_internal_tokens();
  for (size_t t = 0; t < tokens; ++t) {
    token_members[static_cast<uint32_t>(t)] =
        m.deferred_vocab_singleton_original_ids
            ? std::vector<uint32_t>{(*m.deferred_vocab_singleton_original_ids)[t]}
            : m.vocab_tokens.internal_to_originals[t];
  }
  const auto& ts = m.tokenizer_states.internal_to_originals;
  for (const weight::Run& run : w.runs()) {
    for (uint64_t s = run.first; s <= run.last && s < ts.size(); ++s) {
      for (uint32_t token : run.tokens->values()) {
        if (token >= tokens) continue;
        for (uint32_t os : ts[s])
          for (uint32_t ot : token_members[token]) out.emplace(os, ot);
      }
    }
  }
  return out;
}

}  // namespace zorvane::artifact::compaction::testing
