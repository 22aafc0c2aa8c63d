// A byte-class-compressed copy of a flat DFA's transitions, shared between
// the analysis calls of one run so the classes and the re-laid table are made
// once. Only the fields the token-based state analysis reads are held here.
//
// The compressed table (state count x class count targets, row by state,
// kNone = no transition) lives in a once-cell: the first reader computes it
// from the source copy, later readers take it without a lock. A base without
// a source copy must be given its table up front.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "zorvane/util/once_cell.hpp"

namespace zorvane::terminal_dwa::equivalence {

struct SharedVocabDfaBase {
  uint32_t num_states = 0;
  // The flat 256-column transitions the base was made from; null when the
  // base keeps no copy.
  std::shared_ptr<const std::vector<uint32_t>> source_transitions;
  uint32_t num_classes = 0;
  std::array<uint8_t, 256> byte_to_class{};
  util::OnceCell<std::vector<uint32_t>> compressed;

  size_t source_len() const { return source_transitions ? source_transitions->size() : 0; }

  // The compressed table, computed from the source on first use. Without a
  // source and without a table, an empty table.
  const std::vector<uint32_t>& compressed_table() const {
    return compressed.get_or_init([this] {
      std::vector<uint32_t> out(size_t{num_states} * num_classes, 0xFFFFFFFFu);
      if (source_transitions && source_transitions->size() == size_t{num_states} * 256) {
        for (size_t s = 0; s < num_states; ++s) {
          for (size_t b = 0; b < 256; ++b) {
            out[s * num_classes + byte_to_class[b]] = (*source_transitions)[s * 256 + b];
          }
        }
      }
      return out;
    });
  }
};

}  // namespace zorvane::terminal_dwa::equivalence
