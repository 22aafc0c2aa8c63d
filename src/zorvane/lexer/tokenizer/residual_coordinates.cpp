// Terminal residual coordinates: the record, its debug text, and the
// direct-coordinate and exclusion queries over a tokenizer.
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zorvane/lexer/tokenizer/restore_access.hpp"

namespace zorvane::lexer {

namespace {

template <class T>
std::shared_ptr<const std::vector<T>> freeze(std::vector<T> v) {
  v.shrink_to_fit();
  return std::make_shared<const std::vector<T>>(std::move(v));
}

template <class T>
size_t len(const std::shared_ptr<const std::vector<T>>& v) {
  return v ? v->size() : 0;
}

std::string join_u32(const std::vector<uint32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// The terminal's residual DFA and group, when both exist.
struct Residual {
  const DFA* dfa;
  uint32_t group;
};
std::optional<Residual> residual_of(const TerminalResidualCoordinates& c, uint32_t terminal) {
  if (terminal >= len(c.terminal_dfas) || terminal >= len(c.terminal_groups)) return std::nullopt;
  const auto& dfa = (*c.terminal_dfas)[terminal];
  if (!dfa) return std::nullopt;
  return Residual{dfa.get(), (*c.terminal_groups)[terminal]};
}

// Whether the group is final (or, with `future`, final or live) in the
// residual state; none for a residual state past the DFA.
std::optional<bool> group_in(const Residual& r, uint32_t state, bool final_set) {
  if (state >= r.dfa->num_states()) return std::nullopt;
  const auto& s = r.dfa->states()[state];
  return (final_set ? s.finalizers : s.possible_future_group_ids).contains(r.group);
}

bool live(const Residual& r, uint32_t state) {
  return group_in(r, state, true).value_or(false) || group_in(r, state, false).value_or(false);
}

}  // namespace

std::string TerminalExclusionResidualState::debug() const {
  return fmt::format("TerminalExclusionResidualState {{ left_state: {}, right_state: {}, right_max_remaining: {} }}",
                     left_state, right_state, right_max_remaining);
}

std::optional<std::shared_ptr<const TerminalExclusionCertificate>> TerminalExclusionCertificate::new_(
    std::shared_ptr<const DFA> left_dfa, std::vector<TerminalExclusionResidualState> states) {
  if (states.empty()) return std::nullopt;
  auto c = std::make_shared<TerminalExclusionCertificate>();
  c->left_dfa = std::move(left_dfa);
  c->states = freeze(std::move(states));
  return c;
}

std::string TerminalExclusionCertificate::debug() const {
  std::string s = "TerminalExclusionCertificate { left_dfa: ";
  s += left_dfa ? fmt::format("DFA {{ states: {} }}", left_dfa->num_states()) : "None";
  s += ", states: [";
  for (size_t i = 0; states && i < states->size(); ++i) s += (i ? ", " : "") + (*states)[i].debug();
  return s + "] }";
}

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfas(
    std::vector<std::vector<Pair>> rows, std::vector<std::shared_ptr<const DFA>> dfas) {
  std::vector<uint32_t> groups(dfas.size(), 0);
  return from_rows_and_dfa_groups(std::move(rows), std::move(dfas), std::move(groups));
}

TerminalResidualCoordinates TerminalResidualCoordinates::from_rows_and_dfa_groups(
    std::vector<std::vector<Pair>> rows, std::vector<std::shared_ptr<const DFA>> dfas, std::vector<uint32_t> groups) {
  std::vector<uint32_t> offsets;
  offsets.reserve(rows.size() + 1);
  offsets.push_back(0);
  size_t total = 0;
  for (const auto& r : rows) total += r.size();
  std::vector<Pair> entries;
  entries.reserve(total);
  for (const auto& r : rows) {
    entries.insert(entries.end(), r.begin(), r.end());
    offsets.push_back(static_cast<uint32_t>(entries.size()));
  }
  std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates(dfas.size());
  TerminalResidualCoordinates c;
  c.offsets = freeze(std::move(offsets));
  c.entries = freeze(std::move(entries));
  c.terminal_dfas = freeze(std::move(dfas));
  c.terminal_groups = freeze(std::move(groups));
  c.exclusion_certificates = freeze(std::move(certificates));
  return c;
}

std::optional<TerminalResidualCoordinates> TerminalResidualCoordinates::with_exclusion_certificates(
    std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) && {
  if (certificates.size() != len(terminal_dfas)) return std::nullopt;
  exclusion_certificates = freeze(std::move(certificates));
  return std::move(*this);
}

std::optional<std::span<const TerminalResidualCoordinates::Pair>> TerminalResidualCoordinates::row(
    uint32_t state) const {
  if (!offsets || !entries || uint64_t{state} + 1 >= offsets->size()) return std::nullopt;
  const uint32_t begin = (*offsets)[state];
  const uint32_t end = (*offsets)[state + 1];
  if (begin > end || end > entries->size()) return std::nullopt;
  return std::span<const Pair>(entries->data() + begin, end - begin);
}

std::optional<uint32_t> TerminalResidualCoordinates::residual_in_row(uint32_t state, uint32_t terminal) const {
  const auto r = row(state);
  if (!r) return std::nullopt;
  const auto it = std::lower_bound(r->begin(), r->end(), terminal,
                                   [](const Pair& p, uint32_t t) { return p.first < t; });
  if (it == r->end() || it->first != terminal) return std::nullopt;
  return it->second;
}

std::string TerminalResidualCoordinates::debug() const {
  std::string s = "TerminalResidualCoordinates { offsets: " + join_u32(offsets ? *offsets : std::vector<uint32_t>{});
  s += ", entries: [";
  for (size_t i = 0; i < len(entries); ++i) {
    s += fmt::format("{}({}, {})", i ? ", " : "", (*entries)[i].first, (*entries)[i].second);
  }
  s += fmt::format("], terminal_dfas: {}", len(terminal_dfas));
  s += ", terminal_groups: " + join_u32(terminal_groups ? *terminal_groups : std::vector<uint32_t>{});
  s += ", exclusion_certificates: [";
  for (size_t i = 0; i < len(exclusion_certificates); ++i) {
    const auto& c = (*exclusion_certificates)[i];
    s += (i ? ", " : "") + (c ? "Some(" + c->debug() + ")" : std::string("None"));
  }
  return s + "] }";
}

void set_terminal_residual_coordinates(Tokenizer& t, TerminalResidualCoordinates coordinates) {
  VirtualRuntimeRestoreAccess::set_coordinates(
      t, std::make_shared<const TerminalResidualCoordinates>(std::move(coordinates)));
}

const std::shared_ptr<const TerminalResidualCoordinates>& terminal_residual_coordinates(const Tokenizer& t) {
  return VirtualRuntimeRestoreAccess::coordinates(t);
}

std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate(const Tokenizer& t,
                                                                                    uint32_t state,
                                                                                    uint32_t terminal) {
  if (state >= t.num_states() || t.state_has_epsilon_transitions(state)) return std::nullopt;
  const auto& c = terminal_residual_coordinates(t);
  if (!c) return std::nullopt;
  const auto residual = c->residual_in_row(state, terminal);
  if (!residual) return std::nullopt;
  const auto r = residual_of(*c, terminal);
  if (!r || !live(*r, *residual)) return std::nullopt;
  return TerminalResidualDirectCoordinate{state, terminal, *residual};
}

std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
    const Tokenizer& t, const TerminalResidualDirectCoordinate& coord, uint8_t byte) {
  const auto& c = terminal_residual_coordinates(t);
  if (!c) return std::nullopt;
  const auto r = residual_of(*c, coord.terminal);
  if (!r || coord.residual >= r->dfa->num_states()) return std::nullopt;
  const uint32_t* target = r->dfa->states()[coord.residual].transitions.get(byte);
  if (target == nullptr || !live(*r, *target)) return std::nullopt;
  const auto next = t.step(coord.state, byte);
  if (!next || t.state_has_epsilon_transitions(*next)) return std::nullopt;
  // The walk stays inside the recorded product: the merged tokenizer and the
  // residual DFA must agree on where the terminal stands.
  if (c->residual_in_row(*next, coord.terminal) != *target) return std::nullopt;
  return TerminalResidualDirectCoordinate{*next, coord.terminal, *target};
}

namespace {
// Whether the terminal's group is final (`final_set`) or live in the
// coordinate's residual state; none without coordinates or a residual DFA.
std::optional<bool> coordinate_group_in(const Tokenizer& t, const TerminalResidualDirectCoordinate& coord,
                                        bool final_set) {
  const auto& c = terminal_residual_coordinates(t);
  if (!c) return std::nullopt;
  const auto r = residual_of(*c, coord.terminal);
  if (!r) return std::nullopt;
  return group_in(*r, coord.residual, final_set);
}
}  // namespace

std::optional<bool> terminal_residual_direct_coordinate_accepting(const Tokenizer& t,
                                                                  const TerminalResidualDirectCoordinate& coord) {
  return coordinate_group_in(t, coord, true);
}

std::optional<bool> terminal_residual_direct_coordinate_has_future(const Tokenizer& t,
                                                                   const TerminalResidualDirectCoordinate& coord) {
  return coordinate_group_in(t, coord, false);
}

namespace {
const TerminalExclusionCertificate* certificate_of(const Tokenizer& t, uint32_t terminal) {
  const auto& c = terminal_residual_coordinates(t);
  if (!c || terminal >= len(c->exclusion_certificates)) return nullptr;
  return (*c->exclusion_certificates)[terminal].get();
}
}  // namespace

const DFA* terminal_exclusion_left_dfa(const Tokenizer& t, uint32_t terminal) {
  const auto* cert = certificate_of(t, terminal);
  return cert != nullptr ? cert->left_dfa.get() : nullptr;
}

std::optional<TerminalExclusionContinuation> terminal_exclusion_continuation(const Tokenizer& t, uint32_t state,
                                                                             uint32_t terminal) {
  const auto& c = terminal_residual_coordinates(t);
  if (!c) return std::nullopt;
  const auto residual = c->residual_in_row(state, terminal);
  const auto* cert = certificate_of(t, terminal);
  if (!residual || cert == nullptr || !cert->states || *residual >= cert->states->size()) return std::nullopt;
  const auto& s = (*cert->states)[*residual];
  TerminalExclusionContinuation out;
  if (s.right_state != kNoRightState) {
    out.right_state = s.right_state;
    out.right_max_remaining = s.right_max_remaining;
  }
  out.certificate_state = *residual;
  out.left_state = s.left_state;
  return out;
}

std::optional<bool> physical_terminal_residual_covers_first_bytes(const Tokenizer& t, uint32_t state,
                                                                  uint32_t terminal, U8Set bytes) {
  if (state >= t.num_states() || terminal >= t.num_terminals()) return std::nullopt;
  if (VirtualRuntimeRestoreAccess::owned_by_virtual_runtime(t, state)) return std::nullopt;
  if (t.state_has_epsilon_transitions(state)) return std::nullopt;
  if (!t.state_finalizers(state).contains(terminal) && !t.state_futures(state).contains(terminal)) return std::nullopt;
  if (bytes.is_empty()) return true;
  auto it = t.transitions_from(state);
  while (auto p = it.next()) {
    const auto [byte, target] = *p;
    if (bytes.contains(byte) &&
        (t.state_finalizers(target).contains(terminal) || t.state_futures(target).contains(terminal))) {
      bytes.remove(byte);
      if (bytes.is_empty()) return true;
    }
  }
  return bytes.is_empty();
}

}  // namespace zorvane::lexer
