// The lexer DFA's JSON form (read only): a DfaWire in JSON, decoded exactly
// like the record form (dfa_from_wire); the byte-set, bit-set and transition
// readers are the shared ones of ds_json.hpp.
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/dfa/dfa_wire.hpp"
#include "zorvane/lexer/ds/ds_json.hpp"
#include "zorvane/util/json_reader.hpp"

namespace zorvane::lexer {
namespace {

using util::JsonStruct;
using util::JsonValue;

constexpr std::string_view kStateFields[] = {"transitions", "finalizers",
                                             "possible_future_group_ids"};
constexpr std::string_view kWireFields[] = {"states", "group_id_to_u8set"};

DfaStateWire json_state_wire(const JsonValue& v) {
  JsonStruct s(v, "struct DfaStateWire", kStateFields);
  DfaStateWire out;
  out.transitions = char_transitions_from_json(s.required(0));
  out.finalizers = bit_set_from_json(s.required(1));
  out.possible_future_group_ids = bit_set_from_json(s.required(2));
  return out;
}

}  // namespace

DFA read_dfa_json(const JsonValue& v) {
  JsonStruct s(v, "struct DfaWire", kWireFields);
  DfaWire wire;
  wire.states = util::json_vec(s.required(0), json_state_wire);
  wire.group_id_to_u8set = util::json_vec(s.required(1), u8_set_from_json);
  auto dfa = dfa_from_wire(std::move(wire));
  if (!dfa) util::json_fail(v, std::move(dfa.error()));
  return std::move(*dfa);
}

std::shared_ptr<const DFA> read_shared_dfa_json(const JsonValue& v) {
  return std::make_shared<const DFA>(read_dfa_json(v));
}

Result<DFA> dfa_from_json(std::string_view text) {
  return error::into_result(util::read_json(text, [](const JsonValue& v) { return read_dfa_json(v); }));
}

}  // namespace zorvane::lexer
