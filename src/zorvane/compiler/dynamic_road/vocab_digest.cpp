#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {
namespace {

constexpr size_t kStagingBytes = 4096;

void put_le(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Feeds the stream either field by field or through a 4096-byte staging
// buffer; BLAKE3 does not depend on how its input is split.
class DigestFeeder {
 public:
  explicit DigestFeeder(bool buffered) : buffered_(buffered) { blake3_hasher_init(&hasher_); }

  void feed(const uint8_t* data, size_t n) {
    if (!buffered_) {
      if (n > 0) blake3_hasher_update(&hasher_, data, n);
      return;
    }
    while (n > 0) {
      size_t take = std::min(n, kStagingBytes - fill_);
      std::memcpy(staging_.data() + fill_, data, take);
      fill_ += take;
      data += take;
      n -= take;
      if (fill_ == kStagingBytes) flush();
    }
  }
  // Token bytes skip the staging buffer when it is empty and a whole block
  // or more remains.
  void feed_token_bytes(const uint8_t* data, size_t n) {
    if (!buffered_) return feed(data, n);
    while (n > 0) {
      if (fill_ == 0 && n >= kStagingBytes) {
        blake3_hasher_update(&hasher_, data, n);
        return;
      }
      size_t take = std::min(n, kStagingBytes - fill_);
      std::memcpy(staging_.data() + fill_, data, take);
      fill_ += take;
      data += take;
      n -= take;
      if (fill_ == kStagingBytes) flush();
    }
  }
  void feed_uint(uint64_t v, size_t width) {
    uint8_t b[8];
    put_le(b, v, width);
    feed(b, width);
  }
  VocabDigest finish() {
    if (fill_ > 0) flush();
    VocabDigest out{};
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  void flush() {
    blake3_hasher_update(&hasher_, staging_.data(), fill_);
    fill_ = 0;
  }

  bool buffered_;
  blake3_hasher hasher_;
  std::array<uint8_t, kStagingBytes> staging_{};
  size_t fill_ = 0;
};

}  // namespace

VocabDigest compute_token_table_digest(const vocab::VocabEntries& entries, bool buffered) {
  DigestFeeder f(buffered);
  uint8_t head[kVocabDigestDomain.size() + 1];
  std::memcpy(head, kVocabDigestDomain.data(), kVocabDigestDomain.size());
  head[kVocabDigestDomain.size()] = 0;
  f.feed(head, sizeof head);
  f.feed_uint(entries.size(), 8);
  for (const vocab::VocabEntry e : entries) {
    f.feed_uint(e.id, 4);
    f.feed_uint(e.bytes.size(), 8);
    f.feed_token_bytes(e.bytes.data(), e.bytes.size());
  }
  return f.finish();
}

VocabDigest compute_vocab_content_digest(const vocab::Vocab& vocab, bool buffered) {
  return compute_token_table_digest(vocab.entries(), buffered);
}

VocabDigest vocab_content_digest(const vocab::Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<VocabContentDigest>()) return hit->digest;
  const bool buffered = util::switches::buffered_vocab_digest();
  VocabDigest digest = compute_vocab_content_digest(vocab, buffered);
  if (buffered && util::switches::validate_buffered_vocab_digest()) {
    const VocabDigest direct = compute_vocab_content_digest(vocab, false);
    ZORVANE_ASSERT(direct == digest, "buffered vocabulary digest changed the canonical byte transcript");
    const std::string line =
        fmt::format("[zorvane/validate][buffered_vocab_digest] exact=true tokens={}\n", vocab.entries().size());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  auto entry = std::make_shared<VocabContentDigest>();
  entry->digest = digest;
  vocab.vocab_derived_cache_set_internal(std::move(entry));
  return digest;
}

std::shared_ptr<const runtime::PackedTokenBytes> prepare_vocab_packed_token_bytes(
    const vocab::Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<VocabPackedTokenBytes>()) return hit->table;
  runtime::TokenBytesMap map;
  for (const vocab::VocabEntry e : vocab.entries()) {
    map.emplace_hint(map.end(), e.id, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end()));
  }
  auto table = runtime::PackedTokenBytes::from_runtime_entries(map);
  auto entry = std::make_shared<VocabPackedTokenBytes>();
  entry->table = table;
  vocab.vocab_derived_cache_set_internal(std::move(entry));
  return table;
}

std::shared_ptr<const std::vector<uint32_t>> vocab_empty_byte_token_ids(const vocab::Vocab& vocab) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<VocabEmptyByteTokenIds>()) return hit->ids;
  std::vector<uint32_t> ids;
  for (const vocab::VocabEntry e : vocab.entries()) {
    if (e.bytes.empty()) ids.push_back(e.id);
  }
  auto fresh = std::make_shared<const std::vector<uint32_t>>(std::move(ids));
  auto entry = std::make_shared<VocabEmptyByteTokenIds>();
  entry->ids = fresh;
  vocab.vocab_derived_cache_set_internal(std::move(entry));
  if (auto stored = vocab.vocab_derived_cache_get_internal<VocabEmptyByteTokenIds>()) return stored->ids;
  return fresh;
}

}  // namespace zorvane::compiler
