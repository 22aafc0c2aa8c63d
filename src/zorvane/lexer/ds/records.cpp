#include "zorvane/lexer/ds/records.hpp"

#include <vector>

#include <fmt/format.h>

namespace zorvane::lexer {

void write_record(util::RecordWriter& w, const BitSet& s) {
  w.len(s.word_count());
  for (uint64_t word : s.words()) w.u64(word);
  w.u64(s.len());
}

void write_record(util::RecordWriter& w, const U8Set& s) {
  w.u128v(s.lo());
  w.u128v(s.hi());
}

void write_record(util::RecordWriter& w, const CharTransitions<uint32_t>& t) {
  w.len(t.size());
  for (const auto& [byte, target] : t) {
    w.u8(byte);
    w.u32(target);
  }
}

BitSet read_bit_set(util::RecordReader& r) {
  uint64_t count = r.len();
  std::vector<uint64_t> words;
  words.reserve(util::RecordReader::reserve_hint(count, sizeof(uint64_t)));
  for (uint64_t i = 0; i < count; ++i) words.push_back(r.u64());
  uint64_t len = r.u64();
  auto set = BitSet::from_stored_parts(len, words);
  if (!set) {
    // A short word list would let `contains` read past the words.
    util::fail_invalid_value(fmt::format("{} words for length {}", count, len),
                             fmt::format("{} words", BitSet::word_count_for(len)));
  }
  return std::move(*set);
}

U8Set read_u8_set(util::RecordReader& r) {
  util::u128 lo = r.u128v();
  util::u128 hi = r.u128v();
  return U8Set(lo, hi);
}

CharTransitions<uint32_t> read_char_transitions(util::RecordReader& r) {
  uint64_t count = r.len();
  CharTransitions<uint32_t>::Entries entries;
  entries.reserve(util::RecordReader::reserve_hint(count, 5));
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t byte = r.u8();
    uint32_t target = r.u32();
    // Lookups binary-search the bytes, so they must be strictly increasing.
    if (!entries.empty() && entries.back().first >= byte) {
      util::fail_invalid_value(
          fmt::format("transition byte {} after byte {}", byte, entries.back().first),
          "transition bytes in strictly increasing order");
    }
    entries.emplace_back(byte, target);
  }
  return CharTransitions<uint32_t>(std::move(entries));
}

}  // namespace zorvane::lexer
