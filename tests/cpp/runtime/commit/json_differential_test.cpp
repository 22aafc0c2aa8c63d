// Differential test on a zorv JSON grammar with the Llama-3 vocabulary:
// random valid and corrupted token sequences are committed one token at a
// time, and after every token the commit engine's verdict (some parse
// survives / the text is a complete document) must equal a byte-level JSON
// recogniser's. The grammar's string class is over bytes (any byte from
// 0x20 up but the quote and the backslash), so documents with UTF-8 text
// split anywhere by tokens, and corruptions with any token of the
// vocabulary, are judged byte by byte.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/runtime/commit/commit.hpp"

namespace zorvane::runtime::commit {
namespace {

// An incremental JSON recogniser over bytes: `feed` answers whether the
// text so far is a prefix of some JSON document (whitespace allowed around
// tokens); `complete` whether it is a whole document.
class JsonPrefix {
 public:
  bool feed(uint8_t c) {
    if (failed_) return false;
    if (!step(c)) failed_ = true;
    return !failed_;
  }
  bool complete() const {
    if (failed_) return false;
    if (lex_ == Lex::kNumber) {
      if (!number_accepting()) return false;
      JsonPrefix copy = *this;
      copy.lex_ = Lex::kNone;
      return copy.value_done() && copy.ctx_.empty() && copy.done_;
    }
    return lex_ == Lex::kNone && ctx_.empty() && done_;
  }

 private:
  enum class Lex { kNone, kString, kNumber, kLiteral };
  enum class Ctx { kObjKeyOrEnd, kObjKey, kObjColon, kObjValue, kObjCommaOrEnd, kArrValueOrEnd, kArrValue, kArrCommaOrEnd };
  enum class Num { kMinus, kZero, kInt, kDot, kFrac, kExp, kExpSign, kExpDigit };

  bool expecting_value() const {
    if (ctx_.empty()) return !done_;
    const Ctx t = ctx_.back();
    return t == Ctx::kObjValue || t == Ctx::kArrValueOrEnd || t == Ctx::kArrValue;
  }
  bool expecting_key() const {
    return !ctx_.empty() && (ctx_.back() == Ctx::kObjKeyOrEnd || ctx_.back() == Ctx::kObjKey);
  }
  bool value_done() {
    if (ctx_.empty()) {
      done_ = true;
      return true;
    }
    Ctx& t = ctx_.back();
    if (t == Ctx::kObjValue) {
      t = Ctx::kObjCommaOrEnd;
    } else if (t == Ctx::kArrValueOrEnd || t == Ctx::kArrValue) {
      t = Ctx::kArrCommaOrEnd;
    } else {
      return false;
    }
    return true;
  }
  bool number_accepting() const {
    return num_ == Num::kZero || num_ == Num::kInt || num_ == Num::kFrac || num_ == Num::kExpDigit;
  }
  static bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
  static bool hex(uint8_t c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool number_step(uint8_t c) {
    switch (num_) {
      case Num::kMinus:
        if (c == '0') return num_ = Num::kZero, true;
        if (digit(c)) return num_ = Num::kInt, true;
        return false;
      case Num::kZero:
        if (c == '.') return num_ = Num::kDot, true;
        if (c == 'e' || c == 'E') return num_ = Num::kExp, true;
        return false;
      case Num::kInt:
        if (digit(c)) return true;
        if (c == '.') return num_ = Num::kDot, true;
        if (c == 'e' || c == 'E') return num_ = Num::kExp, true;
        return false;
      case Num::kDot:
        if (digit(c)) return num_ = Num::kFrac, true;
        return false;
      case Num::kFrac:
        if (digit(c)) return true;
        if (c == 'e' || c == 'E') return num_ = Num::kExp, true;
        return false;
      case Num::kExp:
        if (c == '+' || c == '-') return num_ = Num::kExpSign, true;
        if (digit(c)) return num_ = Num::kExpDigit, true;
        return false;
      case Num::kExpSign:
        if (digit(c)) return num_ = Num::kExpDigit, true;
        return false;
      case Num::kExpDigit:
        return digit(c);
    }
    return false;
  }

  bool step(uint8_t c) {
    switch (lex_) {
      case Lex::kString:
        if (unicode_left_ > 0) {
          if (!hex(c)) return false;
          --unicode_left_;
          return true;
        }
        if (escape_) {
          escape_ = false;
          if (c == 'u') {
            unicode_left_ = 4;
            return true;
          }
          return std::string_view("\"\\/bfnrt").find(static_cast<char>(c)) != std::string_view::npos;
        }
        if (c == '\\') return escape_ = true, true;
        if (c == '"') {
          lex_ = Lex::kNone;
          if (!ctx_.empty() && (ctx_.back() == Ctx::kObjKeyOrEnd || ctx_.back() == Ctx::kObjKey) && string_is_key_) {
            ctx_.back() = Ctx::kObjColon;
            return true;
          }
          return value_done();
        }
        return c >= 0x20;
      case Lex::kNumber:
        if (number_step(c)) return true;
        if (!number_accepting()) return false;
        lex_ = Lex::kNone;
        if (!value_done()) return false;
        return step(c);
      case Lex::kLiteral:
        if (c != literal_[literal_pos_]) return false;
        if (++literal_pos_ == literal_.size()) {
          lex_ = Lex::kNone;
          return value_done();
        }
        return true;
      case Lex::kNone:
        break;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
    if (c == '"') {
      if (!expecting_value() && !expecting_key()) return false;
      string_is_key_ = expecting_key();
      lex_ = Lex::kString;
      return true;
    }
    if (c == '-' || digit(c)) {
      if (!expecting_value()) return false;
      lex_ = Lex::kNumber;
      num_ = c == '-' ? Num::kMinus : c == '0' ? Num::kZero : Num::kInt;
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      if (!expecting_value()) return false;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal_pos_ = 1;
      lex_ = Lex::kLiteral;
      return true;
    }
    if (c == '{' || c == '[') {
      if (!expecting_value()) return false;
      ctx_.push_back(c == '{' ? Ctx::kObjKeyOrEnd : Ctx::kArrValueOrEnd);
      return true;
    }
    if (ctx_.empty()) return false;
    Ctx& t = ctx_.back();
    if (c == '}') {
      if (t != Ctx::kObjKeyOrEnd && t != Ctx::kObjCommaOrEnd) return false;
      ctx_.pop_back();
      return value_done();
    }
    if (c == ']') {
      if (t != Ctx::kArrValueOrEnd && t != Ctx::kArrCommaOrEnd) return false;
      ctx_.pop_back();
      return value_done();
    }
    if (c == ':') {
      if (t != Ctx::kObjColon) return false;
      t = Ctx::kObjValue;
      return true;
    }
    if (c == ',') {
      if (t == Ctx::kObjCommaOrEnd) return t = Ctx::kObjKey, true;
      if (t == Ctx::kArrCommaOrEnd) return t = Ctx::kArrValue, true;
      return false;
    }
    return false;
  }

  bool failed_ = false;
  bool done_ = false;
  Lex lex_ = Lex::kNone;
  std::vector<Ctx> ctx_;
  Num num_ = Num::kInt;
  bool escape_ = false;
  int unicode_left_ = 0;
  bool string_is_key_ = false;
  std::string_view literal_;
  size_t literal_pos_ = 0;
};

bool accepting(const Constraint& c, const ParserStateMap& m) {
  for (const auto& [s, g] : m) {
    if (is_reset_tokenizer_state(c, s) && !g.is_empty() && parser_may_finish(c, g)) return true;
  }
  return false;
}

// A random JSON document in ASCII, bounded in depth and width.
std::string random_json(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto ws = [&]() -> std::string {
    static const char* kWs[] = {"", "", "", " ", "\n", "  ", "\n  "};
    return kWs[pick(7)];
  };
  auto string = [&]() {
    static const char* kParts[] = {"a", "key", "x y", "\\n", "\\\"", "\\u00e9", "1", "_", "Hello", "\\\\", "/",
                                   "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x99\x82", "\xd0\x9f\xd1\x80\xd0\xb8"};
    std::string s = "\"";
    for (int i = pick(4); i > 0; --i) s += kParts[pick(15)];
    return s + "\"";
  };
  int kind = depth <= 0 ? 2 + pick(5) : pick(7);
  switch (kind) {
    case 0: {
      std::string s = "{" + ws();
      const int n = pick(4);
      for (int i = 0; i < n; ++i) {
        if (i > 0) s += "," + ws();
        s += string() + ws() + ":" + ws() + random_json(rng, depth - 1) + ws();
      }
      return s + "}";
    }
    case 1: {
      std::string s = "[" + ws();
      const int n = pick(4);
      for (int i = 0; i < n; ++i) {
        if (i > 0) s += "," + ws();
        s += random_json(rng, depth - 1) + ws();
      }
      return s + "]";
    }
    case 2: return string();
    case 3: {
      static const char* kNums[] = {"0", "-1", "12", "3.25", "-0.5e10", "7E+2", "100", "2e-3"};
      return kNums[pick(8)];
    }
    case 4: return "true";
    case 5: return "false";
    default: return "null";
  }
}

struct TokenTable {
  std::map<std::string, uint32_t> by_bytes;
  std::vector<uint32_t> ids;  // every token with bytes, for corruption
  size_t max_len = 0;
};

// Tokens of at most 32 bytes (enough for greedy tokenization of the
// documents here).
const TokenTable& token_table() {
  static const TokenTable v = [] {
    TokenTable a;
    for (const vocab::VocabEntry e : testing::llama3_vocab().entries()) {
      if (e.bytes.empty() || e.bytes.size() > 32) continue;
      std::string s(e.bytes.begin(), e.bytes.end());
      a.by_bytes.emplace(s, e.id);
      a.ids.push_back(e.id);
      a.max_len = std::max(a.max_len, s.size());
    }
    return a;
  }();
  return v;
}

// Greedy longest-match tokenization with tokens of at most `cap` bytes (the
// vocabulary has every single byte, so small caps split characters).
std::vector<uint32_t> tokenize(const std::string& text, size_t cap = 32) {
  const TokenTable& v = token_table();
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    for (size_t n = std::min({v.max_len, cap, text.size() - i}); n > 0; --n) {
      auto it = v.by_bytes.find(text.substr(i, n));
      if (it != v.by_bytes.end()) {
        out.push_back(it->second);
        i += n;
        break;
      }
    }
  }
  return out;
}

class JsonDifferential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::llama3_vocab().entries().empty()) return;
    auto c = testing::constraint_from_zorv(testing::kZorvJsonGrammar, testing::llama3_vocab(),
                                           testing::llama3_eos_token_ids());
    ASSERT_TRUE(c) << c.error().display();
    constraint_ = new Constraint(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete constraint_;
    constraint_ = nullptr;
  }

  // Commits the tokens one by one and compares every step with the
  // recogniser; stops at the first rejection (both must reject there).
  void check(const std::vector<uint32_t>& tokens) {
    const Constraint& c = *constraint_;
    ParserStateMap map = initial_state_map(c);
    CommitBuffers buffers = CommitBuffers::with_flat_frontier_preallocation(256);
    JsonPrefix ref;
    std::string text;
    for (uint32_t t : tokens) {
      auto bytes = token_bytes_for_id(c, t);
      ASSERT_TRUE(bytes.has_value());
      bool ref_ok = true;
      for (uint8_t b : *bytes) ref_ok = ref.feed(b) && ref_ok;
      text.append(bytes->begin(), bytes->end());
      auto res = commit_token_impl(c, map, buffers, t);
      ASSERT_EQ(res.has_value(), ref_ok) << "text: " << text;
      if (!ref_ok) {
        EXPECT_EQ(res.error(), Error::state(kCommitRejected));
        return;
      }
      ASSERT_EQ(accepting(c, map), ref.complete()) << "text: " << text;
    }
  }

  static Constraint* constraint_;
};

Constraint* JsonDifferential::constraint_ = nullptr;

TEST_F(JsonDifferential, ValidDocumentsAndTheirPrefixes) {
  if (constraint_ == nullptr) GTEST_SKIP() << "Llama-3 vocabulary not found";
  std::mt19937 rng(1234);
  for (int i = 0; i < 80; ++i) {
    const std::string doc = random_json(rng, 3);
    ASSERT_NO_FATAL_FAILURE(check(tokenize(doc, i % 2 == 0 ? 32 : 1 + rng() % 3))) << doc;
  }
}

TEST_F(JsonDifferential, CorruptedSequences) {
  if (constraint_ == nullptr) GTEST_SKIP() << "Llama-3 vocabulary not found";
  std::mt19937 rng(99);
  const TokenTable& v = token_table();
  static const char* kJsonish[] = {"{", "}", "[", "]", ":", ",", "\"", " ", "1", "-", ".", "e", "true", "nul",
                                   "\\", "\"a", "\":", "},", "0", "\n", "tr", "ue"};
  std::vector<uint32_t> jsonish;
  for (const char* s : kJsonish) {
    if (auto it = v.by_bytes.find(s); it != v.by_bytes.end()) jsonish.push_back(it->second);
  }
  for (int i = 0; i < 80; ++i) {
    std::vector<uint32_t> tokens = tokenize(random_json(rng, 2), i % 2 == 0 ? 32 : 1 + rng() % 3);
    // Replace or insert a few tokens: JSON punctuation mostly, sometimes any
    // token of the vocabulary (partial UTF-8 characters included).
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      const uint32_t tok = rng() % 4 == 0 ? v.ids[rng() % v.ids.size()] : jsonish[rng() % jsonish.size()];
      const size_t at = rng() % (tokens.size() + 1);
      if (rng() % 2 == 0 && at < tokens.size()) {
        tokens[at] = tok;
      } else {
        tokens.insert(tokens.begin() + static_cast<ptrdiff_t>(at), tok);
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(tokens));
  }
  // Purely random punctuation sequences.
  for (int i = 0; i < 60; ++i) {
    std::vector<uint32_t> tokens;
    for (int k = 0; k < 12; ++k) tokens.push_back(jsonish[rng() % jsonish.size()]);
    ASSERT_NO_FATAL_FAILURE(check(tokens));
  }
}

}  // namespace
}  // namespace zorvane::runtime::commit
