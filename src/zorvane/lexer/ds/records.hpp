// Binary record forms of BitSet, U8Set and CharTransitions<uint32_t>, in the
// shared record encoding (util/record.hpp), fields in declaration order:
//   BitSet           u64 word count N, N u64 words (word 0 first), u64 len
//                    16 + 8N bytes; {0, 2} of length 3 is
//                    01 00.. | 05 00.. | 03 00.. (24 bytes)
//   U8Set            u128 lo, u128 hi = four u64 words, bytes 0..63 first
//                    (32 bytes)
//   CharTransitions  u64 entry count N, then per entry the byte (u8) and
//                    the target (u32), in increasing byte order (8 + 5N bytes)
//
// Writers append to the caller's buffer and cannot fail. Readers advance the
// RecordReader and throw util::DecodeError on malformed input (wrap the
// outermost read in util::read_record to get Error::serialization). Besides
// running out of input, a reader refuses values that would break the types'
// invariants and lead to reads out of bounds:
//   - a BitSet whose word count is not ceil(len / 64)
//     ("invalid value: 1 words for length 70, expected 2 words");
//   - CharTransitions whose bytes are not strictly increasing.
// Bits past `len` in a BitSet are kept as stored (sets of unequal lengths can
// produce them legitimately).
//
// Readers reserve at most util::RecordReader::reserve_hint elements up
// front, so a hostile count cannot force a large allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/char_transitions.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {

// Encoded sizes in bytes.
inline size_t record_size(const BitSet& s) { return 16 + 8 * s.word_count(); }
inline constexpr size_t record_size(const U8Set&) { return 32; }
inline size_t record_size(const CharTransitions<uint32_t>& t) { return 8 + 5 * t.size(); }

void write_record(util::RecordWriter& w, const BitSet& s);
void write_record(util::RecordWriter& w, const U8Set& s);
void write_record(util::RecordWriter& w, const CharTransitions<uint32_t>& t);

// Throw util::DecodeError on malformed input.
BitSet read_bit_set(util::RecordReader& r);
U8Set read_u8_set(util::RecordReader& r);
CharTransitions<uint32_t> read_char_transitions(util::RecordReader& r);

}  // namespace zorvane::lexer
