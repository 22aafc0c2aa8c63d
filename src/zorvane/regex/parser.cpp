#include "zorvane/regex/parser.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zorvane/regex/unicode_tables.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::regex {

std::string ParseError::text() const {
  return fmt::format("regex parse error at offset {}: {}", offset, message);
}

namespace {

// Thrown inside this file only; `parse` turns it into the returned error.
struct Fail {
  size_t offset;
  std::string message;
};

struct Flags {
  bool i = false;
  bool m = false;
  bool s = false;
  bool x = false;
  bool U = false;
  bool R = false;
};

using unicode::Ranges;

std::vector<ClassRange> to_class(const Ranges& r) {
  std::vector<ClassRange> out;
  out.reserve(r.size());
  for (const auto& x : r) out.push_back({x.lo, x.hi});
  return out;
}


Ranges ascii_digit() { return {{'0', '9'}}; }
Ranges ascii_space() { return {{'\t', '\r'}, {' ', ' '}}; }
Ranges ascii_word() { return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}; }

std::optional<Ranges> posix_class(std::string_view name) {
  if (name == "alnum") return Ranges{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  if (name == "alpha") return Ranges{{'A', 'Z'}, {'a', 'z'}};
  if (name == "ascii") return Ranges{{0, 0x7F}};
  if (name == "blank") return Ranges{{'\t', '\t'}, {' ', ' '}};
  if (name == "cntrl") return Ranges{{0, 0x1F}, {0x7F, 0x7F}};
  if (name == "digit") return ascii_digit();
  if (name == "graph") return Ranges{{'!', '~'}};
  if (name == "lower") return Ranges{{'a', 'z'}};
  if (name == "print") return Ranges{{' ', '~'}};
  if (name == "punct") return Ranges{{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
  if (name == "space") return ascii_space();
  if (name == "upper") return Ranges{{'A', 'Z'}};
  if (name == "word") return ascii_word();
  if (name == "xdigit") return Ranges{{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(uint32_t cp) {
  uint8_t buf[4];
  int n = lexer::encode_utf8(cp, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// What an escape or a class item stands for: one character (code point, or
// byte in byte mode) or a set.
struct Item {
  bool is_set = false;
  uint32_t ch = 0;
  Ranges set;
};

class Parser {
 public:
  Parser(std::string_view p, ParseOptions o) : p_(p), unicode_(o.unicode) {}

  Hir run() {
    if (p_.size() > kMaxPatternLength) {
      throw Fail{0, fmt::format("pattern of {} bytes exceeds the limit of {} bytes", p_.size(),
                                kMaxPatternLength)};
    }
    if (unicode_ && !util::is_valid_utf8(p_)) {
      size_t k = 0;
      while (k < p_.size() && util::utf8_char_len(p_, k) != 0) k += util::utf8_char_len(p_, k);
      throw Fail{k, "pattern is not valid UTF-8"};
    }
    Hir h = alternation();
    if (pos_ < p_.size()) throw Fail{pos_, "unopened group"};  // only ')' stops at top level
    return h;
  }

 private:
  std::string_view p_;
  bool unicode_;
  size_t pos_ = 0;
  Flags flags_;
  uint32_t captures_ = 0;
  size_t depth_ = 0;

  bool eof() const { return pos_ >= p_.size(); }
  char peek(size_t k = 0) const { return pos_ + k < p_.size() ? p_[pos_ + k] : '\0'; }
  bool has(size_t k) const { return pos_ + k < p_.size(); }

  void enter(size_t at) {
    if (++depth_ > kMaxNesting) {
      throw Fail{at, fmt::format("groups and classes nest deeper than {}", kMaxNesting)};
    }
  }

  // Extended mode: white space is ignored, and so are comments outside classes
  // (inside a class "#" is a member).
  void skip_space(bool comments = true) {
    if (!flags_.x) return;
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#' && comments) {
        while (!eof() && peek() != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Hir alternation() {
    std::vector<Hir> branches;
    branches.push_back(concat());
    while (!eof() && peek() == '|') {
      ++pos_;
      branches.push_back(concat());
    }
    if (branches.size() == 1) return std::move(branches[0]);
    Hir h;
    h.kind = HirKind::Alternation;
    for (auto& b : branches) {
      if (b.kind == HirKind::Alternation) {
        for (auto& s : b.subs) h.subs.push_back(std::move(s));
      } else {
        h.subs.push_back(std::move(b));
      }
    }
    return h;
  }

  Hir concat() {
    std::vector<Hir> items;
    for (;;) {
      skip_space();
      if (eof() || peek() == '|' || peek() == ')') break;
      const char first = peek();
      const char second = peek(1);
      std::optional<Hir> atom = parse_atom();
      if (!atom) continue;  // a flag group
      const bool bare_assertion =
          first == '^' || first == '$' ||
          (first == '\\' && (second == 'A' || second == 'z' || second == 'b' || second == 'B'));
      skip_space();
      if (!eof() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
        if (bare_assertion) {
          // Repeating a zero-width assertion is pointless and only invites
          // blow-ups; refuse it as the usual engines do.
          throw Fail{pos_, "repetition operator applied to an assertion"};
        }
        atom = quantify(std::move(*atom));
        skip_space();
        if (!eof() && (peek() == '*' || peek() == '+' || peek() == '?' ||
                       (peek() == '{' && counted_ahead()))) {
          throw Fail{pos_, "repetition operator applied to a repetition"};
        }
      }
      if (atom->kind == HirKind::Literal && !items.empty() &&
          items.back().kind == HirKind::Literal) {
        // Merge as we go: a long literal stays one node, not one per character.
        items.back().literal += atom->literal;
      } else {
        items.push_back(std::move(*atom));
      }
    }
    return Hir::concat(std::move(items));
  }

  bool counted_ahead() const {
    size_t k = pos_ + 1;
    while (k < p_.size() && p_[k] >= '0' && p_[k] <= '9') ++k;
    return k > pos_ + 1;
  }

  uint32_t number(size_t at) {
    if (eof() || peek() < '0' || peek() > '9') {
      throw Fail{at, "a { that starts no repetition (expected a decimal count)"};
    }
    uint64_t v = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + static_cast<uint64_t>(peek() - '0');
      if (v > UINT32_MAX) throw Fail{at, "repetition count too large"};
      ++pos_;
    }
    return static_cast<uint32_t>(v);
  }

  Hir quantify(Hir atom) {
    const size_t at = pos_;
    uint32_t min = 0;
    std::optional<uint32_t> max;
    char c = peek();
    ++pos_;
    if (c == '*') {
    } else if (c == '+') {
      min = 1;
    } else if (c == '?') {
      max = 1;
    } else {
      skip_space();
      min = number(at);
      skip_space();
      if (!eof() && peek() == ',') {
        ++pos_;
        skip_space();
        if (!eof() && peek() != '}') max = number(at);
      } else {
        max = min;
      }
      skip_space();
      if (eof() || peek() != '}') throw Fail{at, "unclosed counted repetition"};
      ++pos_;
      if (max && *max < min) throw Fail{at, "invalid repetition range: the minimum exceeds the maximum"};
    }
    bool greedy = true;
    if (!eof() && peek() == '?') {
      ++pos_;
      greedy = false;
    }
    if (flags_.U) greedy = !greedy;
    return Hir::repetition(min, max, greedy, std::move(atom));
  }

  // One character of the pattern text at pos_ (a code point in Unicode mode;
  // in byte mode a UTF-8 character keeps its bytes, any other byte stands alone).
  std::pair<uint32_t, size_t> char_at(size_t k) const {
    size_t n = util::utf8_char_len(p_, k);
    if (n == 0) return {static_cast<uint8_t>(p_[k]), 1};
    uint32_t cp = static_cast<uint8_t>(p_[k]);
    if (n == 2) cp = cp & 0x1F;
    if (n == 3) cp = cp & 0x0F;
    if (n == 4) cp = cp & 0x07;
    for (size_t j = 1; j < n; ++j) cp = (cp << 6) | (static_cast<uint8_t>(p_[k + j]) & 0x3F);
    return {cp, n};
  }

  Hir literal_char(uint32_t c, bool raw_byte) {
    // raw_byte: byte mode \xHH or a byte that is not UTF-8.
    if (flags_.i) {
      Ranges r{{c, c}};
      if (unicode_) {
        unicode::add_case_variants(r);
      } else if (c < 0x80) {
        if (c >= 'a' && c <= 'z') r.push_back({c - 32, c - 32});
        if (c >= 'A' && c <= 'Z') r.push_back({c + 32, c + 32});
        unicode::canonicalize(r);
      }
      if (r.size() > 1 || r[0].lo != r[0].hi) return make_class(r);
    }
    if (!unicode_ && (raw_byte || c < 0x80)) return Hir::lit(std::string(1, static_cast<char>(c)));
    return Hir::lit(encode(c));
  }

  Hir make_class(const Ranges& r) {
    return unicode_ ? Hir::unicode_class(to_class(r)) : Hir::byte_class_of(to_class(r));
  }

  Ranges full() const { return unicode_ ? Ranges{{0, 0x10FFFF}} : Ranges{{0, 0xFF}}; }

  Ranges negate_set(const Ranges& r) const {
    Ranges n = unicode::negate(r);
    if (!unicode_) {
      Ranges out;
      for (auto x : n) {
        if (x.lo > 0xFF) continue;
        out.push_back({x.lo, std::min<uint32_t>(x.hi, 0xFF)});
      }
      return out;
    }
    return n;
  }

  std::optional<Hir> parse_atom() {
    const size_t at = pos_;
    const char c = peek();
    switch (c) {
      case '(':
        return group();
      case '[': {
        Ranges r = class_body();
        return make_class(r);
      }
      case '.': {
        ++pos_;
        if (flags_.s) return make_class(full());
        Ranges r = full();
        r = {{0, 9}, {11, r[0].hi}};
        return make_class(r);
      }
      case '^':
        ++pos_;
        return Hir::look_of(!flags_.m ? Look::Start : flags_.R ? Look::StartCRLF : Look::StartLF);
      case '$':
        ++pos_;
        return Hir::look_of(!flags_.m ? Look::End : flags_.R ? Look::EndCRLF : Look::EndLF);
      case '*':
      case '+':
      case '?':
        throw Fail{at, "repetition operator missing expression"};
      case '{':
        throw Fail{at, "a { that starts no repetition (repetition operator missing expression)"};
      case '\\':
        return escape_atom();
      default: {
        auto [cp, n] = char_at(pos_);
        const bool raw = !unicode_ && util::utf8_char_len(p_, pos_) == 0;
        if (!unicode_ && !raw && n > 1) {
          // A UTF-8 character in a byte pattern keeps its bytes.
          pos_ += n;
          if (flags_.i) return literal_char(cp, false);
          return Hir::lit(std::string(p_.substr(at, n)));
        }
        pos_ += n;
        return literal_char(cp, raw);
      }
    }
  }

  std::optional<Hir> group() {
    const size_t at = pos_;
    ++pos_;
    std::optional<std::string> name;
    bool capture = true;
    const Flags saved = flags_;
    if (peek() == '?') {
      ++pos_;
      const char c = peek();
      if (c == '=' || c == '!') throw Fail{at, "look-around is not supported"};
      if (c == '<' && (peek(1) == '=' || peek(1) == '!')) {
        throw Fail{at, "look-around is not supported"};
      }
      if (c == 'P' && peek(1) == '<') {
        pos_ += 2;
        name = group_name(at);
      } else if (c == '<') {
        pos_ += 1;
        name = group_name(at);
      } else {
        // Flags: (?imsxU-imsxU) or (?flags:...)
        bool negate = false;
        bool any = false;
        Flags f = flags_;
        for (;;) {
          if (eof()) throw Fail{at, "unclosed group"};
          char fc = peek();
          if (fc == ')' || fc == ':') break;
          bool on = !negate;
          switch (fc) {
            case '-':
              if (negate) throw Fail{pos_, "repeated negation in flags"};
              negate = true;
              break;
            case 'i': f.i = on; break;
            case 'm': f.m = on; break;
            case 's': f.s = on; break;
            case 'x': f.x = on; break;
            case 'U': f.U = on; break;
            case 'R': f.R = on; break;
            default:
              throw Fail{pos_, fmt::format("unrecognized flag '{}'", std::string(1, fc))};
          }
          if (fc != '-') any = true;
          ++pos_;
        }
        if (negate && !any && peek() == ')') throw Fail{at, "empty flag negation"};
        if (peek() == ')') {
          ++pos_;
          flags_ = f;  // applies to the rest of the enclosing group
          return std::nullopt;
        }
        ++pos_;  // ':'
        capture = false;
        flags_ = f;
      }
    }
    enter(at);
    uint32_t index = 0;
    if (capture) index = ++captures_;
    Hir inner = alternation();
    if (eof() || peek() != ')') throw Fail{at, "unclosed group"};
    ++pos_;
    --depth_;
    flags_ = saved;
    if (!capture) return inner;
    return Hir::capture(index, std::move(name), std::move(inner));
  }

  std::string group_name(size_t at) {
    const size_t start = pos_;
    while (!eof() && peek() != '>') {
      char c = peek();
      bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (pos_ > start && ((c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']'));
      if (!ok) throw Fail{pos_, "invalid capture group name"};
      ++pos_;
    }
    if (eof()) throw Fail{at, "unclosed capture group name"};
    if (pos_ == start) throw Fail{pos_, "empty capture group name"};
    std::string n(p_.substr(start, pos_ - start));
    ++pos_;
    return n;
  }

  uint32_t hex_digits(size_t at, size_t count, const char* what) {
    uint32_t v = 0;
    for (size_t k = 0; k < count; ++k) {
      int h = eof() ? -1 : hex_value(peek());
      if (h < 0) throw Fail{at, fmt::format("invalid {} escape: expected {} hex digits", what, count)};
      v = v * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    return v;
  }

  uint32_t braced_hex(size_t at, const char* what) {
    ++pos_;  // '{'
    uint64_t v = 0;
    size_t digits = 0;
    while (!eof() && peek() != '}') {
      int h = hex_value(peek());
      if (h < 0 || ++digits > 8) throw Fail{at, fmt::format("invalid {} escape", what)};
      v = v * 16 + static_cast<uint64_t>(h);
      ++pos_;
    }
    if (eof() || digits == 0) throw Fail{at, fmt::format("invalid {} escape", what)};
    ++pos_;
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
  }

  uint32_t check_scalar(size_t at, uint32_t v) {
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      throw Fail{at, fmt::format("escape names U+{:X}, which is not a Unicode scalar value", v)};
    }
    return v;
  }

  Ranges unicode_property(size_t at, bool negated) {
    if (!unicode_) throw Fail{at, "Unicode classes are not allowed in byte mode"};
    std::string name;
    if (peek() == '{') {
      size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos) throw Fail{at, "unclosed Unicode class name"};
      name = std::string(p_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      if (eof()) throw Fail{at, "incomplete escape sequence"};
      auto [cp, n] = char_at(pos_);
      name = std::string(p_.substr(pos_, n));
      (void)cp;
      pos_ += n;
    }
    if (!name.empty() && name[0] == '^') {
      negated = !negated;
      name.erase(0, 1);
    }
    auto r = unicode::property_ranges(name);
    if (!r) throw Fail{at, fmt::format("unknown Unicode property or value '{}'", name)};
    if (flags_.i) unicode::add_case_variants(*r);
    return negated ? unicode::negate(*r) : *r;
  }

  // An escape at pos_ (a backslash) that stands for a character or a set.
  // Look-around escapes are handled by the caller; `in_class` refuses them.
  Item escape_item(bool in_class) {
    const size_t at = pos_;
    ++pos_;
    if (eof()) throw Fail{at, "incomplete escape sequence"};
    const char e = peek();
    ++pos_;
    auto set = [](Ranges r) { return Item{true, 0, std::move(r)}; };
    switch (e) {
      case 'n': return Item{false, '\n', {}};
      case 't': return Item{false, '\t', {}};
      case 'r': return Item{false, '\r', {}};
      case 'f': return Item{false, '\f', {}};
      case 'v': return Item{false, '\v', {}};
      case 'a': return Item{false, 0x07, {}};
      case 'e': return Item{false, 0x1B, {}};
      case 'd': return set(unicode_ ? unicode::digit_ranges() : ascii_digit());
      case 's': return set(unicode_ ? unicode::space_ranges() : ascii_space());
      case 'w': return set(unicode_ ? unicode::word_ranges() : ascii_word());
      case 'D': return set(negate_set(unicode_ ? unicode::digit_ranges() : ascii_digit()));
      case 'S': return set(negate_set(unicode_ ? unicode::space_ranges() : ascii_space()));
      case 'W': return set(negate_set(unicode_ ? unicode::word_ranges() : ascii_word()));
      case 'p': return set(unicode_property(at, false));
      case 'P': return set(unicode_property(at, true));
      case 'x': {
        uint32_t v = peek() == '{' ? braced_hex(at, "\\x") : hex_digits(at, 2, "\\x");
        if (!unicode_) {
          if (v > 0xFF) throw Fail{at, "\\x escape above 0xFF in byte mode"};
          return Item{false, v, {}};
        }
        return Item{false, check_scalar(at, v), {}};
      }
      case 'u': {
        uint32_t v = peek() == '{' ? braced_hex(at, "\\u") : hex_digits(at, 4, "\\u");
        return Item{false, check_scalar(at, v), {}};
      }
      case 'U': return Item{false, check_scalar(at, hex_digits(at, 8, "\\U")), {}};
      case 'c': throw Fail{at, "\\cX control escapes are not supported"};
      case 'k': throw Fail{at, "backreferences are not supported"};
      default: break;
    }
    if (e >= '0' && e <= '9') throw Fail{at, "backreferences are not supported"};
    if (in_class && (e == 'b' || e == 'B' || e == 'A' || e == 'z')) {
      throw Fail{at, "assertions are not allowed in a character class"};
    }
    if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
      throw Fail{at, fmt::format("unrecognized escape sequence \\{}", std::string(1, e))};
    }
    if (static_cast<uint8_t>(e) >= 0x80) throw Fail{at, "unrecognized escape sequence"};
    return Item{false, static_cast<uint8_t>(e), {}};
  }

  // Whether the escape item came from \x (a byte in byte mode).
  Hir escape_atom() {
    const size_t at = pos_;
    const char e = peek(1);
    if (e == 'A' || e == 'z' || e == 'b' || e == 'B') {
      pos_ += 2;
      switch (e) {
        case 'A': return Hir::look_of(Look::Start);
        case 'z': return Hir::look_of(Look::End);
        case 'b': return Hir::look_of(Look::WordUnicode);
        default: return Hir::look_of(Look::WordUnicodeNegate);
      }
    }
    Item it = escape_item(false);
    if (it.is_set) return make_class(it.set);
    (void)at;
    // In byte mode \xHH names a byte; \u escapes name characters.
    const bool raw = !unicode_ && (e == 'x' || it.ch < 0x80);
    return literal_char(it.ch, raw || (!unicode_ && e != 'u' && e != 'U'));
  }

  // A class "[...]" at pos_; returns its members (negation and case folding applied).
  Ranges class_body() {
    const size_t at = pos_;
    enter(at);
    ++pos_;
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++pos_;
    }
    Ranges r;
    bool first = true;
    for (;;) {
      skip_space(false);
      if (eof()) throw Fail{at, "unclosed character class"};
      const char c = peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if ((c == '&' && peek(1) == '&') || (c == '~' && peek(1) == '~') ||
          (c == '-' && peek(1) == '-')) {
        throw Fail{pos_, "class set operations are not supported"};
      }
      if (c == '[') {
        if (peek(1) == ':') {
          if (auto posix = posix_item()) {
            r.insert(r.end(), posix->begin(), posix->end());
            continue;
          }
        }
        Ranges inner = class_body();
        r.insert(r.end(), inner.begin(), inner.end());
        continue;
      }
      Item lo = class_item();
      if (lo.is_set) {
        r.insert(r.end(), lo.set.begin(), lo.set.end());
        continue;
      }
      if (peek() == '-' && peek(1) == '-') throw Fail{pos_, "class set operations are not supported"};
      if (peek() == '-' && has(1) && peek(1) != ']') {
        const size_t dash = pos_;
        ++pos_;
        if (peek() == '[') throw Fail{dash, "invalid class range"};
        Item hi = class_item();
        if (hi.is_set) throw Fail{dash, "invalid class range: an end is a class"};
        if (hi.ch < lo.ch) throw Fail{dash, "invalid class range: start exceeds end"};
        r.push_back({lo.ch, hi.ch});
      } else {
        r.push_back({lo.ch, lo.ch});
      }
    }
    --depth_;
    unicode::canonicalize(r);
    if (flags_.i) {
      if (unicode_) {
        unicode::add_case_variants(r);
      } else {
        Ranges add;
        for (auto x : r) {
          for (uint32_t c = std::max<uint32_t>(x.lo, 'A'); c <= std::min<uint32_t>(x.hi, 'z'); ++c) {
            if (c <= 'Z') add.push_back({c + 32, c + 32});
            if (c >= 'a') add.push_back({c - 32, c - 32});
          }
        }
        r.insert(r.end(), add.begin(), add.end());
        unicode::canonicalize(r);
      }
    }
    return negated ? negate_set(r) : r;
  }

  std::optional<Ranges> posix_item() {
    // Names are short; looking further would make "[:[:[:..." quadratic.
    size_t close = p_.substr(0, std::min(p_.size(), pos_ + 12)).find(":]", pos_ + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
    bool neg = !name.empty() && name[0] == '^';
    if (neg) name.remove_prefix(1);
    auto r = posix_class(name);
    if (!r) return std::nullopt;
    pos_ = close + 2;
    return neg ? negate_set(*r) : *r;
  }

  Item class_item() {
    const size_t at = pos_;
    if (peek() == '\\') {
      Item it = escape_item(true);
      if (!unicode_ && !it.is_set && it.ch > 0xFF) {
        throw Fail{at, "character above 0xFF in a byte-mode class"};
      }
      return it;
    }
    auto [cp, n] = char_at(pos_);
    if (!unicode_ && cp >= 0x80) {
      throw Fail{at, "non-ASCII character in a byte-mode class (write it as \\xHH)"};
    }
    pos_ += n;
    return Item{false, cp, {}};
  }
};

}  // namespace

std::expected<Hir, ParseError> parse(std::string_view pattern, ParseOptions options) {
  try {
    return Parser(pattern, options).run();
  } catch (const Fail& f) {
    return std::unexpected(ParseError{f.offset, f.message});
  }
}

}  // namespace zorvane::regex
