// The decoding workload the runtime benchmarks share: a JSON document of
// `items` records (strings with escapes, numbers, booleans, null, nested
// arrays), cut into tokens by greedy longest match over a vocabulary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zorvane/vocab/vocab.hpp"

namespace zorvane::bench {

inline std::string json_document(int items) {
  std::string s = "{\n  \"items\": [\n";
  for (int i = 0; i < items; ++i) {
    if (i > 0) s += ",\n";
    s += "    {\"id\": " + std::to_string(i * 37) + ", \"name\": \"item number " + std::to_string(i) +
         "\", \"price\": " + std::to_string(i) + ".25, \"tags\": [\"a\", \"b\\n\"], \"ok\": " +
         (i % 2 == 0 ? "true" : "false") + ", \"note\": null}";
  }
  return s + "\n  ],\n  \"count\": " + std::to_string(items) + "\n}\n";
}

// A byte no token spells is skipped, so the loop always ends.
inline std::vector<uint32_t> greedy_tokenize(const vocab::Vocab& v, const std::string& text) {
  std::map<std::string, uint32_t> by_bytes;
  size_t max_len = 0;
  for (const vocab::VocabEntry e : v.entries()) {
    if (e.bytes.empty()) continue;
    std::string s(e.bytes.begin(), e.bytes.end());
    by_bytes.emplace(s, e.id);
    max_len = std::max(max_len, s.size());
  }
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = std::min(max_len, text.size() - i);
    for (; n > 0; --n) {
      if (auto it = by_bytes.find(text.substr(i, n)); it != by_bytes.end()) {
        out.push_back(it->second);
        break;
      }
    }
    i += std::max<size_t>(n, 1);
  }
  return out;
}

}  // namespace zorvane::bench
