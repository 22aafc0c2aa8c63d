// Commit-template automata laid out for lookup by label: each state's row
// of transitions and the DEFAULT transition (label 0x7FFFFFFE) held apart
// as the state's fallback.
//
// Rows: `Empty` (no transitions besides DEFAULT), `Inline` (up to 8 entries in
// ascending label order, the first 4 without allocation, scanned linearly),
// `Hash` (9 entries or more). A lookup of label l takes l's own transition,
// else the DEFAULT target, else none.
//
// Immutable after construction; read by every state's commit without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "zorvane/artifact/commit_template_dfas.hpp"

namespace zorvane::runtime::parser_backend {

using TemplateLabel = int32_t;

struct FastTemplateTransitionRow {
  struct Empty {};
  using Inline = absl::InlinedVector<std::pair<TemplateLabel, uint32_t>, 4>;
  using Hash = absl::flat_hash_map<TemplateLabel, uint32_t>;
  static constexpr size_t kMaxInline = 8;

  std::variant<Empty, Inline, Hash> row;

  // `entries` in ascending label order; `expected_count` picks the form up
  // front (9 or more: `Hash`); an underestimate still ends in `Hash`.
  static FastTemplateTransitionRow from_entries(std::span<const std::pair<TemplateLabel, uint32_t>> entries,
                                                size_t expected_count);

  std::optional<uint32_t> find(TemplateLabel label) const;
};

struct FastTemplateDfaState {
  bool is_accepting = false;
  std::optional<uint32_t> default_target;  // the transition on DEFAULT, if any
  FastTemplateTransitionRow transitions;   // every other transition
};

struct FastTemplateDfa {
  std::vector<FastTemplateDfaState> states;
  uint32_t start_state = 0;

  static FastTemplateDfa from_dfa(const artifact::LabelDfa& dfa);

  // The label's own transition, else the state's DEFAULT target; none for a
  // state outside the automaton.
  std::optional<uint32_t> step(uint32_t state, TemplateLabel label) const;
};

}  // namespace zorvane::runtime::parser_backend
