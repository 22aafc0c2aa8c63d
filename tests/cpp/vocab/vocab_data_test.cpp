// Builds the vocabulary and its prefix tree from a real 128k-token table and
// checks them against brute-force scans of the same table.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "zorvane/vocab/vocab.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::vocab {
namespace {

std::string read_gzip(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(file);
  return out;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct Llama3 {
  std::vector<TokenBytes> tokens;
  std::vector<TokenId> special;
};

const Llama3& llama3() {
  static const Llama3 data = [] {
    Llama3 d;
    const std::string text = read_gzip(std::string(ZORVANE_TEST_DATA_DIR) + "/llama3-128k.json.gz");
    if (text.empty()) return d;
    auto json = nlohmann::json::parse(text);
    for (const auto& pair : json["tokens"]) {
      d.tokens.emplace_back(pair[0].get<TokenId>(), from_hex(pair[1].get<std::string>()));
    }
    d.special = json["special_token_ids"].get<std::vector<TokenId>>();
    return d;
  }();
  return data;
}

TEST(VocabData, Llama3VocabularyAndPrefixTree) {
  const Llama3& data = llama3();
  ASSERT_EQ(data.tokens.size(), 128256u);

  // Regular tokens as bytes; control tokens exact-only.
  std::set<TokenId> special(data.special.begin(), data.special.end());
  std::vector<TokenBytes> regular;
  for (const auto& t : data.tokens) {
    if (!special.count(t.first)) regular.push_back(t);
  }
  Vocab vocab = Vocab::new_with_exact_token_ids(regular, data.special);
  EXPECT_EQ(vocab.entries().size(), 128000u);
  EXPECT_EQ(vocab.exact_only_token_ids().size(), 256u);
  EXPECT_EQ(vocab.max_token_id(), 127999u);
  const auto hello = vocab.get(9906);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(std::string(hello->begin(), hello->end()), "Hello");
  EXPECT_TRUE(vocab.token(128009).has_value());
  EXPECT_FALSE(vocab.get(128009).has_value());
  size_t longest = 0;
  for (const auto& t : regular) longest = std::max(longest, t.second.size());
  EXPECT_EQ(vocab.max_token_byte_len(), longest);

  std::vector<PrefixTreeEntry> entries;
  for (VocabEntry e : vocab.iter()) entries.emplace_back(e.id, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end()));
  VocabPrefixTree tree = VocabPrefixTree::build_owned(entries);
  EXPECT_EQ(tree.root.reachable_token_ids.count(), 128000u);
  EXPECT_EQ(tree.max_token_id, 127999u);

  // The tree built from reversed input is the same (no duplicate strings here).
  std::vector<PrefixTreeEntry> reversed(entries.rbegin(), entries.rend());
  VocabPrefixTree again = VocabPrefixTree::build_owned(reversed);
  EXPECT_EQ(again.root.debug(), tree.root.debug());

  const std::string byte_sets[] = {" ", "\n", "{}", "xyzXYZ", std::string("\xC3\xE2", 2), "0123456789"};
  for (const std::string& bytes : byte_sets) {
    SCOPED_TRACE(bytes);
    PrefixTreeByteSet set{};
    for (unsigned char c : bytes) set[c >> 6] |= uint64_t{1} << (c & 63);
    auto got = tree.token_ids_with_proper_prefix_byte(set, UINT64_MAX);
    ASSERT_TRUE(got.has_value());
    std::vector<uint64_t> expected;
    for (const auto& [id, token] : entries) {
      bool hit = false;
      for (size_t i = 0; i + 1 < token.size(); ++i) {
        if (bytes.find(static_cast<char>(token[i])) != std::string::npos) hit = true;
      }
      if (hit) expected.push_back(id);
    }
    std::sort(got->begin(), got->end());
    EXPECT_EQ(*got, expected);
    // One unit short of the work the full answer needed fails.
    if (!expected.empty()) {
      uint64_t lo = 0, hi = UINT64_MAX;
      while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (tree.token_ids_with_proper_prefix_byte(set, mid)) hi = mid; else lo = mid + 1;
      }
      EXPECT_FALSE(tree.token_ids_with_proper_prefix_byte(set, lo - 1).has_value());
      EXPECT_GE(lo, expected.size());
    }
  }
}

}  // namespace
}  // namespace zorvane::vocab
