// Test support for differential mask tests: the brute-force mask of a state
// (token t allowed iff committing its bytes on a copy of the state leaves
// some parse alive) and readers of the mask words.
// Link with zorvane_runtime_commit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::testing {

inline std::vector<uint32_t> brute_force_mask(const runtime::Constraint& c, const runtime::ParserStateMap& state,
                                              size_t words, const vocab::Vocab& v) {
  std::vector<uint32_t> out(words, 0);
  runtime::CommitBuffers buffers = runtime::CommitBuffers::for_mask_only_shadow();
  for (const auto& e : v.entries()) {
    runtime::ParserStateMap copy = state;
    if (runtime::commit::commit_token_impl(c, copy, buffers, e.id) && !copy.empty() && e.id / 32 < words) {
      out[e.id / 32] |= 1u << (e.id % 32);
    }
  }
  return out;
}

// The vocabulary's (bytes, id) pairs in byte order, for the shared-prefix
// brute force below; the views point into `v`.
using SortedTokens = std::vector<std::pair<std::string_view, uint32_t>>;
inline SortedTokens sorted_tokens(const vocab::Vocab& v) {
  SortedTokens tokens;
  for (const auto& e : v.entries()) {
    tokens.emplace_back(std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()), e.id);
  }
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

// The same mask with shared prefixes: each token is committed from the
// state after its longest token prefix, and a prefix that rejects rejects
// every token it starts, uncommitted. Much faster on a real vocabulary; it
// relies on committing bytes in pieces being the same as at once, so check
// it against `brute_force_mask` on some states.
inline std::vector<uint32_t> brute_force_mask_by_prefixes(const runtime::Constraint& c,
                                                          const runtime::ParserStateMap& state, size_t words,
                                                          const SortedTokens& tokens) {
  std::vector<uint32_t> out(words, 0);
  runtime::CommitBuffers buffers = runtime::CommitBuffers::for_mask_only_shadow();
  // Committed token prefixes of the current token, shortest first; an empty
  // map is a prefix that rejected.
  std::vector<std::pair<std::string_view, runtime::ParserStateMap>> stack;
  for (const auto& [bytes, id] : tokens) {
    if (bytes.empty()) {  // the token commit's own rules for empty tokens
      runtime::ParserStateMap copy = state;
      if (runtime::commit::commit_token_impl(c, copy, buffers, id) && !copy.empty() && id / 32 < words) {
        out[id / 32] |= 1u << (id % 32);
      }
      continue;
    }
    while (!stack.empty() && !bytes.starts_with(stack.back().first)) stack.pop_back();
    if (!stack.empty() && stack.back().second.empty()) continue;  // a rejected prefix
    runtime::ParserStateMap next = stack.empty() ? state : stack.back().second;
    const std::string_view rest = bytes.substr(stack.empty() ? 0 : stack.back().first.size());
    if (!next.empty() && !rest.empty() && !runtime::commit::commit_bytes_impl(c, next, rest, buffers)) {
      next.clear();
    }
    if (!next.empty() && id / 32 < words) out[id / 32] |= 1u << (id % 32);
    stack.emplace_back(bytes, std::move(next));
  }
  return out;
}

// The token ids whose bits are set.
inline std::vector<uint32_t> mask_ones(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> ids;
  for (size_t w = 0; w < words.size(); ++w) {
    for (uint32_t b = 0; b < 32; ++b) {
      if ((words[w] >> b) & 1) ids.push_back(static_cast<uint32_t>(w * 32 + b));
    }
  }
  return ids;
}

// The first eight differing tokens, each "extra" (set in `got` only) or "missing".
inline std::string mask_diff(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
  std::string s;
  size_t shown = 0;
  for (size_t w = 0; w < got.size() && w < want.size() && shown < 8; ++w) {
    const uint32_t d = got[w] ^ want[w];
    for (uint32_t b = 0; b < 32 && shown < 8; ++b) {
      if ((d >> b) & 1) {
        s += " token " + std::to_string(w * 32 + b) + ((got[w] >> b) & 1 ? " extra" : " missing") + ";";
        ++shown;
      }
    }
  }
  return s;
}

}  // namespace zorvane::testing
