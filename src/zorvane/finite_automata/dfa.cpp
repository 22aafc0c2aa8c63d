#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/util/acyclic.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace zorvane::finite_automata::unweighted_u32::dfa {

std::string DFAState::debug() const {
  std::string out = fmt::format("DFAState {{ is_accepting: {}, transitions: {{", is_accepting);
  bool first = true;
  for (const auto& [label, target] : transitions) {
    fmt::format_to(std::back_inserter(out), "{}{}: {}", first ? "" : ", ", label, target);
    first = false;
  }
  out += "} }";
  return out;
}

void DFAState::write_record(util::RecordWriter& w) const {
  w.boolean(is_accepting);
  w.len(transitions.size());
  for (const auto& [label, target] : transitions) {
    w.i32(label);
    w.u32(target);
  }
}

DFAState DFAState::read_record(util::RecordReader& r) {
  DFAState state;
  state.is_accepting = r.boolean();
  const uint64_t count = r.len();
  // Each entry needs 8 bytes, so a hostile count runs out of input quickly.
  for (uint64_t i = 0; i < count; ++i) {
    const Label label = r.i32();
    const StateId target = r.u32();
    // A label stored twice keeps its last target.
    state.transitions.insert_or_assign(label, target);
  }
  return state;
}

DFA DFA::new_() {
  DFA dfa;
  dfa.states.emplace_back();
  return dfa;
}

StateId DFA::add_state() {
  const auto id = static_cast<StateId>(states.size());
  states.emplace_back();
  return id;
}

void DFA::add_transition(StateId source, Label label, StateId target) {
  if (source >= states.size()) return;
  states[source].transitions.insert_or_assign(label, target);
}

bool DFA::compute_is_acyclic() const {
  return util::kahn_is_acyclic(states.size(), [&](size_t s, auto&& visit) {
    for (const auto& entry : states[s].transitions) visit(entry.second);
  });
}

size_t DFA::transition_count() const {
  size_t total = 0;
  for (const auto& state : states) total += state.transitions.size();
  return total;
}

std::string DFA::debug() const {
  std::string out = "DFA { states: [";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i != 0) out += ", ";
    out += states[i].debug();
  }
  fmt::format_to(std::back_inserter(out), "], start_state: {} }}", start_state);
  return out;
}

uint64_t DFA::record_size() const {
  uint64_t size = 8 + 4;
  for (const auto& state : states) size += state.record_size();
  return size;
}

void DFA::write_record(util::RecordWriter& w) const {
  w.len(states.size());
  for (const auto& state : states) state.write_record(w);
  w.u32(start_state);
}

std::vector<uint8_t> DFA::to_record() const {
  std::vector<uint8_t> out;
  out.reserve(record_size());
  util::RecordWriter w(out);
  write_record(w);
  return out;
}

DFA DFA::read_record(util::RecordReader& r) {
  DFA dfa;
  const uint64_t count = r.len();
  dfa.states.reserve(util::RecordReader::reserve_hint(count, sizeof(DFAState)));
  for (uint64_t i = 0; i < count; ++i) dfa.states.push_back(DFAState::read_record(r));
  dfa.start_state = r.u32();
  return dfa;
}

Result<DFA> DFA::from_record(std::span<const uint8_t> bytes) {
  return util::read_record(bytes, [](util::RecordReader& r) { return DFA::read_record(r); });
}

nlohmann::ordered_json DFA::to_json() const {
  auto json_states = nlohmann::ordered_json::array();
  for (const auto& state : states) {
    auto transitions = nlohmann::ordered_json::object();
    for (const auto& [label, target] : state.transitions) {
      transitions[std::to_string(label)] = target;
    }
    nlohmann::ordered_json json_state = nlohmann::ordered_json::object();
    json_state["is_accepting"] = state.is_accepting;
    json_state["transitions"] = std::move(transitions);
    json_states.push_back(std::move(json_state));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["states"] = std::move(json_states);
  out["start_state"] = start_state;
  return out;
}

void write_optional_dfas(util::RecordWriter& w, std::span<const std::optional<DFA>> dfas) {
  w.len(dfas.size());
  for (const auto& dfa : dfas) {
    w.tag(dfa.has_value());
    if (dfa) dfa->write_record(w);
  }
}

std::vector<std::optional<DFA>> read_optional_dfas(util::RecordReader& r) {
  const uint64_t count = r.len();
  std::vector<std::optional<DFA>> out;
  out.reserve(util::RecordReader::reserve_hint(count, sizeof(std::optional<DFA>)));
  for (uint64_t i = 0; i < count; ++i) {
    if (r.tag()) {
      out.emplace_back(DFA::read_record(r));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace zorvane::finite_automata::unweighted_u32::dfa
