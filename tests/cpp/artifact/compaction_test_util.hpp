// Helpers for the id compaction tests: a scoped environment variable and id
// maps over identity classes.
#pragma once

#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/artifact/id_map.hpp"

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

}  // namespace zorvane::artifact::compaction::testing
