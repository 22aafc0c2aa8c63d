// Test support for the constraint state: a prepared dynamic-mask constraint
// from a zorv grammar and a vocabulary (the shared constraint fixture plus
// runtime preparation), and small helpers on masks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane::runtime::state_testing {

// A prepared constraint; null (with a test failure) when it does not build.
// A prepared constraint record; the error when it does not build.
inline Result<Constraint> build_record(std::string_view zorv, const vocab::Vocab& vocab,
                                       std::vector<uint32_t> end_tokens = {}) {
  Result<Constraint> c = zorvane::testing::constraint_from_zorv(zorv, vocab, end_tokens);
  if (!c) return c;
  if (Result<void> prepared = c->rebuild_dynamic_runtime_caches(); !prepared) {
    return std::unexpected(prepared.error());
  }
  return c;
}

inline std::shared_ptr<const Constraint> build(std::string_view zorv, const vocab::Vocab& vocab,
                                               std::vector<uint32_t> end_tokens = {}) {
  Result<Constraint> c = build_record(zorv, vocab, std::move(end_tokens));
  if (!c) {
    ADD_FAILURE() << "grammar does not build: " << c.error();
    return nullptr;
  }
  return std::make_shared<const Constraint>(std::move(*c));
}

inline ConstraintState started(const std::shared_ptr<const Constraint>& c) {
  Result<ConstraintState> s = start(c);
  if (!s) {
    ADD_FAILURE() << "start failed: " << s.error();
    std::abort();
  }
  return std::move(*s);
}

inline bool has_bit(const std::vector<uint32_t>& words, uint32_t token) {
  return token / 32 < words.size() && ((words[token / 32] >> (token % 32)) & 1u) != 0;
}

inline std::vector<uint32_t> ones(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> out;
  for (uint32_t t = 0; t < words.size() * 32; ++t) {
    if (has_bit(words, t)) out.push_back(t);
  }
  return out;
}

}  // namespace zorvane::runtime::state_testing
