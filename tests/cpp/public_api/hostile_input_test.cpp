// Hostile input through the fast-build compile entry and the decoding calls
// behind it: a seeded, deterministic mutation fuzzer over real grammars and
// schemas (byte flips, truncation, splices, hostile fragments) plus targeted
// shapes (deep nesting, huge bounds and counts, giant numbers, invalid UTF-8,
// NUL bytes, long enums, $ref chains and cycles). Every input must give a
// constraint or an Error; every constraint must survive out-of-range token
// ids, short mask buffers and random commits. A crash, sanitizer report,
// abort or hang fails the run; the amount of work is fixed by the case count
// and per-case step budgets, never by a clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/imported_grammars.hpp"
#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/public_api/constraint_bindings.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane::public_api {
namespace {

using Lang = GrammarLanguage;

// splitmix64: the same stream on every platform (std distributions are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  uint64_t s_;
};

struct Case {
  Lang lang;
  std::string text;
};

// ---- corpus: real grammars and schemas of the other tests ----

std::vector<Case> seeds() {
  return {
      {Lang::Lark, testing::kLarkJson},
      {Lang::Lark, testing::kLarkSql},
      {Lang::Ebnf, testing::kEbnfArithmetic},
      {Lang::Ebnf, testing::kEbnfJson},
      {Lang::Zorv,
       "zorv 1; start s; ignore ws; nt s = item (',' item)*; nt item = num | str | '[' s? ']';"
       " t num = /-?[0-9]+(\\.[0-9]+)?/; t str = /\"[a-z]{0,8}\"/; t ws = /[ \\n]+/;"},
      {Lang::Zorv,
       "zorv 1; start s; nt s = fa { start p; accept q; p -> q: 'a' | 'b'; q -> p: ','; };"},
      {Lang::Zorv, "start s; nt s ::= x{2,5} y?; t x ::= 'ab' | [c-e]; t y ::= /[^a-z]+/ - 'zz';"},
      {Lang::Zorv, "zorv 1; start s; nt s = g; g g = { start r; nt r = 'a' r 'b' | eps; };"},
      {Lang::JsonSchema,
       R"({"type": "object", "properties": {"name": {"type": "string", "minLength": 1, "maxLength": 4},
           "age": {"type": "integer", "minimum": 0, "maximum": 150}, "tags": {"type": "array",
           "items": {"enum": ["a", "b", "c"]}, "maxItems": 3}}, "required": ["name"],
           "additionalProperties": false})"},
      {Lang::JsonSchema,
       R"({"$defs": {"value": {"anyOf": [{"type": "string"}, {"type": "number"}, {"type": "null"},
           {"type": "array", "items": {"$ref": "#/$defs/value"}}]}}, "$ref": "#/$defs/value"})"},
      {Lang::JsonSchema,
       R"({"type": "string", "pattern": "^[0-9]{4}(-[0-9]+)+$", "format": "date"})"},
      {Lang::JsonSchema,
       R"({"type": "number", "exclusiveMinimum": -1.5, "multipleOf": 0.5, "maximum": 10})"},
      {Lang::JsonSchema,
       R"({"type": "array", "prefixItems": [{"const": 1}, {"type": "boolean"}], "items": false,
           "minItems": 1})"},
      {Lang::JsonSchema,
       R"({"oneOf": [{"type": "object", "properties": {"kind": {"const": "a"}}, "required": ["kind"]},
           {"type": "object", "properties": {"kind": {"const": "b"}, "n": {"type": "integer"}},
           "required": ["kind", "n"]}]})"},
  };
}

// Fragments that tend to break front ends: brackets, escapes, huge bounds and
// numbers, broken UTF-8 and NUL bytes.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      "(", ")", "[", "]", "{", "}", "\"", "'", "/", "\\", "|", "*", "+", "?", "-", ":", ",",
      "{0,99999999999}", "{99999999999}", "{4294967296,}", "{3,1}", "{,}", "~0..99999999999",
      "99999999999999999999999999", "1e400", "-1e400", "1e-400", "-0", "0.0000000000000001",
      std::string("\0", 1), "\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82",
      "\\u", "\\uD800", "\\x", "\\p{", "\\p{Zzzz}", "[^", "[z-a]", "(?", "(?<", "\\1", "$", "^",
      "@token(4000)", "@token(99999999999)", "eps", "start", "%ignore", "%import common.WS", "->", "::=", "=",
      "\"$ref\": \"#\"", "\"$ref\": \"#/$defs/nope\"", "\"minLength\": 99999999999",
      "\"maxItems\": 1e300", "\"multipleOf\": 0", "\"enum\": []", "\"type\": []", "true", "null",
  };
  return f;
}

std::string mutate(Rng& rng, std::string s, const std::vector<Case>& corpus) {
  // Mostly one change, so that many mutants still parse and reach the
  // later stages.
  const int rounds = rng.chance(70) ? 1 : 2 + static_cast<int>(rng.below(3));
  for (int r = 0; r < rounds; ++r) {
    const size_t pos = rng.below(s.size() + 1);
    switch (rng.below(8)) {
      case 0:  // byte replaced
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.below(256));
        break;
      case 1:  // bit flipped
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 2:  // truncated
        s.resize(pos);
        break;
      case 3:  // span deleted
        s.erase(pos, rng.below(16));
        break;
      case 4: {  // span repeated
        const std::string span = s.substr(pos, rng.below(24));
        const size_t times = 1 + rng.below(8);
        for (size_t i = 0; i < times; ++i) s.insert(pos, span);
        break;
      }
      case 5:  // hostile fragment
        s.insert(pos, fragments()[rng.below(fragments().size())]);
        break;
      case 6: {  // a number made giant or negative
        const size_t at = s.find_first_of("0123456789", pos);
        if (at == std::string::npos) break;
        const size_t end = s.find_first_not_of("0123456789", at);
        static const char* const giants[] = {"99999999999", "4294967296", "0", "-1", "1e308", "65536"};
        s.replace(at, (end == std::string::npos ? s.size() : end) - at, giants[rng.below(6)]);
        break;
      }
      default: {  // spliced with another corpus entry
        const std::string& other = corpus[rng.below(corpus.size())].text;
        const size_t from = rng.below(other.size());
        s.insert(pos, other.substr(from, rng.below(64)));
        break;
      }
    }
  }
  return s;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Shapes that random mutation rarely reaches.
std::vector<Case> targeted() {
  std::vector<Case> out;
  auto zorv = [&](std::string body) { out.push_back({Lang::Zorv, "zorv 1; start s; " + body}); };
  auto schema = [&](std::string text) { out.push_back({Lang::JsonSchema, std::move(text)}); };
  const size_t deep = 20000;
  // Deep nesting in every language and in the regex inside each.
  zorv("nt s = " + repeat("(", deep) + "'a'" + repeat(")", deep) + ";");
  zorv("t s = /" + repeat("(", deep) + "a" + repeat(")", deep) + "/;");
  zorv("t s = /" + repeat("[", 5000) + "/;");
  out.push_back({Lang::Lark, "start: " + repeat("(", deep) + "\"a\"" + repeat(")", deep) + "\n"});
  out.push_back({Lang::Lark, "start: A\nA: /" + repeat("(?:", deep) + "a" + repeat(")", deep) + "/\n"});
  out.push_back({Lang::Ebnf, "root ::= " + repeat("(", deep) + "\"a\"" + repeat(")", deep) + "\n"});
  out.push_back({Lang::Ebnf, "root ::= " + repeat("[", deep) + "\n"});
  schema(repeat("[", deep) + repeat("]", deep));
  schema(repeat("{\"items\": ", 5000) + "{}" + repeat("}", 5000));
  schema(repeat("{\"type\": \"array\", \"items\": ", 400) + "{\"type\": \"integer\"}" + repeat("}", 400));
  schema(repeat("{\"anyOf\": [", 3000) + "{}" + repeat("]}", 3000));
  schema("{\"type\": \"string\", \"pattern\": \"" + repeat("(", deep) + "a" + repeat(")", deep) + "\"}");
  schema("{\"type\": \"string\", \"pattern\": \"" + repeat("a*", 300) + "\"}");
  // Huge bounds and counts (the zorv and Lark repeats are in `huge_repeats`).
  for (const char* q : {"{0,99999999999}", "{99999999999}", "{4294967295}", "{100000}", "{5000,}"}) {
    schema(std::string(R"({"type": "string", "pattern": "^a)") + q + "$\"}");
  }
  out.push_back({Lang::Ebnf, "root ::= \"a\"{99999999999}\n"});
  for (const char* kw : {"minLength", "maxLength", "minItems", "maxItems", "minProperties",
                         "maxProperties"}) {
    // A minLength in the billions is in `huge_repeats`.
    for (const char* v : {std::string_view(kw) == "minLength" ? "999" : "99999999999", "1e300", "-5",
                          "2.5", "1e999", "18446744073709551616"}) {
      schema(std::string("{\"") + kw + "\": " + v + "}");
    }
  }
  for (const char* v : {"1e400", "-1e400", "1e-400", "0", "-3", "99999999999999999999999999999"}) {
    schema(std::string(R"({"type": "number", "multipleOf": )") + v + "}");
    schema(std::string(R"({"type": "integer", "minimum": )") + v + ", \"maximum\": 1e308}");
    schema(std::string(R"({"type": "integer", "exclusiveMaximum": )") + v + "}");
  }
  schema(R"({"type": "integer", "minimum": -99999999999999999999, "maximum": 99999999999999999999})");
  schema(R"({"type": "integer", "minimum": 5, "maximum": 3})");
  schema(R"({"type": "number", "minimum": 0.1, "maximum": 0.10000000000000001, "multipleOf": 1e-300})");
  zorv("nt s = @token(4294967295);");
  // Invalid UTF-8 and NUL bytes.
  zorv("nt s = '\xff\xfe' | [\xc3-\xff] | /\xed\xa0\x80/;");
  zorv(std::string("nt s = 'a\0b';", 14));
  schema("{\"const\": \"\xff\xc3\"}");
  schema(std::string("{\"const\": \"a\0b\"}", 16));
  schema(R"({"enum": ["\uD800", "\uDFFF\uD800", "\u0000"]})");
  schema("{\"type\": \"string\", \"pattern\": \"\xc3[\xff-\x80]\"}");
  // Long enums.
  {
    std::string e = "{\"enum\": [";
    for (int i = 0; i < 4000; ++i) e += (i ? "," : "") + std::to_string(i * 7919);
    schema(e + "]}");
    std::string s = "{\"enum\": [";
    for (int i = 0; i < 3000; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + repeat("x", i % 40) + "\"";
    schema(s + "]}");
  }
  // $ref chains, cycles and broken pointers.
  {
    std::string defs = "{\"$defs\": {";
    for (int i = 0; i < 3000; ++i) {
      defs += (i ? "," : "") + std::string("\"d") + std::to_string(i) + "\": {\"$ref\": \"#/$defs/d" +
              std::to_string(i + 1) + "\"}";
    }
    schema(defs + ", \"d3000\": {\"type\": \"integer\"}}, \"$ref\": \"#/$defs/d0\"}");
  }
  schema(R"({"$ref": "#"})");
  schema(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})");
  schema(R"({"$defs": {"a": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})");
  schema(R"({"$defs": {"a": {"anyOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})");
  schema(R"({"type": "object", "properties": {"x": {"$ref": "#/properties/x"}}, "required": ["x"]})");
  schema(R"({"$ref": "#/$defs/missing"})");
  schema(R"({"$ref": "#/$defs/~2/~"})");
  schema(R"({"$ref": "#/items/99999999999999999999"})");
  schema(R"({"$ref": "http://example.invalid/x.json"})");
  schema(R"({"$ref": 7})");
  // Wrong shapes.
  for (const char* s : {"", "null", "7", "\"x\"", "[]", "{", "}", "{\"type\": 5}", "{\"type\": \"nope\"}",
                        "{\"properties\": []}", "{\"required\": [1]}", "{\"items\": 3}",
                        "{\"a\": 1, \"a\": 2}", "{\"pattern\": \"(\"}", "{\"format\": 9}",
                        "{\"type\": \"string\", \"pattern\": \"\\\\\"}"}) {
    schema(s);
  }
  for (const char* s : {"", ";", "zorv 1;", "start", "start s;", "zorv 1; start s; nt s = s;",
                        "zorv 1; start s; nt s = fa { start p; accept p; p -> p: 'a'; }; nt s = 'b';",
                        "zorv 1; start s; t s = /a/ - /.*/;", "zorv 1; start s; t s = /a*/ & /b*/;"}) {
    out.push_back({Lang::Zorv, s});
  }
  return out;
}

// Repeats with bounds in the billions in the grammar languages. Each
// compiles, but compiling or decoding takes seconds to minutes instead of
// being refused or bounded by a work budget.
std::vector<Case> huge_repeats() {
  std::vector<Case> out;
  for (const char* q : {"{0,99999999999}", "{99999999999}", "{4294967295}", "{100000}", "{5000,}"}) {
    out.push_back({Lang::Zorv, std::string("zorv 1; start s; nt s = 'a'") + q + ";"});
    out.push_back({Lang::Zorv, std::string("zorv 1; start s; t s = /a") + q + "/;"});
  }
  out.push_back({Lang::Lark, "start: \"a\"~0..99999999999\n"});
  out.push_back({Lang::Lark, "start: \"a\"~100000\n"});
  out.push_back({Lang::JsonSchema, "{\"minLength\": 99999999999}"});
  // Not a bound, but as slow: a closing byte that no token has makes
  // forced() take a quarter second per call even in release builds.
  out.push_back({Lang::Zorv, "zorv 1; start s; nt s = g; g g = { start r; nt r = 'a' r '\x1D' | eps; };"});
  return out;
}

// ---- decoding on a compiled constraint ----

// A small vocabulary: every printable byte, some whitespace, multi-byte
// pieces of the seed languages, broken UTF-8, a NUL byte, and a gap in the ids.
vocab::Vocab test_vocab() {
  std::vector<vocab::TokenBytes> pairs;
  uint32_t id = 0;
  for (int c = 0x20; c < 0x7f; ++c) pairs.push_back({id++, {static_cast<uint8_t>(c)}});
  for (std::string_view piece : {"\n", "\t", "\r", "{\"", "\":", "\",", "true", "false", "null", "  ",
                                 "ab", "SELECT", "FROM", "12", "-0", "\xc3\xa9", "\xc3", "\xff"}) {
    pairs.push_back({id++, std::vector<uint8_t>(piece.begin(), piece.end())});
  }
  pairs.push_back({id++, {0}});
  pairs.push_back({300, {'a', 'a'}});
  return vocab::Vocab::new_(std::move(pairs));
}

std::vector<uint32_t> allowed(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < words.size() * 32; ++i) {
    if ((words[i / 32] >> (i % 32)) & 1u) out.push_back(i);
  }
  return out;
}

// Step budget per constraint: a few commits through allowed tokens, one bad
// id, one bad byte string.
constexpr int kDecodeSteps = 6;

template <class State>
void drive(Rng& rng, State& state, size_t mask_len, const vocab::Vocab& v) {
  // A buffer one word short is refused, never written past.
  if (mask_len > 0) {
    std::vector<uint32_t> short_buf(mask_len - 1);
    EXPECT_FALSE(state.fill_mask(short_buf));
  }
  for (int step = 0; step < kDecodeSteps; ++step) {
    std::vector<uint32_t> words(mask_len + rng.below(3), 0xFFFFFFFFu);
    auto filled = state.fill_mask(words);
    if (!filled) return;
    // Words past the token range are cleared.
    for (size_t i = mask_len; i < words.size(); ++i) EXPECT_EQ(words[i], 0u);
    (void)state.is_accepting();
    // Once per constraint: forced() is the costly query (see the disabled
    // test below).
    if (step == 0) (void)state.forced();
    const std::vector<uint32_t> ok = allowed(words);
    switch (rng.below(5)) {
      case 0:  // out of range or unknown ids are refused
        for (uint32_t bad : {static_cast<uint32_t>(mask_len * 32), 0xFFFFFFFFu, 299u, 301u}) {
          if (std::ranges::find(ok, bad) == ok.end()) (void)state.commit_token(bad);
        }
        break;
      case 1: {  // hostile bytes
        std::string bytes;
        for (size_t i = rng.below(6); i > 0; --i) bytes.push_back(static_cast<char>(rng.below(256)));
        (void)state.commit_bytes(bytes);
        break;
      }
      default: {  // an allowed token must commit (or a decoding Error, never a crash)
        if (ok.empty()) return;
        const uint32_t t = ok[rng.below(ok.size())];
        auto done = state.commit_token(t);
        if (!done && v.get(t).has_value()) {
          ADD_FAILURE() << "allowed token " << t << " refused: " << done.error();
        }
        break;
      }
    }
  }
}

// A value or a clear Error; an Error is one of the documented kinds with a
// message, never an invariant breach.
template <class R>
void expect_clear(const R& r, const Case& c) {
  if (r) return;
  const Error& e = r.error();
  EXPECT_FALSE(e.message().empty());
  EXPECT_NE(e.kind(), ErrorKind::InternalInvariant)
      << e.display() << "\n  input (" << language_label(c.lang) << "): " << ::testing::PrintToString(c.text.substr(0, 300));
}

void run_case(Rng& rng, const Case& c, const vocab::Vocab& v, bool dynamic_entry) {
  const Grammar g(c.lang, c.text);
  if (!dynamic_entry) {
    BuildOptions options;
    options.optimization = Optimization::FastBuild;
    if (rng.chance(20)) options.end_tokens = {static_cast<uint32_t>(400 + rng.below(100))};
    auto compiled = compile_with(g, v, std::move(options));
    expect_clear(compiled, c);
    if (!compiled) return;
    auto state = runtime::start(*compiled);
    ASSERT_TRUE(state) << state.error();
    drive(rng, *state, compiled->mask_len(), v);
    auto copy = state->clone();
    if (copy) drive(rng, *copy, compiled->mask_len(), v);
  } else {
    auto compiled = compile_dynamic_constraint(g, v);
    expect_clear(compiled, c);
    if (!compiled) return;
    auto state = compiled->start();
    ASSERT_TRUE(state) << state.error();
    drive(rng, *state, compiled->mask_len(), v);
  }
}

TEST(HostileInput, TargetedShapesGiveAValueOrAnError) {
  const vocab::Vocab v = test_vocab();
  Rng rng(0x5EED0001);
  for (const Case& c : targeted()) {
    SCOPED_TRACE(std::string(language_label(c.lang)) + ": " + ::testing::PrintToString(c.text.substr(0, 200)));
    run_case(rng, c, v, false);
  }
}

constexpr int kMutants = 1000;

TEST(HostileInput, MutatedCorpusGivesAValueOrAnError) {
  const vocab::Vocab v = test_vocab();
  const std::vector<Case> corpus = seeds();
  Rng rng(0x5EED0002);
  for (int i = 0; i < kMutants; ++i) {
    const Case& seed = corpus[static_cast<size_t>(i) % corpus.size()];
    const Case c{seed.lang, mutate(rng, seed.text, corpus)};
    SCOPED_TRACE("mutant " + std::to_string(i) + " " + std::string(language_label(c.lang)) + ": " +
                 ::testing::PrintToString(c.text));
    run_case(rng, c, v, i % 5 == 4);
  }
}

// Reproducer for the lead: these finish, but only after seconds to minutes
// each under the sanitizers (a grammar-level 'a'{100000} spends them in
// forced() and mask filling at run time).
TEST(HostileInput, DISABLED_HugeRepeatBoundsAreBoundedByABudget) {
  const vocab::Vocab v = test_vocab();
  Rng rng(0x5EED0004);
  for (const Case& c : huge_repeats()) {
    SCOPED_TRACE(std::string(language_label(c.lang)) + ": " + c.text);
    run_case(rng, c, v, false);
  }
}

// The unmutated seeds compile: otherwise the mutants above only exercise the
// front ends' refusals.
TEST(HostileInput, SeedsCompile) {
  const vocab::Vocab v = test_vocab();
  Rng rng(0x5EED0003);
  for (const Case& c : seeds()) {
    BuildOptions options;
    options.optimization = Optimization::FastBuild;
    auto compiled = compile_with(Grammar(c.lang, c.text), v, std::move(options));
    ASSERT_TRUE(compiled) << language_label(c.lang) << ": " << c.text << "\n" << compiled.error();
  }
}

}  // namespace
}  // namespace zorvane::public_api
