// JSON forms (read only) of the byte-set types: BitSet, U8Set and
// CharTransitions<uint32_t>. Each is a record, accepted as an object keyed by
// field name or as an array of the field values in declaration order; other
// keys are skipped:
//   BitSet           {"words": [u64...], "len": u64}       or [words, len]
//   U8Set            {"lo": u128, "hi": u128}              or [lo, hi]
//   CharTransitions  {"entries": [[byte, target], ...]}    or [entries]
//
// Like the binary readers, these refuse values that would break the types'
// invariants and lead to out-of-bounds reads later: a BitSet whose word count
// is not ceil(len / 64), and transition bytes that are not strictly
// increasing ("invalid value: ..., expected ...").
//
// Header-only on purpose: the lexer DFA's JSON reader uses these too and its
// library does not link the expression library. Failures throw
// util::JsonFail; wrap the outermost read in util::read_json.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/char_transitions.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/util/json_reader.hpp"

namespace zorvane::lexer {

inline BitSet bit_set_from_json(const util::JsonValue& v) {
  static constexpr std::string_view kFields[] = {"words", "len"};
  util::JsonStruct s(v, "struct BitSet", kFields);
  std::vector<uint64_t> words = util::json_vec(s.required(0), util::json_u64);
  uint64_t len = util::json_u64(s.required(1));
  auto set = BitSet::from_stored_parts(len, words);
  if (!set) {
    util::json_invalid_value(v, fmt::format("{} words for length {}", words.size(), len),
                             fmt::format("{} words", BitSet::word_count_for(len)));
  }
  return std::move(*set);
}

inline U8Set u8_set_from_json(const util::JsonValue& v) {
  static constexpr std::string_view kFields[] = {"lo", "hi"};
  util::JsonStruct s(v, "struct U8Set", kFields);
  util::json_u128 lo = util::json_u128_value(s.required(0));
  util::json_u128 hi = util::json_u128_value(s.required(1));
  return U8Set(lo, hi);
}

inline CharTransitions<uint32_t> char_transitions_from_json(const util::JsonValue& v) {
  static constexpr std::string_view kFields[] = {"entries"};
  util::JsonStruct s(v, "struct CharTransitions", kFields);
  const auto& items = util::json_seq(s.required(0));
  CharTransitions<uint32_t>::Entries entries;
  entries.reserve(items.size());
  for (const util::JsonValue& item : items) {
    const auto& pair = util::json_tuple(item, 2, "a tuple of size 2");
    uint8_t byte = util::json_u8(pair[0]);
    uint32_t target = util::json_u32(pair[1]);
    if (!entries.empty() && entries.back().first >= byte) {
      util::json_invalid_value(
          item, fmt::format("transition byte {} after byte {}", byte, entries.back().first),
          "transition bytes in strictly increasing order");
    }
    entries.emplace_back(byte, target);
  }
  return CharTransitions<uint32_t>(std::move(entries));
}

}  // namespace zorvane::lexer
