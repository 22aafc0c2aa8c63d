// Char-type vocabulary partitions: the partition a token belongs to by the
// kind of characters it holds, so that words, numbers, punctuation and
// JSON-structural pieces are analysed apart. Nine default partitions:
//   0 structural punctuation   1 mixed (and the catch-all)   2 ASCII words
//   3 numbers                  4 non-ASCII words             5 short punctuation
//   6 long punctuation         7 structural boundary pieces  8 quote + letter
//
// The fast classifier decides on bytes, decoding UTF-8 only when a byte of
// 0x80 or above is present. Partitions 7 and 8 exist only while the
// structural-boundary switch (ZORVANE_STRUCTURAL_BOUNDARY_LEXICAL_PARTITION,
// read once per process: unset, empty, "1" or "true" in any case mean on,
// anything else off) is on.
//
// Classification and labels follow the process-wide vocabulary partition
// set: with the default set, the fast classifier and labels "p{}"; with a set
// from ZORVANE_VOCAB_PARTITION_REGEXES, the first matching rule's id and
// labels "rx{}:{}" (index, rule name). The entries without a set argument
// build the set on first use, so they can fail with its Compilation error
// ("failed to initialize regex vocabulary partitions: {}"); loops fetch the
// set once and use the overloads that take it.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zorvane/error/error.hpp"

namespace zorvane::terminal_dwa {

using PartitionIndex = uint8_t;

class VocabPartitionSet;

[[nodiscard]] Result<PartitionIndex> classify_vocab_char_type(std::span<const uint8_t> token);
// Cannot fail: an environment set ends with a rule that matches everything.
PartitionIndex classify_vocab_char_type(const VocabPartitionSet& set,
                                        std::span<const uint8_t> token);
PartitionIndex fast_eval_char_type_regular_partition(std::span<const uint8_t> token);
// The same with the switch given (for callers that hold it, and tests).
PartitionIndex fast_eval_char_type_regular_partition_with(std::span<const uint8_t> token,
                                                          bool structural_boundary);
// 0, 5 or 6 for a token without word characters.
PartitionIndex classify_nonalnum(std::span<const uint8_t> token);
// A non-empty prefix of "true", "false" or "null", or one of those words
// followed by ASCII letters and digits.
bool is_json_literal_collision(std::span<const uint8_t> bytes);
[[nodiscard]] Result<std::string> vocab_partition_label(PartitionIndex index);
std::string vocab_partition_label(const VocabPartitionSet& set, PartitionIndex index);
bool structural_boundary_lexical_partition_enabled();

}  // namespace zorvane::terminal_dwa
