#include "zorvane/vocab/vocab.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "zorvane/invariant/check.hpp"

namespace zorvane::vocab {

// ---------------------------------------------------------------------------
// VocabEntries

VocabEntries::VocabEntries(std::vector<TokenBytes> sorted) {
  size_t total = 0;
  for (const auto& [id, bytes] : sorted) total += bytes.size();
  ids_.reserve(sorted.size());
  offsets_.reserve(sorted.size() + 1);
  bytes_.reserve(total);
  offsets_.push_back(0);
  for (size_t i = 0; i < sorted.size(); ++i) {
    ids_.push_back(sorted[i].first);
    bytes_.insert(bytes_.end(), sorted[i].second.begin(), sorted[i].second.end());
    offsets_.push_back(bytes_.size());
    if (sorted[i].first != i) dense_ = false;
    ZORVANE_DCHECK(i == 0 || sorted[i - 1].first < sorted[i].first);
  }
}

std::optional<size_t> VocabEntries::find(TokenId id) const {
  if (dense_) {
    if (id < ids_.size()) return id;
    return std::nullopt;
  }
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return std::nullopt;
  return static_cast<size_t>(it - ids_.begin());
}

std::optional<ByteView> VocabEntries::get(TokenId id) const {
  if (auto pos = find(id)) return at(*pos).bytes;
  return std::nullopt;
}

bool VocabEntries::operator==(const VocabEntries& other) const {
  // Same ids and same per-entry lengths make equal blobs mean equal entries.
  return ids_ == other.ids_ && offsets_ == other.offsets_ && bytes_ == other.bytes_;
}

// ---------------------------------------------------------------------------
// VocabCompilerCache
//
// An exception that leaves one of these functions while the mutex is held
// (only an allocation failure can) breaks the cache for good, so that nobody
// reads a map whose update was abandoned half way.

std::shared_ptr<const void> VocabCompilerCache::get(std::type_index type) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (broken_) return nullptr;
  auto it = values_.find(type);
  if (it == values_.end()) return nullptr;
  return it->second;
}

void VocabCompilerCache::set(std::type_index type, std::shared_ptr<const void> value) {
  std::shared_ptr<const void> released;  // dropped after the mutex is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) {
      released = std::move(value);
    } else {
      try {
        auto [it, inserted] = values_.try_emplace(type, nullptr);
        if (inserted) {
          it->second = std::move(value);
        } else {
          released = std::move(value);
        }
      } catch (...) {
        broken_ = true;
        throw;
      }
    }
  }
}

uint64_t VocabCompilerCache::entry_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_ ? 0 : values_.size();
}

// ---------------------------------------------------------------------------
// Vocab

namespace {

// Stable sort by id, keep the last pair of each run of equal ids.
std::vector<TokenBytes> sort_pairs(std::vector<TokenBytes> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const TokenBytes& a, const TokenBytes& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    if (out != i) pairs[out] = std::move(pairs[i]);
    ++out;
  }
  pairs.resize(out);
  return pairs;
}

uint64_t longest(const VocabEntries& entries) {
  uint64_t max_len = 0;
  for (VocabEntry e : entries) max_len = std::max<uint64_t>(max_len, e.bytes.size());
  return max_len;
}

std::string byte_list(ByteView bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

}  // namespace

Vocab::Vocab(std::shared_ptr<const VocabEntries> entries,
             std::shared_ptr<const std::vector<TokenId>> exact_only, uint64_t max_len)
    : entries_(std::move(entries)),
      exact_only_token_ids_(std::move(exact_only)),
      compiler_cache_(std::make_shared<VocabCompilerCache>()),
      max_token_byte_len_(max_len) {}

Vocab Vocab::new_(std::vector<TokenBytes> pairs) {
  return new_with_exact_token_ids(std::move(pairs), {});
}

Vocab Vocab::new_with_exact_token_ids(std::vector<TokenBytes> pairs,
                                      std::span<const TokenId> exact_ids) {
  auto entries = std::make_shared<const VocabEntries>(sort_pairs(std::move(pairs)));
  std::vector<TokenId> exact;
  for (TokenId id : exact_ids) {
    if (!entries->contains(id)) exact.push_back(id);
  }
  std::sort(exact.begin(), exact.end());
  exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
  uint64_t max_len = longest(*entries);
  return Vocab(std::move(entries), std::make_shared<const std::vector<TokenId>>(std::move(exact)),
               max_len);
}

Result<Vocab> Vocab::checked_new(std::vector<TokenBytes> pairs, std::span<const TokenId> exact_ids) {
  Vocab vocab = new_with_exact_token_ids(std::move(pairs), exact_ids);
  // Both id lists are sorted: the largest id of each is its last.
  const auto& ids = vocab.entries_->ids();
  const auto& exact = *vocab.exact_only_token_ids_;
  std::optional<TokenId> past;
  for (const auto* list : {&ids, &exact}) {
    if (list->empty() || token_id_in_range(list->back())) continue;
    const TokenId first = *std::ranges::lower_bound(*list, kTokenIdLimit);
    past = past ? std::min(*past, first) : first;
  }
  if (past) return std::unexpected(Error::compilation(token_id_out_of_range_message(*past)));
  if (vocab.max_token_byte_len_ > kMaxTokenByteLen) {
    for (VocabEntry e : *vocab.entries_) {
      if (e.bytes.size() > kMaxTokenByteLen) {
        return std::unexpected(Error::compilation(
            fmt::format("vocabulary token {} is {} bytes long; tokens are limited to {} bytes", e.id,
                        e.bytes.size(), kMaxTokenByteLen)));
      }
    }
  }
  return vocab;
}

bool Vocab::contains_exact_token_id(TokenId id) const {
  return entries_->contains(id) ||
         std::binary_search(exact_only_token_ids_->begin(), exact_only_token_ids_->end(), id);
}

std::shared_ptr<const std::vector<uint8_t>> Vocab::relevant_bytes() const {
  if (auto cached = vocab_derived_cache_get_internal<VocabRelevantBytes>()) return cached->bytes;
  std::array<bool, 256> seen{};
  for (VocabEntry e : *entries_) {
    for (uint8_t b : e.bytes) seen[b] = true;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  for (size_t b = 0; b < seen.size(); ++b) {
    if (seen[b]) bytes->push_back(static_cast<uint8_t>(b));
  }
  std::shared_ptr<const std::vector<uint8_t>> result = std::move(bytes);
  vocab_derived_cache_set_internal(std::make_shared<const VocabRelevantBytes>(result));
  return result;
}

bool Vocab::same_model_vocab(const Vocab& other) const {
  if (entries_ != other.entries_ && !(*entries_ == *other.entries_)) return false;
  return exact_only_token_ids_ == other.exact_only_token_ids_ ||
         *exact_only_token_ids_ == *other.exact_only_token_ids_;
}

std::expected<ExactToken, ExactTokenError> Vocab::token(TokenId id) const {
  if (!token_id_in_range(id)) return std::unexpected(ExactTokenError(token_id_out_of_range_message(id)));
  if (!contains_exact_token_id(id)) {
    return std::unexpected(
        ExactTokenError(fmt::format("token ID {} is not present in this vocabulary", id)));
  }
  return ExactToken(*this, id);
}

std::expected<ExactTokens, ExactTokenError> Vocab::tokens(std::vector<TokenId> ids) const {
  if (ids.empty()) {
    return std::unexpected(
        ExactTokenError("exact-token binding must contain at least one token ID"));
  }
  std::sort(ids.begin(), ids.end());
  // Duplicates are reported before presence, so the smallest repeated id is
  // named even when it is unknown.
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1]) {
      return std::unexpected(
          ExactTokenError(fmt::format("exact-token binding contains duplicate token ID {}", ids[i])));
    }
  }
  for (TokenId id : ids) {
    if (!token_id_in_range(id)) return std::unexpected(ExactTokenError(token_id_out_of_range_message(id)));
    if (!contains_exact_token_id(id)) {
      return std::unexpected(
          ExactTokenError(fmt::format("token ID {} is not present in this vocabulary", id)));
    }
  }
  return ExactTokens(std::move(ids), *this);
}

std::string Vocab::debug() const {
  std::string out = "Vocab { entries: {";
  bool first = true;
  for (VocabEntry e : *entries_) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", e.id, byte_list(e.bytes));
  }
  out += fmt::format("}}, exact_only_token_ids: {{{}}} }}", fmt::join(*exact_only_token_ids_, ", "));
  return out;
}

}  // namespace zorvane::vocab
