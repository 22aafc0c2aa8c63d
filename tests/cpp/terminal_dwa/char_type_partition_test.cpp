// Char-type partitions: the classifier on a table of tokens and its
// invariants over the Llama-3 vocabulary.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/unicode_word_chars.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"

namespace zorvane::terminal_dwa {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CharType, TokenTable) {
  struct Case {
    std::string token;
    int on;   // structural switch on
    int off;  // structural switch off
  } cases[] = {
      {"", 5, 5},        {" ", 5, 5},          {"+", 1, 1},       {" +", 1, 1},
      {"-", 1, 1},       {" -", 7, 1},         {"true", 2, 2},    {"tru", 2, 2},
      {"nullable", 2, 2}, {"f", 2, 2},         {" true", 7, 2},   {"[nu", 7, 1},
      {"\"a", 8, 1},     {"\"_x", 8, 1},       {"\"1", 1, 1},     {"\"", 5, 5},
      {"123", 3, 3},     {" 7", 3, 3},         {"abc", 2, 2},     {"a1", 2, 2},
      {"_", 2, 2},       {" word", 2, 2},      {"\xC3\xA9", 4, 4}, {"\xC2\xB2", 3, 3},
      {"{}", 0, 0},      {"\":", 0, 0},        {"{{", 5, 5},      {"{{{{{{{{{", 6, 6},
      {"++", 5, 5},      {"---------", 6, 6},  {"a-b", 1, 1},     {"\xFF\xFE", 5, 5},
      {"a\xFF", 1, 1},   {"caf\xC3\xA9", 2, 2}, {"\xC3\xA9!", 1, 1}, {"\xE2\x80\x94\xE2\x80\x94", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fast_eval_char_type_regular_partition_with(bytes(c.token), true), c.on)
        << '"' << c.token << '"';
    EXPECT_EQ(fast_eval_char_type_regular_partition_with(bytes(c.token), false), c.off)
        << '"' << c.token << '"';
  }
  EXPECT_TRUE(structural_boundary_lexical_partition_enabled());
  EXPECT_EQ(classify_vocab_char_type(bytes(" true")).value(), 7);
  EXPECT_EQ(vocab_partition_label(0).value(), "p0");
  EXPECT_EQ(vocab_partition_label(8).value(), "p8");
  EXPECT_EQ(vocab_partition_label(12).value(), "p12");
  EXPECT_FALSE(is_json_literal_collision(bytes("")));
  EXPECT_TRUE(is_json_literal_collision(bytes("false2x")));
  EXPECT_FALSE(is_json_literal_collision(bytes("true_")));
  EXPECT_TRUE(is_unicode_alphabetic(0x4E2D));  // a CJK ideograph
  EXPECT_TRUE(is_unicode_numeric(0x0663));     // Arabic-Indic digit three
  EXPECT_FALSE(is_unicode_word_char(0x2014));  // em dash
}

TEST(CharType, EnvironmentRulesDecideAndLabel) {
  auto rules = parse_vocab_partition_rules(std::string_view(R"(["a+", {"regex": "[0-9]+", "name": "num"}])"));
  ASSERT_TRUE(rules);
  auto set = compile_vocab_partition_set(*rules);
  ASSERT_TRUE(set) << set.error().message();
  const struct {
    const char* token;
    int index;
  } cases[] = {{"aaa", 0}, {"12", 1}, {"b", 2}, {"", 2}, {"a1", 2}, {" true", 2}, {"\xFF", 2}};
  for (const auto& c : cases) EXPECT_EQ(classify_vocab_char_type(**set, bytes(c.token)), c.index) << c.token;
  EXPECT_EQ(vocab_partition_label(**set, 0), "rx0:r0");
  EXPECT_EQ(vocab_partition_label(**set, 1), "rx1:num");
  EXPECT_EQ(vocab_partition_label(**set, 2), "rx2:rest");
  EXPECT_EQ(vocab_partition_label(**set, 3), "rx3:unknown");

  // The default set runs the fast classifier, not its rule regexes, which
  // disagree on " +" (a rule-5 match, fast class 1).
  auto defaults = compile_vocab_partition_set(*parse_vocab_partition_rules(std::nullopt));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(classify_vocab_char_type(**defaults, bytes(" +")), 1);
  EXPECT_EQ((*defaults)->classify_by_rules(bytes(" +")), 5);
  EXPECT_EQ(vocab_partition_label(**defaults, 3), "p3");
  EXPECT_EQ(vocab_partition_label(**defaults, 12), "p12");
}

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

std::vector<std::vector<uint8_t>> llama3_tokens() {
  std::vector<std::vector<uint8_t>> out;
  const std::string text = read_gzip(std::string(ZORVANE_TEST_DATA_DIR) + "/llama3-128k.json.gz");
  if (text.empty()) return out;
  const auto json = nlohmann::json::parse(text);
  for (const auto& pair : json["tokens"]) {
    const std::string hex = pair[1].get<std::string>();
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out.push_back(std::move(b));
  }
  return out;
}

bool has(std::span<const uint8_t> t, bool (*pred)(uint8_t)) {
  return std::any_of(t.begin(), t.end(), pred);
}
bool ascii_letter_or_underscore(uint8_t b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_';
}
bool ascii_word(uint8_t b) { return ascii_letter_or_underscore(b) || (b >= '0' && b <= '9'); }
bool structural(uint8_t b) {
  return b == '"' || b == ',' || b == ':' || b == '[' || b == ']' || b == '{' || b == '}';
}

TEST(CharType, Llama3Vocabulary) {
  const auto tokens = llama3_tokens();
  ASSERT_EQ(tokens.size(), 128256u);
  std::array<size_t, 9> counts{};
  for (const auto& t : tokens) {
    const int p = fast_eval_char_type_regular_partition_with(t, true);
    ASSERT_LT(p, 9);
    ++counts[p];
    const int off = fast_eval_char_type_regular_partition_with(t, false);
    EXPECT_LT(off, 7);
    if (p < 7) {
      EXPECT_EQ(off, p);
    }
    switch (p) {
      case 0:
        EXPECT_TRUE(has(t, structural) && !has(t, ascii_word));
        break;
      case 2:
        EXPECT_TRUE(has(t, ascii_letter_or_underscore));
        break;
      case 3:
      case 4:
        EXPECT_FALSE(has(t, ascii_letter_or_underscore));
        break;
      case 5:
      case 6:
        EXPECT_FALSE(has(t, ascii_word));
        EXPECT_EQ(p == 6, t.size() > 8);
        break;
      case 8:
        EXPECT_EQ(t[0], '"');
        break;
      default:
        break;
    }
  }
  for (size_t p = 0; p < counts.size(); ++p) EXPECT_GT(counts[p], 0u) << p;
  // Word tokens dominate a general vocabulary.
  EXPECT_GT(counts[2], tokens.size() / 3);
}

}  // namespace
}  // namespace zorvane::terminal_dwa
