#include "zorvane/public_api/vocab_partition.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <utility>

#include "zorvane/error/catch.hpp"
#include "zorvane/public_api/import_entries.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::public_api {

using Clock = std::chrono::steady_clock;

Result<VocabPartition> VocabPartition::compile_with_strategy(const Grammar& grammar, const vocab::Vocab& vocab,
                                                             VocabPartitionStrategy strategy) {
  const bool profile = util::switches::profile_compile_top_on();
  const auto total = Clock::now();
  if (!grammar.bindings().empty()) {
    return std::unexpected(
        Error::compilation("vocabulary partition analysis does not yet support bound grammar values"));
  }
  const std::string_view source = language_label(grammar.language());
  auto t = Clock::now();
  auto lowered = lower_source_for_vocab_partition(source, grammar.text());
  if (!lowered) return std::unexpected(std::move(lowered.error()));
  const double lower_ms = util::elapsed_ms(t);
  t = Clock::now();
  auto map = error::catch_internal_invariant([&]() -> Result<artifact::ManyToOneIdMap> {
    return compiler::vocab_partition::compile_vocab_partition_owned(std::move(*lowered), vocab, strategy);
  });
  if (!map) return std::unexpected(std::move(map.error()));
  const double compile_ms = util::elapsed_ms(t);
  if (profile) {
    util::ProfileLine("vocab_partition_compile")
        .kv("source", source)
        .ms("lower_ms", lower_ms)
        .ms("compile_ms", compile_ms)
        .ms("total_ms", util::elapsed_ms(total))
        .emit();
  }
  return from_map(std::move(map->original_to_internal), std::move(map->internal_to_originals),
                  std::move(map->representative_original_ids), vocab);
}

VocabPartition VocabPartition::from_map(std::vector<uint32_t> original_to_class,
                                        std::vector<std::vector<uint32_t>> classes,
                                        std::vector<uint32_t> representatives, const vocab::Vocab& vocab) {
  VocabPartition p;
  if (original_to_class.empty() && !classes.empty()) {
    original_to_class.assign(size_t{vocab.max_token_id()} + 1, kNoClass);
    for (size_t c = 0; c < classes.size(); ++c) {
      for (uint32_t t : classes[c]) {
        if (t < original_to_class.size()) original_to_class[t] = static_cast<uint32_t>(c);
      }
    }
  }
  p.expansion_rows_.reserve(classes.size());
  for (const auto& members : classes) {
    std::vector<std::pair<uint32_t, uint32_t>> row;
    for (uint32_t t : members) {
      const uint32_t word = t / 32;
      const uint32_t bit = uint32_t{1} << (t % 32);
      if (!row.empty() && row.back().first == word) {
        row.back().second |= bit;
      } else {
        row.emplace_back(word, bit);
      }
    }
    p.expansion_rows_.push_back(std::move(row));
  }
  p.original_to_class_ = std::move(original_to_class);
  p.classes_ = std::move(classes);
  p.representatives_ = std::move(representatives);
  return p;
}

std::optional<uint32_t> VocabPartition::class_of(uint32_t token) const {
  if (token >= original_to_class_.size() || original_to_class_[token] == kNoClass) return std::nullopt;
  return original_to_class_[token];
}

std::optional<uint32_t> VocabPartition::representative(uint32_t class_id) const {
  if (class_id >= representatives_.size() || representatives_[class_id] == kNoClass) return std::nullopt;
  return representatives_[class_id];
}

std::vector<uint32_t> VocabPartition::expand_mask(std::span<const uint64_t> internal) const {
  std::vector<uint32_t> out(original_mask_len(), 0);
  (void)fill_expanded_mask(internal, out);
  return out;
}

std::expected<void, std::string> VocabPartition::fill_expanded_mask(std::span<const uint64_t> internal,
                                                                    std::span<uint32_t> buffer) const {
  if (buffer.size() < original_mask_len()) return std::unexpected(std::string(kExpandedMaskTooSmall));
  std::fill(buffer.begin(), buffer.end(), 0u);
  const size_t classes = classes_.size();
  const size_t words = std::min(internal.size(), internal_mask_len());
  for (size_t i = 0; i < words; ++i) {
    uint64_t w = internal[i];
    while (w != 0) {
      const size_t c = 64 * i + static_cast<size_t>(std::countr_zero(w));
      if (c >= classes) break;
      w &= w - 1;
      for (const auto& [word, bits] : expansion_rows_[c]) {
        // Rows come from token ids below the original mask length.
        if (word < buffer.size()) buffer[word] |= bits;
      }
    }
  }
  return {};
}

}  // namespace zorvane::public_api
