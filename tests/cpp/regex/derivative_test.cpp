#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "zorvane/regex/derivative.hpp"

namespace zorvane::regex {
namespace {

constexpr uint64_t kWorkLimit = 1000000;

RegexExpr bytes_regex(std::string_view p, std::shared_ptr<ExprBuilder> b = nullptr) {
  auto r = parse_regex_expr(p, ParseOptions{false}, Anchoring::Full, std::move(b));
  EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error());
  return *r;
}

// The complete byte-class DFA a caller builds from the lazy one: breadth-first
// from the initial state, at most `max_states` states.
struct FullDfa {
  size_t classes = 0;
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<uint32_t> transitions;
  std::vector<bool> accepting;

  bool matches(std::string_view s) const {
    uint32_t st = 0;
    for (char c : s) st = transitions[st * classes + byte_to_class[static_cast<uint8_t>(c)]];
    return accepting[st];
  }
  bool finite() const {
    // Live states: those that reach acceptance; a cycle among them means infinite.
    const size_t n = accepting.size();
    std::vector<bool> live(accepting.begin(), accepting.end());
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t s = 0; s < n; ++s) {
        for (size_t c = 0; c < classes && !live[s]; ++c) {
          if (live[transitions[s * classes + c]]) live[s] = changed = true;
        }
      }
    }
    std::vector<int> color(n, 0);
    std::function<bool(size_t)> cyclic = [&](size_t s) {
      color[s] = 1;
      for (size_t c = 0; c < classes; ++c) {
        size_t t = transitions[s * classes + c];
        if (!live[t]) continue;
        if (color[t] == 1 || (color[t] == 0 && cyclic(t))) return true;
      }
      color[s] = 2;
      return false;
    };
    return !live[0] || !cyclic(0);
  }
};

std::expected<FullDfa, std::string> explore(const RegexExpr& re, size_t max_states = 65536) {
  auto lazy = LazyDfa::compile(re, kWorkLimit);
  if (!lazy) return std::unexpected(lazy.error());
  FullDfa d;
  d.classes = lazy->alphabet_size();
  d.byte_to_class = lazy->byte_to_class();
  std::vector<uint8_t> rep(d.classes, 0);
  for (int b = 255; b >= 0; --b) rep[d.byte_to_class[b]] = static_cast<uint8_t>(b);
  for (uint32_t s = 0; s < lazy->state_count(); ++s) {
    d.accepting.push_back(lazy->is_accepting(s));
    for (size_t c = 0; c < d.classes; ++c) {
      auto t = lazy->successor(s, rep[c]);
      if (!t) return std::unexpected(t.error());
      d.transitions.push_back(*t);
    }
    if (lazy->state_count() > max_states) return std::unexpected(std::string("too many states"));
  }
  return d;
}

std::vector<std::string> all_strings(const std::string& alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (char c : alphabet) out.push_back(out[i] + c);
  }
  return out;
}

TEST(RegexDerivative, BuilderHashConsesNormalForms) {
  auto b = std::make_shared<ExprBuilder>();
  const ExprId a = b->byte_range('a', 'a');
  const ExprId c = b->byte_range('c', 'c');
  const ExprId ac[] = {a, c};
  const ExprId ca[] = {c, a};
  EXPECT_EQ(b->alternation(ac), b->alternation(ca));
  // Byte sets of an alternation merge into one set.
  EXPECT_EQ(b->kind(b->alternation(ac)), ExprKind::Bytes);
  EXPECT_EQ(b->complement(b->complement(a)), a);
  EXPECT_EQ(b->concat(ExprBuilder::kEpsilon, a), a);
  EXPECT_EQ(b->concat(ExprBuilder::kNothing, a), ExprBuilder::kNothing);
  const ExprId none[] = {a, ExprBuilder::kNothing};
  EXPECT_EQ(b->conjunction(none), ExprBuilder::kNothing);
  EXPECT_EQ(b->repeat(b->byte_range(0, 255), 0, std::nullopt), ExprBuilder::kTop);
  // Counted repetitions are one node whatever the count.
  const size_t before = b->size();
  b->repeat(a, 100000, 100000);
  EXPECT_EQ(b->size(), before + 1);
  // The same pattern parsed twice is the same id.
  auto x = b->parse("ab|cd*", ParseOptions{}, Anchoring::Full);
  auto y = b->parse("cd*|ab", ParseOptions{}, Anchoring::Full);
  EXPECT_EQ(*x, *y);
}

TEST(RegexDerivative, PartitionDfaVectors) {
  // [\x00-\xFF]* in byte mode accepts every byte string and is infinite.
  auto all = explore(bytes_regex(R"([\x00-\xFF]*)"));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->classes, 1u);
  EXPECT_TRUE(all->matches(""));
  EXPECT_TRUE(all->matches("\xFF\x80\x00"));
  EXPECT_FALSE(all->finite());
  // (?s:.)* in byte mode takes invalid UTF-8 too.
  auto dot = explore(bytes_regex("(?s:.)*"));
  ASSERT_TRUE(dot.has_value());
  EXPECT_TRUE(dot->matches("\xC3\x28\xFF"));
  // A language intersected with its complement is empty, hence finite.
  auto b = std::make_shared<ExprBuilder>();
  RegexExpr l = bytes_regex("a+b", b);
  RegexExpr notl{b, b->complement(l.id)};
  auto empty = intersect(l, notl);
  ASSERT_TRUE(empty.has_value());
  auto e = explore(*empty);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->finite());
  EXPECT_EQ(is_empty(*empty, 10000), true);
  // "abc" is finite, "a+" is not.
  EXPECT_TRUE(explore(bytes_regex("abc"))->finite());
  EXPECT_FALSE(explore(bytes_regex("a+"))->finite());
  EXPECT_TRUE(explore(bytes_regex("abc"))->matches("abc"));
  EXPECT_FALSE(explore(bytes_regex("abc"))->matches("ab"));
}

TEST(RegexDerivative, DeterminisationBlowUpIsBounded) {
  // The 17th byte from the end must be "a": 2^17 DFA states. Exploration
  // stops at the caller's state bound or at the work limit, never hangs.
  auto r = explore(bytes_regex("(?s:.)*a(?s:.){16}"), 65536);
  ASSERT_FALSE(r.has_value());
  auto tight = LazyDfa::compile(bytes_regex("(?s:.)*a(?s:.){16}"), 100);
  ASSERT_TRUE(tight.has_value());
  std::string err;
  for (uint32_t s = 0; s < tight->state_count() && err.empty(); ++s) {
    for (int b : {'a', 'b'}) {
      auto t = tight->successor(s, static_cast<uint8_t>(b));
      if (!t) {
        err = t.error();
        break;
      }
    }
  }
  EXPECT_EQ(err, "work limit of 100 derivative steps exceeded");
}

TEST(RegexDerivative, DefaultPartitionRulesCompileAndSplitTheBytes) {
  // The nine default vocabulary partition rules, in rule order.
  const std::string collision =
      "(?:t|tr|tru|true[A-Za-z0-9]*|f|fa|fal|fals|false[A-Za-z0-9]*|n|nu|nul|null[A-Za-z0-9]*)";
  const std::vector<std::string> rules = {
      R"("[A-Za-z_][\x00-\xFF]*)",
      "(?: " + collision + "|\\[" + collision + "| -)",
      R"( ?[A-Za-z0-9_\x80-\xFF]*[A-Za-z_][A-Za-z0-9_\x80-\xFF]*)",
      R"( ?[0-9]+)",
      R"( ?[0-9\x80-\xFF]+)",
      R"((?:[^"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{9,}|\n{9,}|:{9,}|\{{9,}| {9,}|,{9,}|\+{9,}|-{9,}))",
      R"((?:|[^"\:\[\]\{\},A-Za-z0-9_\x80-\xFF]{1,8}|\n{1,8}|:{1,8}|\{{1,8}| {1,8}|,{1,8}|\+{2,8}|-{2,8}|[^A-Za-z0-9_+\-\x80-\xFF]))",
      R"([^A-Za-z0-9_+\-\x80-\xFF]+)",
      R"([\x00-\xFF]*)",
  };
  auto b = std::make_shared<ExprBuilder>();
  std::vector<ExprId> ids;
  std::vector<FullDfa> effective;
  for (const auto& r : rules) {
    auto e = b->parse(r, ParseOptions{false}, Anchoring::Full);
    ASSERT_TRUE(e.has_value()) << r << ": " << e.error();
    // Effective language: this rule and no earlier one.
    ExprId eff = *e;
    if (!ids.empty()) {
      const ExprId parts[] = {*e, b->complement(b->alternation(ids))};
      eff = b->conjunction(parts);
    }
    ids.push_back(*e);
    auto d = explore(RegexExpr{b, eff});
    ASSERT_TRUE(d.has_value()) << r << ": " << d.error();
    effective.push_back(std::move(*d));
  }
  // Every short string over a mixed alphabet falls in exactly one partition,
  // and it is the first rule (tried in order) that matches it.
  std::vector<FullDfa> own;
  for (ExprId id : ids) own.push_back(*explore(RegexExpr{b, id}));
  for (const auto& s : all_strings(" \"a1:-\xC3", 3)) {
    size_t first = own.size();
    for (size_t k = 0; k < own.size() && first == own.size(); ++k) {
      if (own[k].matches(s)) first = k;
    }
    for (size_t k = 0; k < effective.size(); ++k) {
      EXPECT_EQ(effective[k].matches(s), k == first) << "rule " << k << " on '" << s << "'";
    }
  }
}

TEST(RegexDerivative, PatternPropertyDisjointness) {
  // Search-form patterns: ^a and ^b never meet, ^a and a do.
  auto check = [](const char* p, const char* q) {
    auto b = std::make_shared<ExprBuilder>();
    auto x = parse_regex_expr(p, ParseOptions{}, Anchoring::Search, b);
    auto y = parse_regex_expr(q, ParseOptions{}, Anchoring::Search, b);
    auto both = intersect(*x, *y);
    return is_empty(*both, 10000);
  };
  EXPECT_EQ(check("^a", "^b"), true);
  EXPECT_EQ(check("^a", "a"), false);
  EXPECT_EQ(check("^[0-9]+$", "^[a-z]+$"), true);
  EXPECT_EQ(check("x$", "^x"), false);
  EXPECT_EQ(check("^\\p{Lu}", "^[a-z]"), true);
  // A budget too small to decide is an error, not an answer.
  auto b = std::make_shared<ExprBuilder>();
  auto x = parse_regex_expr("^(?:a|b)*a(?:a|b){12}$", ParseOptions{}, Anchoring::Search, b);
  auto y = parse_regex_expr("^(?:a|b)*b(?:a|b){12}$", ParseOptions{}, Anchoring::Search, b);
  auto both = intersect(*x, *y);
  auto r = is_empty(*both, 10000);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("work limit of 10000"), std::string::npos);
  // Expressions of different builders are refused.
  auto other = parse_regex_expr("a", ParseOptions{}, Anchoring::Search);
  EXPECT_FALSE(intersect(*x, *other).has_value());
}

TEST(RegexDerivative, AssertionsAreExact) {
  auto full = [](const char* p, std::string_view s) {
    auto r = parse_regex_expr(p, ParseOptions{}, Anchoring::Full);
    auto d = LazyDfa::compile(*r, kWorkLimit);
    return *d->matches(s);
  };
  EXPECT_TRUE(full("a^b|ab", "ab"));
  EXPECT_FALSE(full("a^b", "ab"));
  EXPECT_TRUE(full("(?m)a$\\n^b", "a\nb"));
  EXPECT_FALSE(full("(?m)a$b", "ab"));
  EXPECT_TRUE(full("(?mR)a$\\r\\n^b", "a\r\nb"));
  EXPECT_FALSE(full("(?mR)a\\r^\\nb", "a\r\nb"));  // no line start between \r and \n
  EXPECT_TRUE(full("(^|a){2}", "a"));
  EXPECT_TRUE(full("(a|$){3}", "a"));
  EXPECT_TRUE(full("(a|^){3}", "aa"));
  EXPECT_FALSE(full("(a|^){3}", "aaaa"));
  EXPECT_FALSE(full("(a|^){2}", "a^a"));
  // Word boundaries are refused.
  EXPECT_FALSE(parse_regex_expr("\\bx", ParseOptions{}, Anchoring::Full).has_value());
}

TEST(RegexDerivative, AlphabetClassesFollowTheByteSets) {
  auto r = parse_regex_expr("[a-c]x|[b-d]", ParseOptions{}, Anchoring::Full);
  auto d = LazyDfa::compile(*r, kWorkLimit);
  // Classes: a, b-c, d, x, everything else.
  EXPECT_EQ(d->alphabet_size(), 5u);
  const auto& m = d->byte_to_class();
  EXPECT_EQ(m['b'], m['c']);
  EXPECT_NE(m['a'], m['b']);
  EXPECT_EQ(m[0], 0);
  EXPECT_EQ(m['e'], m[0]);
  // Line anchors give "\n" and "\r" classes of their own.
  auto line = parse_regex_expr("(?m)^a", ParseOptions{}, Anchoring::Search);
  auto ld = LazyDfa::compile(*line, kWorkLimit);
  EXPECT_NE(ld->byte_to_class()['\n'], ld->byte_to_class()[0]);
  EXPECT_NE(ld->byte_to_class()['\r'], ld->byte_to_class()[0]);
}

}  // namespace
}  // namespace zorvane::regex
