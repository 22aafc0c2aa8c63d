#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zorvane/regex/engine.hpp"
#include "../../../bench/regex/format_regexes.hpp"

namespace zorvane::regex {
namespace {

bool search(const char* pattern, std::string_view text) {
  auto m = Matcher::compile(pattern);
  EXPECT_TRUE(m.has_value()) << pattern << ": " << (m ? "" : m.error());
  auto r = (*m)->is_match(text);
  EXPECT_TRUE(r.has_value()) << r.error();
  return *r;
}

TEST(RegexEngine, UnanchoredSearch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      {"^abc$", "abc", true},
      {"^abc$", "abcd", false},
      {"(?m)^b$", "a\nb\nc", true},
      {"^b$", "a\nb\nc", false},
      {R"(\d+)", "x\xD9\xA3y", true},  // Arabic-Indic three: \d is Unicode as written
      {R"(^\w+$)", "caf\xC3\xA9", true},
      {R"(\p{Greek})", "abc\xCF\x80", true},
      {"(?i)STRASSE", "strasse", true},
      {"x{3}", "xx", false},
      {"", "", true},
      {"a|", "zzz", true},
      {"[^\\s\\S]", "abc", false},
      {R"(^(?:\+|-)?\d{1,3}$)", "+123", true},
      {R"(^(?:\+|-)?\d{1,3}$)", "+1234", false},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
}

TEST(RegexEngine, CompileErrors) {
  auto bad = Matcher::compile("a(b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "regex parse error at offset 1: unclosed group");
  auto word = Matcher::compile("\\bfoo");
  ASSERT_FALSE(word.has_value());
  EXPECT_NE(word.error().find("word boundary"), std::string::npos);
  // Over the size limit the text names it, as the lowering expects.
  auto big = Matcher::compile(R"(\p{L}\p{N}\p{Greek}\p{Han})", EngineOptions{500});
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("Compiled regex exceeds size limit"), std::string::npos);
  // Growth while matching is bounded the same way.
  auto grow = Matcher::compile("a(?s:.){20}c", EngineOptions{200});
  ASSERT_TRUE(grow.has_value());
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 4000; ++i) {
    x = x * 1103515245u + 12345u;
    text.push_back((x >> 16) & 1 ? 'a' : 'b');
  }
  auto r = (*grow)->is_match(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("Compiled regex exceeds size limit"), std::string::npos);
}

TEST(RegexEngine, LongTextsAndCountsStayLinear) {
  auto m = Matcher::compile("a{1000}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->is_match(std::string(999, 'a')), false);
  EXPECT_EQ((*m)->is_match("x" + std::string(1000, 'a')), true);
  // Catastrophic-backtracking shapes are linear here.
  auto evil = Matcher::compile("^(a+)+$");
  EXPECT_EQ((*evil)->is_match(std::string(20000, 'a') + "!"), false);
}

TEST(RegexEngine, SharedAcrossThreads) {
  auto m = Matcher::compile(R"([a-z]+@[a-z]+\.com)");
  ASSERT_TRUE(m.has_value());
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) hits[t] += *(*m)->is_match(i % 2 ? "mail bob@site.com" : "nope") ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 100);
}

TEST(RegexEngine, FormatRegexes) {
  auto format = [](const char* name) {
    for (const auto& f : bench_data::kFormats) {
      if (std::string_view(f.name) == name) {
        auto m = Matcher::compile(std::string("^(?:") + f.regex + ")$");
        EXPECT_TRUE(m.has_value()) << name;
        return *m;
      }
    }
    ADD_FAILURE() << name;
    return std::shared_ptr<Matcher>();
  };
  for (const auto& f : bench_data::kFormats) EXPECT_EQ(*format(f.name)->is_match(f.sample), true) << f.name;
  struct Case {
    const char* format;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"date", "2023-02-29", false}, {"date", "2000-02-29", true}, {"date", "1900-02-29", false},
      {"date", "2024-02-29", true},  {"date-time", "2024-01-01T00:00:60Z", true},
      {"date-time", "2024-01-01t00:00:00+23:59", true}, {"ipv6", "::", true}, {"ipv6", "1::", true},
      {"ipv4", "01.2.3.4", false},   {"ipv4", "0.2.3.4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(*format(c.format)->is_match(c.text), c.match) << c.format << " " << c.text;
  EXPECT_EQ(*format("hostname")->is_match(std::string(64, 'a')), false);
  EXPECT_EQ(*format("hostname")->is_match(std::string(63, 'a')), true);
}

}  // namespace
}  // namespace zorvane::regex
