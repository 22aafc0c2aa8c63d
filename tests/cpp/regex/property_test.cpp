// Differential tests: the derivative library and the search engine against a
// brute-force matcher on the tree, over every string of up to four symbols of
// a small alphabet; and a fuzz loop over mutated patterns.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zorvane/regex/derivative.hpp"
#include "zorvane/regex/engine.hpp"
#include "zorvane/regex/hir.hpp"
#include "zorvane/regex/parser.hpp"

namespace zorvane::regex {
namespace {

constexpr uint32_t kUnits[] = {'a', 'b', '\n', '\r', 0xE9};

std::string encode(uint32_t c, bool unicode) {
  if (!unicode || c < 0x80) return std::string(1, static_cast<char>(c));
  uint8_t buf[4];
  int n = lexer::encode_utf8(c, buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

std::vector<uint32_t> decode(const std::string& s, bool unicode) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (!unicode || b < 0x80) {
      out.push_back(b);
      ++i;
    } else if (b < 0xE0) {
      out.push_back(((b & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu));
      i += 2;
    } else {
      ADD_FAILURE() << "unexpected wide character";
      return out;
    }
  }
  return out;
}

// Brute force: the set of end positions (bit mask) reachable from the start
// positions `from`.
struct Brute {
  std::vector<uint32_t> u;
  bool unicode;

  size_t n() const { return u.size(); }

  bool look(Look l, size_t p) const {
    auto before = [&](uint32_t c) { return p > 0 && u[p - 1] == c; };
    auto after = [&](uint32_t c) { return p < n() && u[p] == c; };
    switch (l) {
      case Look::Start: return p == 0;
      case Look::End: return p == n();
      case Look::StartLF: return p == 0 || before('\n');
      case Look::EndLF: return p == n() || after('\n');
      case Look::StartCRLF: return p == 0 || before('\n') || (before('\r') && !after('\n'));
      case Look::EndCRLF: return p == n() || after('\r') || (after('\n') && !before('\r'));
      default: return false;
    }
  }

  uint32_t run(const Hir& h, uint32_t from) const {
    uint32_t out = 0;
    switch (h.kind) {
      case HirKind::Empty: return from;
      case HirKind::Literal: {
        auto lit = decode(h.literal, unicode);
        for (size_t p = 0; p <= n(); ++p) {
          if (!((from >> p) & 1) || p + lit.size() > n()) continue;
          if (std::equal(lit.begin(), lit.end(), u.begin() + static_cast<long>(p))) {
            out |= 1u << (p + lit.size());
          }
        }
        return out;
      }
      case HirKind::Class:
        for (size_t p = 0; p < n(); ++p) {
          if (!((from >> p) & 1)) continue;
          for (const auto& r : h.ranges) {
            if (u[p] >= r.lo && u[p] <= r.hi) out |= 1u << (p + 1);
          }
        }
        return out;
      case HirKind::Look:
        for (size_t p = 0; p <= n(); ++p) {
          if (((from >> p) & 1) && look(h.look, p)) out |= 1u << p;
        }
        return out;
      case HirKind::Repetition: {
        uint32_t cur = from;
        if (h.min == 0) out = from;
        const uint32_t cap = h.max ? *h.max : h.min + 40;
        for (uint32_t i = 1; i <= cap; ++i) {
          cur = run(h.subs[0], cur);
          if (i >= h.min) out |= cur;
          if (cur == 0) break;
        }
        return out;
      }
      case HirKind::Capture: return run(h.subs[0], from);
      case HirKind::Concat:
        for (const auto& s : h.subs) from = run(s, from);
        return from;
      case HirKind::Alternation:
        for (const auto& s : h.subs) out |= run(s, from);
        return out;
    }
    return 0;
  }
};

class Gen {
 public:
  Gen(uint32_t seed, bool unicode) : rng_(seed), unicode_(unicode) {}

  Hir any(int depth) {
    const int pick = depth <= 0 ? roll(4) : roll(10);
    switch (pick) {
      case 0: {
        std::string s;
        for (int k = 0, len = 1 + roll(2); k < len; ++k) s += encode(unit(), unicode_);
        return Hir::lit(s);
      }
      case 1: return klass();
      case 2: return Hir::look_of(kLooks[roll(6)]);
      case 3: return unicode_ ? Hir::unicode_class({{0, 9}, {11, 0x10FFFF}}) : Hir::byte_class_of({{0, 9}, {11, 255}});
      case 4:
      case 5: {
        Hir sub = any(depth - 1);
        const uint32_t min = static_cast<uint32_t>(roll(3));
        std::optional<uint32_t> max;
        if (roll(2)) max = min + static_cast<uint32_t>(roll(3));
        return Hir::repetition(min, max, roll(2) == 0, std::move(sub));
      }
      case 6: return Hir::capture(1, std::nullopt, any(depth - 1));
      case 7:
      case 8: {
        std::vector<Hir> parts;
        for (int k = 0, len = 2 + roll(2); k < len; ++k) parts.push_back(any(depth - 1));
        return Hir::concat(std::move(parts));
      }
      default: {
        std::vector<Hir> parts;
        for (int k = 0, len = 2 + roll(2); k < len; ++k) parts.push_back(any(depth - 1));
        return Hir::alternation(std::move(parts));
      }
    }
  }

 private:
  static constexpr Look kLooks[] = {Look::Start, Look::End, Look::StartLF, Look::EndLF,
                                    Look::StartCRLF, Look::EndCRLF};
  std::mt19937 rng_;
  bool unicode_;

  int roll(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  uint32_t unit() { return kUnits[roll(5)]; }

  Hir klass() {
    std::vector<ClassRange> r;
    for (uint32_t c : kUnits) {
      if (roll(2)) r.push_back({c, c});
    }
    if (roll(3) == 0) {
      // Negated: everything but the chosen units.
      std::vector<ClassRange> neg;
      uint32_t next = 0;
      std::sort(r.begin(), r.end(), [](auto a, auto b) { return a.lo < b.lo; });
      for (auto x : r) {
        if (x.lo > next) neg.push_back({next, x.lo - 1});
        next = x.hi + 1;
      }
      neg.push_back({next, unicode_ ? 0x10FFFFu : 0xFFu});
      r = neg;
    }
    return unicode_ ? Hir::unicode_class(r) : Hir::byte_class_of(r);
  }
};

std::vector<std::string> strings(bool unicode) {
  std::vector<std::vector<uint32_t>> all{{}};
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].size() == 4) continue;
    for (uint32_t c : kUnits) {
      auto next = all[i];
      next.push_back(c);
      all.push_back(next);
    }
  }
  std::vector<std::string> out;
  for (const auto& v : all) {
    std::string s;
    for (uint32_t c : v) s += encode(c, unicode);
    out.push_back(s);
  }
  return out;
}

void differential(bool unicode, uint32_t seed, int count) {
  Gen gen(seed, unicode);
  const auto texts = strings(unicode);
  size_t full_hits = 0, search_hits = 0, total = 0;
  for (int i = 0; i < count; ++i) {
    const Hir h = gen.any(3);
    const std::string pattern = print(h);
    auto back = parse(pattern, ParseOptions{unicode});
    ASSERT_TRUE(back.has_value()) << pattern << ": " << back.error().text();
    auto full = parse_regex_expr(pattern, ParseOptions{unicode}, Anchoring::Full);
    auto search = parse_regex_expr(pattern, ParseOptions{unicode}, Anchoring::Search);
    ASSERT_TRUE(full && search) << pattern;
    auto full_dfa = LazyDfa::compile(*full, 1000000);
    auto search_dfa = LazyDfa::compile(*search, 1000000);
    std::shared_ptr<Matcher> engine;
    if (unicode) engine = *Matcher::compile(pattern);
    for (const auto& s : texts) {
      Brute brute{decode(s, unicode), unicode};
      const uint32_t ends = brute.run(h, 1u);
      const bool want_full = (ends >> brute.n()) & 1;
      const bool want_search = brute.run(h, (2u << brute.n()) - 1) != 0;
      full_hits += want_full;
      search_hits += want_search;
      ++total;
      ASSERT_EQ(*full_dfa->matches(s), want_full) << "full /" << pattern << "/ on " << testing::PrintToString(s);
      ASSERT_EQ(*search_dfa->matches(s), want_search)
          << "search /" << pattern << "/ on " << testing::PrintToString(s);
      if (engine) {
        ASSERT_EQ(*engine->is_match(s), want_search) << "engine /" << pattern << "/ on " << testing::PrintToString(s);
      }
    }
  }
  // The random expressions are neither trivially empty nor trivially full.
  EXPECT_GT(full_hits, total / 50);
  EXPECT_LT(search_hits, total - total / 50);
  EXPECT_LT(full_hits, search_hits);
}

TEST(RegexProperty, UnicodeModeAgreesWithBruteForce) { differential(true, 7, 100); }
TEST(RegexProperty, ByteModeAgreesWithBruteForce) { differential(false, 11, 150); }

TEST(RegexProperty, ComplementAndConjunctionAgreeWithBruteForce) {
  Gen gen(23, false);
  const auto texts = strings(false);
  for (int i = 0; i < 60; ++i) {
    const Hir x = gen.any(2);
    const Hir y = gen.any(2);
    auto b = std::make_shared<ExprBuilder>();
    auto ex = b->from_hir(x);
    auto ey = b->from_hir(y);
    ASSERT_TRUE(ex && ey);
    const ExprId both[] = {*ex, b->complement(*ey)};
    auto dfa = LazyDfa::compile(RegexExpr{b, b->conjunction(both)}, 1000000);
    for (const auto& s : texts) {
      Brute brute{decode(s, false), false};
      const bool in_x = (brute.run(x, 1u) >> brute.n()) & 1;
      const bool in_y = (brute.run(y, 1u) >> brute.n()) & 1;
      ASSERT_EQ(*dfa->matches(s), in_x && !in_y) << print(x) << " minus " << print(y) << " on "
                                                 << testing::PrintToString(s);
    }
  }
}

TEST(RegexProperty, FuzzMutatedPatterns) {
  const std::vector<std::string> seeds = {
      R"(^\d{4}-\d{2}-\d{2}$)", R"([a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", R"((?i)\p{L}+|\P{N}*?)",
      R"((?m)^(a|b){2,5}?$)",   R"([^\x00-\x1F"\\]|\\u[0-9A-Fa-f]{4})",    R"((?x) a # c
 [[:alpha:]] )",
      R"((?P<n>x)(?:y)*\A\z)",  R"([\s\S]|.|\u00e9\/)",
  };
  const std::string pieces[] = {"(", ")", "[", "]", "{", "}", "{2,3}", "*", "+", "?", "|", "^", "$",
                                "\\", "\\d", "\\p{L}", "(?i)", "(?:", "[^", "-", "a", "\xC3\xA9",
                                "\xFF", "\\x{41}", "{1000000}", "&&", ".", "(?s)", "\\b"};
  std::mt19937 rng(99);
  int parsed = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string p = seeds[rng() % seeds.size()];
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 4); k < edits; ++k) {
      const size_t at = p.empty() ? 0 : rng() % (p.size() + 1);
      switch (rng() % 3) {
        case 0: p.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 1: if (at < p.size()) p.erase(at, 1 + rng() % 3); break;
        default: if (at < p.size()) p[at] = pieces[rng() % std::size(pieces)][0]; break;
      }
    }
    for (bool unicode : {true, false}) {
      auto h = parse(p, ParseOptions{unicode});
      if (!h) {
        EXPECT_LE(h.error().offset, p.size()) << p;
        continue;
      }
      ++parsed;
      const std::string text = print(*h);
      auto back = parse(text, ParseOptions{unicode});
      ASSERT_TRUE(back.has_value()) << p << " printed as " << text << ": " << back.error().text();
      ASSERT_EQ(*back, *h) << p << " printed as " << text;
      auto e = parse_regex_expr(p, ParseOptions{unicode}, Anchoring::Search);
      if (!e) continue;
      auto dfa = LazyDfa::compile(*e, 500);
      ASSERT_TRUE(dfa.has_value());
      for (const char* s : {"", "2024-01-02", "a@b.co", "\xC3\xA9x\n"}) (void)dfa->matches(s);
      (void)is_empty(*e, 200);
    }
  }
  EXPECT_GT(parsed, 300);
}

}  // namespace
}  // namespace zorvane::regex
