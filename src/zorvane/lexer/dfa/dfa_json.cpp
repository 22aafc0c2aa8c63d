// The lexer DFA's JSON form (read only): a DfaWire in JSON, decoded exactly
// like the record form. The byte-set, bit-set and transition readers here are
// private so that this library does not depend on the expression library
// (which depends on it); they apply the same checks as the record readers.
#include <fmt/format.h>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/dfa/dfa_wire.hpp"
#include "zorvane/util/json_reader.hpp"

namespace zorvane::lexer {
namespace detail {
std::expected<DFA, std::string> dfa_from_wire_states(DfaWire wire);
}  // namespace detail

namespace {

using util::JsonStruct;
using util::JsonValue;

constexpr std::string_view kBitSetFields[] = {"words", "len"};
constexpr std::string_view kU8SetFields[] = {"lo", "hi"};
constexpr std::string_view kCharTransitionsFields[] = {"entries"};
constexpr std::string_view kStateFields[] = {"transitions", "finalizers",
                                             "possible_future_group_ids"};
constexpr std::string_view kWireFields[] = {"states", "group_id_to_u8set"};

BitSet json_bit_set(const JsonValue& v) {
  JsonStruct s(v, "struct BitSet", kBitSetFields);
  const JsonValue& words_value = s.required(0);
  std::vector<uint64_t> words = util::json_vec(words_value, util::json_u64);
  const uint64_t len = util::json_u64(s.required(1));
  auto set = BitSet::from_stored_parts(len, words);
  if (!set) {
    // A short word list would let membership tests read past the words.
    util::json_invalid_value(v, fmt::format("{} words for length {}", words.size(), len),
                             fmt::format("{} words", BitSet::word_count_for(len)));
  }
  return std::move(*set);
}

U8Set json_u8_set(const JsonValue& v) {
  JsonStruct s(v, "struct U8Set", kU8SetFields);
  const util::json_u128 lo = util::json_u128_value(s.required(0));
  const util::json_u128 hi = util::json_u128_value(s.required(1));
  return U8Set(lo, hi);
}

CharTransitions<uint32_t> json_char_transitions(const JsonValue& v) {
  JsonStruct s(v, "struct CharTransitions", kCharTransitionsFields);
  const JsonValue& list = s.required(0);
  CharTransitions<uint32_t>::Entries entries;
  for (const JsonValue& pair : util::json_seq(list)) {
    const auto& items = util::json_tuple(pair, 2, "a tuple of size 2");
    const uint8_t byte = util::json_u8(items[0]);
    const uint32_t target = util::json_u32(items[1]);
    // Lookups binary-search the bytes, so they must be strictly increasing.
    if (!entries.empty() && entries.back().first >= byte) {
      util::json_invalid_value(
          pair, fmt::format("transition byte {} after byte {}", byte, entries.back().first),
          "transition bytes in strictly increasing order");
    }
    entries.emplace_back(byte, target);
  }
  return CharTransitions<uint32_t>(std::move(entries));
}

DfaStateWire json_state_wire(const JsonValue& v) {
  JsonStruct s(v, "struct DfaStateWire", kStateFields);
  DfaStateWire out;
  out.transitions = json_char_transitions(s.required(0));
  out.finalizers = json_bit_set(s.required(1));
  out.possible_future_group_ids = json_bit_set(s.required(2));
  return out;
}

}  // namespace

DFA read_dfa_json(const JsonValue& v) {
  JsonStruct s(v, "struct DfaWire", kWireFields);
  DfaWire wire;
  wire.states = util::json_vec(s.required(0), json_state_wire);
  wire.group_id_to_u8set = util::json_vec(s.required(1), json_u8_set);
  auto dfa = detail::dfa_from_wire_states(std::move(wire));
  if (!dfa) util::json_fail(v, std::move(dfa.error()));
  return std::move(*dfa);
}

std::shared_ptr<const DFA> read_shared_dfa_json(const JsonValue& v) {
  return std::make_shared<const DFA>(read_dfa_json(v));
}

Result<DFA> dfa_from_json(std::string_view text) {
  auto dfa = util::read_json(text, [](const JsonValue& v) { return read_dfa_json(v); });
  if (!dfa) return std::unexpected(Error::serialization(dfa.error().display()));
  return std::move(*dfa);
}

}  // namespace zorvane::lexer
