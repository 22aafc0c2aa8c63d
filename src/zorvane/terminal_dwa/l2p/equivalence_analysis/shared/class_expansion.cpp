#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"

#include <algorithm>
#include <unordered_map>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

constexpr size_t kNoClass = ~size_t{0};

// A 128-bit key hash of a token's length and class sequence: two independent
// 64-bit multiply-mix lanes.
struct Hash128 {
  uint64_t lo, hi;
  bool operator==(const Hash128&) const = default;
};
struct Hash128Hasher {
  size_t operator()(const Hash128& h) const { return static_cast<size_t>(h.lo ^ (h.hi * 0x9E3779B97F4A7C15ull)); }
};

Hash128 class_sequence_hash(std::string_view token, const std::array<uint8_t, 256>& classes) {
  uint64_t lo = 0x243F6A8885A308D3ull ^ token.size();
  uint64_t hi = 0x13198A2E03707344ull + token.size() * 0xA4093822299F31D0ull;
  for (unsigned char ch : token) {
    const uint64_t c = classes[ch];
    lo = (lo ^ c) * 0x100000001B3ull;
    hi = (hi + c + 1) * 0xC2B2AE3D27D4EB4Full;
    hi ^= hi >> 29;
  }
  return {lo, hi};
}

bool same_classes(std::string_view a, std::string_view b, const std::array<uint8_t, 256>& classes) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (classes[static_cast<unsigned char>(a[i])] != classes[static_cast<unsigned char>(b[i])]) return false;
  }
  return true;
}

}  // namespace

VocabClassSet expand_vocab_classes(const VocabClassSet& classes, std::span<const size_t> representative_of,
                                   size_t num_representatives) {
  std::vector<size_t> class_of(num_representatives, kNoClass);
  size_t k = 0;
  for (const auto& cls : classes) {
    for (size_t m : cls) {
      if (m >= num_representatives) invariant::fail_internal_invariant("vocabulary class member out of range");
      class_of[m] = k;
    }
    ++k;
  }
  std::vector<std::vector<size_t>> out(classes.size());
  for (size_t i = 0; i < representative_of.size(); ++i) {
    const size_t x = representative_of[i];
    if (x >= num_representatives || class_of[x] == kNoClass) {
      invariant::fail_internal_invariant("token representative belongs to no vocabulary class");
    }
    out[class_of[x]].push_back(i);
  }
  VocabClassSet result;
  for (auto& cls : out) {
    if (!cls.empty()) result.insert(std::move(cls));
  }
  return result;
}

std::vector<std::string_view> representative_tokens_for_vocab_classes(const VocabClassSet& classes,
                                                                      std::span<const std::string_view> tokens) {
  std::vector<std::string_view> out;
  out.reserve(classes.size());
  for (const auto& cls : classes) {
    if (cls.empty()) invariant::fail_internal_invariant("vocabulary class must be non-empty");
    if (cls.front() >= tokens.size()) invariant::fail_internal_invariant("vocabulary class member out of range");
    out.push_back(tokens[cls.front()]);
  }
  return out;
}

uint64_t tokenizer_group_count(const TokenizerView& view) {
  uint64_t count = 0;
  for (const auto& s : view.states) {
    if (!s.matched_groups.empty()) count = std::max(count, s.matched_groups.back() + 1);
    if (!s.future_groups.empty()) count = std::max(count, s.future_groups.back() + 1);
  }
  return count;
}

TokenDedup deduplicate_tokens_by_byte_class(std::span<const std::string_view> tokens,
                                            const std::array<uint8_t, 256>& byte_classes,
                                            const std::vector<uint32_t>* lexical_entry_order) {
  TokenDedup out;
  out.class_of_token.reserve(tokens.size());
  std::unordered_map<Hash128, size_t, Hash128Hasher> first;
  std::unordered_map<Hash128, std::vector<size_t>, Hash128Hasher> more;
  first.reserve(tokens.size() / 2);
  for (size_t t = 0; t < tokens.size(); ++t) {
    const Hash128 h = class_sequence_hash(tokens[t], byte_classes);
    size_t cls = kNoClass;
    auto it = first.find(h);
    if (it != first.end()) {
      if (same_classes(out.unique_tokens[it->second], tokens[t], byte_classes)) {
        cls = it->second;
      } else if (auto m = more.find(h); m != more.end()) {
        for (size_t c : m->second) {
          if (same_classes(out.unique_tokens[c], tokens[t], byte_classes)) {
            cls = c;
            break;
          }
        }
      }
    }
    if (cls == kNoClass) {
      cls = out.unique_tokens.size();
      out.unique_tokens.push_back(tokens[t]);
      out.representative_positions.push_back(t);
      if (it == first.end()) {
        first.emplace(h, cls);
      } else {
        more[h].push_back(cls);
      }
    }
    out.class_of_token.push_back(cls);
  }
  if (lexical_entry_order == nullptr) return out;

  std::vector<size_t> class_at(tokens.size(), kNoClass);
  for (size_t k = 0; k < out.representative_positions.size(); ++k) class_at[out.representative_positions[k]] = k;
  std::vector<size_t> new_index(out.unique_tokens.size(), kNoClass);
  TokenDedup reordered;
  for (uint32_t e : *lexical_entry_order) {
    if (e >= tokens.size()) invariant::fail_internal_invariant("lexical entry order names a missing token");
    const size_t k = class_at[e];
    if (k == kNoClass || new_index[k] != kNoClass) continue;
    new_index[k] = reordered.unique_tokens.size();
    reordered.unique_tokens.push_back(out.unique_tokens[k]);
    reordered.representative_positions.push_back(out.representative_positions[k]);
  }
  // An order that misses a representative would leave its tokens without a
  // class; such classes keep their relative order after the listed ones.
  for (size_t k = 0; k < new_index.size(); ++k) {
    if (new_index[k] != kNoClass) continue;
    new_index[k] = reordered.unique_tokens.size();
    reordered.unique_tokens.push_back(out.unique_tokens[k]);
    reordered.representative_positions.push_back(out.representative_positions[k]);
  }
  reordered.class_of_token.reserve(tokens.size());
  for (size_t c : out.class_of_token) reordered.class_of_token.push_back(new_index[c]);
  return reordered;
}

}  // namespace zorvane::terminal_dwa::equivalence
