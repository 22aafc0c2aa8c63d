// A vocabulary partition as the library hands it out: the tokens of a
// vocabulary grouped into classes that a grammar cannot tell apart, a
// representative per class, and the expansion of a mask over classes (an
// internal mask: 64-bit words, class c at bit c mod 64 of word c / 64) into
// a token mask (32-bit words, the token mask buffer layout).
//
// Tables: `original_to_class` (per token id its class, kNoClass when none),
// `classes` (members per class, ascending), `representatives` (per class),
// `expansion_rows` (per class the (word, bits) pairs its members occupy in
// a token mask, one pair per word).
//
// Errors: `compile_with_strategy` — Compilation "vocabulary partition
// analysis does not yet support bound grammar values" for a grammar with
// bindings; the source's GrammarParse errors; a caught resource limit or
// invariant violation. `fill_expanded_mask` — "expanded mask buffer is
// smaller than original vocabulary mask" (the buffer is left untouched).
// Immutable once built; queries may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/compiler/vocab_partition/vocab_partition_compile.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/public_api/grammar.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

using compiler::vocab_partition::VocabPartitionStrategy;

inline constexpr uint32_t kNoClass = 0xFFFFFFFFu;
inline constexpr const char* kExpandedMaskTooSmall = "expanded mask buffer is smaller than original vocabulary mask";

class VocabPartition {
 public:
  [[nodiscard]] static Result<VocabPartition> compile_with_strategy(const Grammar& grammar, const vocab::Vocab& vocab,
                                                                    VocabPartitionStrategy strategy);
  // From the member lists and representatives of a partition; an empty
  // `original_to_class` is derived from the members (sized by the
  // vocabulary's largest token id).
  static VocabPartition from_map(std::vector<uint32_t> original_to_class, std::vector<std::vector<uint32_t>> classes,
                                 std::vector<uint32_t> representatives, const vocab::Vocab& vocab);

  size_t num_classes() const { return classes_.size(); }
  size_t internal_mask_len() const { return (classes_.size() + 63) / 64; }
  size_t original_mask_len() const { return (original_to_class_.size() + 31) / 32; }

  std::optional<uint32_t> class_of(uint32_t token) const;
  std::optional<uint32_t> representative(uint32_t class_id) const;
  const std::vector<std::vector<uint32_t>>& classes() const { return classes_; }
  const std::vector<uint32_t>& original_to_class() const { return original_to_class_; }

  std::vector<uint32_t> expand_mask(std::span<const uint64_t> internal) const;
  [[nodiscard]] std::expected<void, std::string> fill_expanded_mask(std::span<const uint64_t> internal,
                                                                    std::span<uint32_t> buffer) const;

 private:
  std::vector<uint32_t> original_to_class_;
  std::vector<std::vector<uint32_t>> classes_;
  std::vector<uint32_t> representatives_;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> expansion_rows_;
};

}  // namespace zorvane::public_api
