// Per-vocabulary tables shared by every compile against one `Vocab`: the
// content digest, the packed token-bytes table and the ids of tokens with
// empty bytes. Each lives in the vocabulary's derived-data cache, is computed
// on the first call that misses and is never replaced (a store leaves an
// entry already present in place).
//
// The content digest is a persistent format: BLAKE3 (plain mode, 32 bytes)
// over the 24-character domain text `kVocabDigestDomain`, a zero byte, the
// token count (u64) and, per token in ascending id order, its id (u32), its
// byte length (u64) and its bytes; all integers little-endian. Only the
// id-to-bytes map enters it (exact-only ids do not). Saved artifacts compare
// it against the vocabulary supplied at load, so never change the stream.
//
// Cost: one pass over the token table per vocabulary; the cache mutex is held
// for one lookup or store, never while hashing. Thread-safe: two threads that
// miss together both compute and the first store wins.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zorvane/runtime/constraint/packed_token_bytes.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler {

using VocabDigest = std::array<uint8_t, 32>;

inline constexpr std::string_view kVocabDigestDomain = "zorvane-vocab-content-v1";
static_assert(kVocabDigestDomain.size() == 24);

// Derived-data cache entries.
struct VocabContentDigest {
  VocabDigest digest{};
};
struct VocabPackedTokenBytes {
  std::shared_ptr<const runtime::PackedTokenBytes> table;
};
struct VocabEmptyByteTokenIds {
  std::shared_ptr<const std::vector<uint32_t>> ids;
};

// The cached digest. ZORVANE_BUFFERED_VOCAB_DIGEST (default on, read on each
// miss) picks the feeding; with ZORVANE_VALIDATE_BUFFERED_VOCAB_DIGEST present
// a buffered digest is recomputed directly and compared (an internal
// invariant stop on mismatch), and a validation line is printed.
VocabDigest vocab_content_digest(const vocab::Vocab& vocab);
// Computes without touching the cache; both feedings give the same digest.
VocabDigest compute_vocab_content_digest(const vocab::Vocab& vocab, bool buffered);
// The same stream over a bare token table (a constraint that no longer holds
// its vocabulary hashes its own table this way).
VocabDigest compute_token_table_digest(const vocab::VocabEntries& entries, bool buffered);

std::shared_ptr<const runtime::PackedTokenBytes> prepare_vocab_packed_token_bytes(
    const vocab::Vocab& vocab);
// Every id whose bytes are empty, ascending; all callers share the stored array.
std::shared_ptr<const std::vector<uint32_t>> vocab_empty_byte_token_ids(const vocab::Vocab& vocab);

}  // namespace zorvane::compiler
