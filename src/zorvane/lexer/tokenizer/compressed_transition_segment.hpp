// A run of tokenizer states whose transitions are stored by byte class: each
// state's row is a list of (class, target) entries; a class stands for all
// its member bytes. The finite mask DFA of a bounded-code oracle is built in
// this form and the tokenizer installs it at `state_offset`.
//
// Plain value; immutable once built, read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zorvane::lexer {

struct CompressedTransitionEntries {
  std::vector<uint8_t> classes;
  std::vector<uint32_t> targets;

  // The (class, target) entries in the given order; equal lengths required.
  static CompressedTransitionEntries from_parts(std::vector<uint8_t> classes,
                                                std::vector<uint32_t> targets) {
    return {std::move(classes), std::move(targets)};
  }
  size_t size() const { return classes.size(); }
  friend bool operator==(const CompressedTransitionEntries&,
                         const CompressedTransitionEntries&) = default;
};

struct CompressedTransitionSegment {
  uint32_t state_offset = 0;  // 0 when built; set when installed
  uint32_t state_count = 0;
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> class_members;
  std::vector<uint32_t> row_offsets;  // state_count + 1 entries, first 0
  CompressedTransitionEntries entries;
  uint64_t expanded_transition_count = 0;  // byte transitions the entries stand for
};

}  // namespace zorvane::lexer
