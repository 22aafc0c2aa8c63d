// The admission domain of a template: whether its POP and READ phases can
// run on a stack, compiled into a small deterministic automaton over stack
// symbols read from the top down. Each state either admits at once
// (`accepts_prefix`), or moves on the next symbol (explicit edges, then the
// default target), or rejects. A target is reject when it is kReject or not
// below the state count.
//
// Edges live in one flat list; each state owns a contiguous run sorted by
// symbol, without repeated symbols and without edges to its own default
// target. States with equal rows are shared.
//
// Built once, then immutable and shared by reference count; the queries take
// no lock and allocate nothing. Build errors are texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/parser_dwa/pop_classes.hpp"
#include "zorvane/parser_dwa/templates/admissibility/validated_template.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa::templates::admissibility {

enum class TopAdmission : uint8_t { Rejected = 0, Admitted = 1, Undecided = 2 };

struct ProbeOutcome {
  enum class Kind : uint8_t { Admitted = 0, Rejected = 1, Pending = 2 };
  Kind kind = Kind::Rejected;
  uint32_t state = 0;  // Pending only
  bool operator==(const ProbeOutcome&) const = default;
};

struct DomainState {
  bool accepts_prefix = false;
  uint32_t default_target = 0xFFFFFFFFu;
  size_t first_edge = 0;
  size_t edge_count = 0;
  bool operator==(const DomainState&) const = default;
};

struct TemplateDomain {
  static constexpr uint32_t kReject = 0xFFFFFFFFu;

  uint32_t start = kReject;
  std::vector<DomainState> states;
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // (symbol, target)

  // Error: "template domain too large".
  static std::expected<TemplateDomain, std::string> from_validated(const ValidatedTemplate& v);
  // Validation (without the alphabet check) and the build; the first error text.
  static std::expected<TemplateDomain, std::string> compile(const artifact::CommitTemplateDfas& t);

  TopAdmission classify_top(uint32_t symbol) const;
  // `top_first[0]` is the top of the stack.
  ProbeOutcome probe_top_first(std::span<const uint32_t> top_first) const;
  // A stack slice stored bottom first, walked from its end.
  ProbeOutcome probe_stack_bottom_first(std::span<const uint32_t> stack) const;
  // The class of every symbol not listed, and the listed symbols (ascending)
  // whose class differs from it.
  std::pair<TopAdmission, std::vector<std::pair<uint32_t, TopAdmission>>> top_admission_partition() const;

  // The domain as a weighted automaton over the symbols [first, first+count)
  // of a component, every weight full; other symbols of the component are
  // reached through POP label classes interned into `classes`. With
  // `require_top`, an admit-at-once domain still requires a top symbol inside
  // the component. Errors: "admission program component range overflow",
  // "admission graph too large", "admission literal outside its component",
  // and the interning errors of `classes` unchanged.
  std::expected<weighted_automata::NWA, std::string> scoped_prefix_program(uint32_t first, uint32_t count,
                                                                           bool require_top,
                                                                           PopLabelClasses& classes) const;

  bool operator==(const TemplateDomain&) const = default;
  // "TemplateDomain { start: .., states: [DomainState { .. }], edges: [..] }".
  std::string debug() const;

 private:
  bool is_reject(uint32_t target) const { return target == kReject || target >= states.size(); }
  uint32_t step(const DomainState& s, uint32_t symbol) const;
  TopAdmission class_of(uint32_t target) const;
};

using SharedTemplateDomain = std::shared_ptr<const TemplateDomain>;

}  // namespace zorvane::parser_dwa::templates::admissibility
