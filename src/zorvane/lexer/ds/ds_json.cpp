// JSON readers of the byte-set types (see ds_json.hpp).
#include "zorvane/lexer/ds/ds_json.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zorvane::lexer {

BitSet bit_set_from_json(const util::JsonValue& v) {
  static constexpr std::string_view kFields[] = {"words", "len"};
  util::JsonStruct s(v, "struct BitSet", kFields);
  std::vector<uint64_t> words = util::json_vec(s.required(0), util::json_u64);
  const uint64_t len = util::json_u64(s.required(1));
  auto set = BitSet::from_stored_parts(len, words);
  if (!set) {
    // A short word list would let membership tests read past the words.
    util::json_invalid_value(v, fmt::format("{} words for length {}", words.size(), len),
                             fmt::format("{} words", BitSet::word_count_for(len)));
  }
  return std::move(*set);
}

U8Set u8_set_from_json(const util::JsonValue& v) {
  static constexpr std::string_view kFields[] = {"lo", "hi"};
  util::JsonStruct s(v, "struct U8Set", kFields);
  const util::json_u128 lo = util::json_u128_value(s.required(0));
  const util::json_u128 hi = util::json_u128_value(s.required(1));
  return U8Set(lo, hi);
}

CharTransitions<uint32_t> char_transitions_from_json(const util::JsonValue& v) {
  static constexpr std::string_view kFields[] = {"entries"};
  util::JsonStruct s(v, "struct CharTransitions", kFields);
  const auto& items = util::json_seq(s.required(0));
  CharTransitions<uint32_t>::Entries entries;
  entries.reserve(items.size());
  for (const util::JsonValue& item : items) {
    const auto& pair = util::json_tuple(item, 2, "a tuple of size 2");
    const uint8_t byte = util::json_u8(pair[0]);
    const uint32_t target = util::json_u32(pair[1]);
    // Lookups binary-search the bytes, so they must be strictly increasing.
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
