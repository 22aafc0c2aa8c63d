#include "zorvane/lexer/ast/regex.hpp"

#include <fmt/format.h>

#include <limits>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::lexer {

namespace {

uint8_t at(std::string_view p, size_t i) { return static_cast<uint8_t>(p[i]); }

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(uint8_t c) { return hex_value(c) >= 0; }

// Non-hex digits count as 0 (lenient parser).
uint8_t lenient_hex_byte(uint8_t hi, uint8_t lo) {
  int h = hex_value(hi), l = hex_value(lo);
  return static_cast<uint8_t>(((h < 0 ? 0 : h) << 4) | (l < 0 ? 0 : l));
}

U8Set digit_set() { return U8Set::from_range('0', '9'); }
U8Set space_set() { return U8Set::from_bytes({0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20}); }
U8Set word_set() {
  U8Set s = U8Set::from_range('0', '9');
  s.union_with(U8Set::from_range('A', 'Z'));
  s.insert('_');
  s.union_with(U8Set::from_range('a', 'z'));
  return s;
}
std::optional<U8Set> class_escape_set(uint8_t letter) {
  switch (letter) {
    case 'd': return digit_set();
    case 's': return space_set();
    case 'w': return word_set();
    default: return std::nullopt;
  }
}
U8Set complement(const U8Set& s) { return U8Set::full().difference(s); }
U8Set ascii_set() { return U8Set::from_range(0x00, 0x7F); }
// Every multi-byte UTF-8 character (no ASCII byte).
Expr all_non_ascii_chars() { return utf8_aware_negated_ascii_class(ascii_set()); }

uint32_t utf8_decode(std::string_view p, size_t pos, size_t n) {
  uint8_t c = at(p, pos);
  if (n == 1) return c;
  uint32_t v = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (at(p, pos + k) & 0x3F);
  return v;
}

std::vector<uint8_t> encode(uint32_t cp) {
  uint8_t buf[4];
  int n = encode_utf8(cp, buf);
  return std::vector<uint8_t>(buf, buf + n);
}

class Parser {
 public:
  Parser(std::string_view p, bool utf8) : p_(p), n_(p.size()), utf8_(utf8) {}

  // Set when a UTF-8 helper met a position where no character starts.
  bool bad_utf8 = false;

  RegexParse alternation(size_t pos, size_t depth) {
    std::vector<Expr> alts;
    RegexParse first = sequence(pos, depth);
    size_t stop = first.pos;
    alts.push_back(std::move(first.expr));
    while (stop < n_ && p_[stop] == '|') {
      RegexParse next = sequence(stop + 1, depth);
      stop = next.pos;
      alts.push_back(std::move(next.expr));
    }
    if (alts.size() == 1) return {std::move(alts[0]), stop};
    return {Expr::choice(std::move(alts)), stop};
  }

  RegexParse sequence(size_t pos, size_t depth) {
    std::vector<Expr> atoms;
    while (pos < n_) {
      char c = p_[pos];
      if (c == ')' || c == '|') break;
      RegexParse a = atom(pos, depth);
      pos = a.pos;
      Expr e = std::move(a.expr);
      if (pos < n_) {
        bool quantified = true;
        switch (p_[pos]) {
          case '*':
            e = Expr::repeat(std::move(e), 0, std::nullopt);
            ++pos;
            break;
          case '+':
            e = Expr::repeat(std::move(e), 1, std::nullopt);
            ++pos;
            break;
          case '?':
            e = Expr::repeat(std::move(e), 0, 1);
            ++pos;
            break;
          case '{':
            pos = bounded(pos, e);
            break;
          default:
            quantified = false;
        }
        if (quantified && pos < n_ && p_[pos] == '?') ++pos;
      }
      atoms.push_back(std::move(e));
    }
    if (atoms.empty()) return {Expr::epsilon(), pos};
    if (atoms.size() == 1) return {std::move(atoms[0]), pos};
    return {Expr::seq(std::move(atoms)), pos};
  }

 private:
  // Bounded repetition at `pos` ('{'); returns the position after it, or one
  // past the end when no '}' closes it.
  size_t bounded(size_t pos, Expr& e) {
    const size_t past_end = n_ + 1;
    size_t q = pos + 1;
    auto digits = [&](uint64_t& v) {
      v = 0;
      while (q < n_ && p_[q] >= '0' && p_[q] <= '9') {
        v = v * 10 + static_cast<uint64_t>(p_[q] - '0');  // wraps on overflow (lenient)
        ++q;
      }
    };
    uint64_t min;
    digits(min);
    if (q >= n_) return past_end;
    std::optional<uint64_t> max;
    if (p_[q] == '}') {
      e = Expr::repeat(std::move(e), min, min);
      return q + 1;
    }
    if (p_[q] == ',') {
      ++q;
      if (q >= n_) return past_end;
      if (p_[q] != '}') {
        uint64_t m;
        digits(m);
        max = m;
      }
    }
    // Skip ahead to the first '}'.
    while (q < n_ && p_[q] != '}') ++q;
    if (q >= n_) return past_end;
    e = Expr::repeat(std::move(e), min, max);
    return q + 1;
  }

  // Lenient character length: a position where no well-formed character
  // starts is read as its single byte.
  size_t char_len(size_t pos) {
    size_t len = util::utf8_char_len(p_, pos);
    if (len == 0) {
      bad_utf8 = true;
      return 1;
    }
    return len;
  }

  RegexParse atom(size_t pos, size_t depth) {
    uint8_t c = at(p_, pos);
    switch (c) {
      case '(':
        return group(pos, depth);
      case '.':
        return {utf8_ ? utf8_aware_negated_ascii_class(U8Set()) : Expr::u8class(U8Set::full()),
                pos + 1};
      case '[':
        return char_class(pos);
      case '\\':
        return escape(pos);
      default:
        if (!utf8_ || c < 0x80) return {Expr::u8seq(std::vector<uint8_t>{c}), pos + 1};
        size_t len = char_len(pos);
        return {Expr::u8seq(p_.substr(pos, len)), pos + len};
    }
  }

  // The first '>' at or after `from` that comes before any ')'.
  std::optional<size_t> name_end(size_t from) const {
    for (size_t k = from; k < n_; ++k) {
      if (p_[k] == ')') return std::nullopt;
      if (p_[k] == '>') return k;
    }
    return std::nullopt;
  }

  RegexParse group(size_t pos, size_t depth) {
    if (depth >= kMaxRegexGroupDepth) {
      // Too deep to read: stop as if the pattern ran out, so the caller
      // falls back to the literal.
      return {Expr::epsilon(), n_ + 1};
    }
    size_t q = pos + 1;
    size_t content = q;
    if (q + 1 < n_ && p_[q] == '?') {
      char third = p_[q + 1];
      if (third == ':') {
        content = q + 2;
      } else if (third == 'P' && q + 2 < n_ && p_[q + 2] == '<' && q + 3 < n_) {
        if (auto gt = name_end(q + 3)) content = *gt + 1;
      } else if (third == '<' && q + 2 < n_) {
        if (auto gt = name_end(q + 2)) content = *gt + 1;
      }
    }
    RegexParse inner = alternation(content, depth + 1);
    size_t stop = inner.pos;
    if (stop < n_ && p_[stop] == ')') ++stop;
    return {std::move(inner.expr), stop};
  }

  RegexParse escape(size_t pos) {
    if (pos + 1 >= n_) return {Expr::u8seq(std::vector<uint8_t>{'\\'}), pos + 1};
    uint8_t e = at(p_, pos + 1);
    if (utf8_ && (e == 'u' || e == 'U')) {
      if (auto dec = decode_unicode_escape(p_, pos)) {
        return {Expr::u8seq(encode(dec->first)), dec->second};
      }
    }
    if (utf8_ && e >= 0x80) {
      size_t len = char_len(pos + 1);
      return {Expr::u8seq(p_.substr(pos + 1, len)), pos + 1 + len};
    }
    if (auto set = class_escape_set(e)) return {Expr::u8class(*set), pos + 2};
    if (e == 'D' || e == 'S' || e == 'W') {
      U8Set set = *class_escape_set(static_cast<uint8_t>(e - 'A' + 'a'));
      return {utf8_ ? utf8_aware_negated_ascii_class(set) : Expr::u8class(complement(set)),
              pos + 2};
    }
    if (e == 'n') return {Expr::u8seq(std::vector<uint8_t>{0x0A}), pos + 2};
    if (e == 'r') return {Expr::u8seq(std::vector<uint8_t>{0x0D}), pos + 2};
    if (e == 't') return {Expr::u8seq(std::vector<uint8_t>{0x09}), pos + 2};
    if (e == 'x') {
      if (pos + 3 < n_) {
        uint8_t b = lenient_hex_byte(at(p_, pos + 2), at(p_, pos + 3));
        return {Expr::u8seq(std::vector<uint8_t>{b}), pos + 4};
      }
      return {Expr::u8seq(std::vector<uint8_t>{'x'}), pos + 2};
    }
    return {Expr::u8seq(std::vector<uint8_t>{e}), pos + 2};
  }

  // Whether a class starting at `q` (first element) is read as a UTF-8 class.
  bool class_needs_utf8(size_t q) const {
    if (!utf8_) return false;
    size_t k = q;
    while (k < n_) {
      uint8_t c = at(p_, k);
      if (c == ']') return false;
      if (c >= 0x80) return true;
      if (c == '\\') {
        if (decode_unicode_escape(p_, k)) return true;
        ++k;
        if (k < n_ && at(p_, k) >= 0x80) return true;
      }
      ++k;
    }
    return false;
  }

  RegexParse char_class(size_t pos) {
    size_t q = pos + 1;
    bool negated = false;
    if (q < n_ && p_[q] == '^') {
      negated = true;
      ++q;
    }
    if (class_needs_utf8(q)) return utf8_class(q, negated);
    return byte_class(q, negated);
  }

  // One single-byte element of a byte class at k; `upper` reads \d \s \w
  // as their letters.
  std::pair<uint8_t, size_t> class_byte(size_t k) const {
    uint8_t c = at(p_, k);
    if (c != '\\') return {c, k + 1};
    if (k + 1 >= n_) return {'\\', k + 1};
    uint8_t e = at(p_, k + 1);
    switch (e) {
      case 'n': return {0x0A, k + 2};
      case 'r': return {0x0D, k + 2};
      case 't': return {0x09, k + 2};
      case 'x':
        if (k + 3 < n_) return {lenient_hex_byte(at(p_, k + 2), at(p_, k + 3)), k + 4};
        return {'x', k + 2};
      default: return {e, k + 2};
    }
  }

  // A set escape at k adds its bytes. '\D', '\S' and '\W' inside a class
  // mean what they mean outside it (every regex dialect users write,
  // Python's `re` among them, reads [^\W\d] as "letters and '_'"), not the
  // letters D, S and W: in byte mode they add the complement over all
  // bytes; in UTF-8 mode the ASCII complement plus, through `non_ascii`,
  // every multi-byte character.
  bool set_escape_at(size_t k, U8Set& into, bool& non_ascii) const {
    if (k + 1 < n_ && p_[k] == '\\') {
      uint8_t e = at(p_, k + 1);
      if (auto s = class_escape_set(e)) {
        into.union_with(*s);
        return true;
      }
      if (e == 'D' || e == 'S' || e == 'W') {
        U8Set set = *class_escape_set(static_cast<uint8_t>(e - 'A' + 'a'));
        if (utf8_) {
          into.union_with(ascii_set().difference(set));
          non_ascii = true;
        } else {
          into.union_with(complement(set));
        }
        return true;
      }
    }
    return false;
  }

  RegexParse byte_class(size_t k, bool negated) {
    U8Set set;
    bool non_ascii = false;
    while (k < n_ && p_[k] != ']') {
      if (set_escape_at(k, set, non_ascii)) {
        k += 2;
        continue;
      }
      auto [lo, k2] = class_byte(k);
      if (k2 < n_ && p_[k2] == '-' && k2 + 1 < n_ && p_[k2 + 1] != ']') {
        auto [hi, k3] = class_byte(k2 + 1);
        if (lo <= hi) set.union_with(U8Set::from_range(lo, hi));
        k = k3;
      } else {
        set.insert(lo);
        k = k2;
      }
    }
    if (k < n_) ++k;  // the closing ']'
    if (non_ascii) {
      // Only UTF-8 mode gets here. Bytes of 0x80 or above in the set came
      // from \x escapes and stay raw bytes.
      if (negated) return {Expr::u8class(ascii_set().difference(set)), k};
      Expr chars = utf8_aware_negated_ascii_class(ascii_set().difference(set));
      U8Set raw_high = set.difference(ascii_set());
      if (raw_high.is_empty()) return {std::move(chars), k};
      return {Expr::choice({std::move(chars), Expr::u8class(raw_high)}), k};
    }
    if (!negated) return {Expr::u8class(set), k};
    bool ascii_only = (set.hi() == 0);
    if (utf8_ && ascii_only) return {utf8_aware_negated_ascii_class(set), k};
    return {Expr::u8class(complement(set)), k};
  }

  // parse_utf8_class_atom with the lenient character rule.
  Utf8ClassAtom class_atom(size_t q) {
    if (p_[q] == '\\') {
      if (auto dec = decode_unicode_escape(p_, q)) {
        return {Utf8ClassAtom::Kind::Char, dec->first, dec->second};
      }
      if (q + 1 >= n_) return {Utf8ClassAtom::Kind::Byte, '\\', q + 1};
      uint8_t e = at(p_, q + 1);
      if (e < 0x80) {
        size_t next = (e == 'x' && q + 3 < n_) ? q + 4 : q + 2;
        return {Utf8ClassAtom::Kind::Byte, parse_escape_byte(p_, q), next};
      }
      return char_atom(q + 1);
    }
    if (at(p_, q) < 0x80) return {Utf8ClassAtom::Kind::Byte, at(p_, q), q + 1};
    return char_atom(q);
  }

  Utf8ClassAtom char_atom(size_t q) {
    size_t len = util::utf8_char_len(p_, q);
    if (len == 0) {
      bad_utf8 = true;
      return {Utf8ClassAtom::Kind::Byte, at(p_, q), q + 1};
    }
    return {Utf8ClassAtom::Kind::Char, utf8_decode(p_, q, len), q + len};
  }

  RegexParse utf8_class(size_t k, bool negated) {
    U8Set bytes;
    bool non_ascii = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    auto add = [&](const Utf8ClassAtom& a) {
      if (a.kind == Utf8ClassAtom::Kind::Byte) {
        bytes.insert(static_cast<uint8_t>(a.value));
      } else {
        ranges.emplace_back(a.value, a.value);
      }
    };
    for (;;) {
      if (set_escape_at(k, bytes, non_ascii)) {
        k += 2;
        continue;
      }
      if (k >= n_ || p_[k] == ']') break;
      Utf8ClassAtom a = class_atom(k);
      size_t k2 = a.next;
      if (k2 < n_ && p_[k2] == '-' && k2 + 1 < n_ && p_[k2 + 1] != ']') {
        Utf8ClassAtom b = class_atom(k2 + 1);
        k = b.next;
        using K = Utf8ClassAtom::Kind;
        if (a.kind == K::Byte && b.kind == K::Byte) {
          if (a.value <= b.value) {
            bytes.union_with(U8Set::from_range(static_cast<uint8_t>(a.value),
                                               static_cast<uint8_t>(b.value)));
          }
        } else if ((a.kind == K::Char && b.kind == K::Char && a.value <= b.value) ||
                   (a.kind == K::Byte && a.value < 0x80 && b.kind == K::Char &&
                    b.value >= a.value) ||
                   (a.kind == K::Char && b.kind == K::Byte && b.value < 0x80 &&
                    b.value >= a.value)) {
          ranges.emplace_back(a.value, b.value);
        } else {
          add(a);
          bytes.insert('-');
          add(b);
        }
        continue;
      }
      add(a);
      k = k2;
    }
    if (k < n_) ++k;  // the closing ']'
    std::vector<Expr> alts;
    if (!bytes.is_empty()) alts.push_back(Expr::u8class(bytes));
    for (auto [lo, hi] : ranges) alts.push_back(positive_utf8_class_expr(lo, hi));
    if (non_ascii) alts.push_back(all_non_ascii_chars());
    Expr positive = alts.empty()      ? Expr::u8class(U8Set())
                    : alts.size() == 1 ? std::move(alts[0])
                                       : Expr::choice(std::move(alts));
    if (!negated) return {std::move(positive), k};
    return {Expr::exclude(utf8_aware_negated_ascii_class(U8Set()), std::move(positive)), k};
  }

  std::string_view p_;
  size_t n_;
  bool utf8_;
};

std::vector<uint8_t> literal_bytes(std::string_view p) {
  std::vector<uint8_t> out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    uint8_t c = at(p, i);
    if (c == '\\' && i + 1 < p.size()) {
      uint8_t e = at(p, ++i);
      out.push_back(e == 't' ? 0x09 : e == 'r' ? 0x0D : e == 'n' ? 0x0A : e);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

Expr parse_regex(std::string_view pattern, bool utf8) {
  Parser parser(pattern, utf8);
  RegexParse r = parser.alternation(0, 0);
  if (r.pos == pattern.size()) return std::move(r.expr);
  return Expr::u8seq(literal_bytes(pattern));
}

RegexParse parse_alternation(std::string_view pattern, size_t pos, bool utf8) {
  Parser parser(pattern, utf8);
  return parser.alternation(pos, 0);
}

RegexParse parse_sequence(std::string_view pattern, size_t pos, bool utf8) {
  Parser parser(pattern, utf8);
  return parser.sequence(pos, 0);
}

std::optional<std::pair<uint32_t, size_t>> parse_unicode_hex(std::string_view p, size_t pos) {
  if (pos > p.size() || p.size() - pos < 4) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hex_value(at(p, pos + k));
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return std::make_pair(v, pos + 4);
}

std::optional<std::pair<uint32_t, size_t>> decode_unicode_escape(std::string_view p, size_t pos) {
  size_t n = p.size();
  if (pos + 1 >= n || p[pos] != '\\') return std::nullopt;
  if (p[pos + 1] == 'U') {
    if (pos + 10 > n) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = pos + 2; k < pos + 10; ++k) {
      int d = hex_value(at(p, k));
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return std::make_pair(v, pos + 10);
  }
  if (p[pos + 1] != 'u') return std::nullopt;
  auto high = parse_unicode_hex(p, pos + 2);
  if (!high) return std::nullopt;
  uint32_t v = high->first;
  if (v < 0xD800 || v > 0xDFFF) return std::make_pair(v, pos + 6);
  if (v >= 0xDC00) return std::nullopt;  // a lone low surrogate
  if (pos + 8 > n || p[pos + 6] != '\\' || p[pos + 7] != 'u') return std::nullopt;
  auto low = parse_unicode_hex(p, pos + 8);
  if (!low || low->first < 0xDC00 || low->first > 0xDFFF) return std::nullopt;
  return std::make_pair(0x10000 + ((v - 0xD800) * 1024) + (low->first - 0xDC00), pos + 12);
}

uint8_t parse_escape_byte(std::string_view p, size_t pos) {
  if (pos + 1 >= p.size()) return '\\';
  uint8_t e = at(p, pos + 1);
  switch (e) {
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    case 'x':
      if (pos + 3 < p.size()) return lenient_hex_byte(at(p, pos + 2), at(p, pos + 3));
      return 'x';
    default: return e;
  }
}

std::optional<Utf8ClassAtom> parse_utf8_class_atom(std::string_view p, size_t pos) {
  if (pos >= p.size() || p[pos] == ']') return std::nullopt;
  if (p[pos] == '\\') {
    if (auto dec = decode_unicode_escape(p, pos)) {
      return Utf8ClassAtom{Utf8ClassAtom::Kind::Char, dec->first, dec->second};
    }
    if (pos + 1 >= p.size()) return Utf8ClassAtom{Utf8ClassAtom::Kind::Byte, '\\', pos + 1};
    uint8_t e = at(p, pos + 1);
    if (e < 0x80) {
      size_t next = (e == 'x' && pos + 3 < p.size()) ? pos + 4 : pos + 2;
      return Utf8ClassAtom{Utf8ClassAtom::Kind::Byte, parse_escape_byte(p, pos), next};
    }
    auto [c, next] = utf8_char_at(p, pos + 1);
    return Utf8ClassAtom{Utf8ClassAtom::Kind::Char, c, next};
  }
  if (at(p, pos) < 0x80) return Utf8ClassAtom{Utf8ClassAtom::Kind::Byte, at(p, pos), pos + 1};
  auto [c, next] = utf8_char_at(p, pos);
  return Utf8ClassAtom{Utf8ClassAtom::Kind::Char, c, next};
}

std::pair<uint32_t, size_t> utf8_char_at(std::string_view p, size_t pos) {
  ZORVANE_ASSERT(pos < p.size(), "position must contain a UTF-8 character");
  size_t len = util::utf8_char_len(p, pos);
  ZORVANE_ASSERT(len != 0, "regex pattern originated from valid UTF-8");
  return {utf8_decode(p, pos, len), pos + len};
}

size_t utf8_char_end(std::string_view p, size_t pos) { return utf8_char_at(p, pos).second; }

Expr utf8_sequence_expr(const Utf8Sequence& seq) {
  if (seq.len == 1) return Expr::u8class(U8Set::from_range(seq.ranges[0].lo, seq.ranges[0].hi));
  std::vector<Expr> items;
  items.reserve(seq.len);
  for (uint8_t k = 0; k < seq.len; ++k) {
    items.push_back(Expr::u8class(U8Set::from_range(seq.ranges[k].lo, seq.ranges[k].hi)));
  }
  return Expr::seq(std::move(items));
}

Expr utf8_aware_negated_ascii_class(const U8Set& excluded) {
  auto seq = [](std::initializer_list<std::pair<uint8_t, uint8_t>> rs) {
    std::vector<Expr> items;
    for (auto [lo, hi] : rs) items.push_back(Expr::u8class(U8Set::from_range(lo, hi)));
    return Expr::seq(std::move(items));
  };
  std::vector<Expr> alts;
  U8Set ascii = U8Set::from_range(0x00, 0x7F).difference(U8Set(excluded.lo(), 0));
  if (!ascii.is_empty()) alts.push_back(Expr::u8class(ascii));
  alts.push_back(seq({{0xC2, 0xDF}, {0x80, 0xBF}}));
  alts.push_back(seq({{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(seq({{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(seq({{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}));
  alts.push_back(seq({{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(seq({{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(seq({{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}));
  alts.push_back(seq({{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}));
  return Expr::choice(std::move(alts));
}

std::vector<Expr> utf8_range_expr(uint32_t lo, uint32_t hi) {
  std::vector<Expr> out;
  for (const Utf8Sequence& s : utf8_sequences(lo, hi)) out.push_back(utf8_sequence_expr(s));
  return out;
}

Expr positive_utf8_class_expr(uint32_t lo, uint32_t hi) {
  std::vector<Expr> parts = utf8_range_expr(lo, hi);
  if (parts.size() == 1) return std::move(parts[0]);
  return Expr::choice(std::move(parts));
}

std::expected<size_t, std::string> require_hex(std::string_view p, size_t q, size_t n,
                                               std::string_view name) {
  if (q > p.size() || p.size() - q < n) {
    return std::unexpected(fmt::format("incomplete {} escape", name));
  }
  for (size_t k = q; k < q + n; ++k) {
    if (!is_hex(at(p, k))) return std::unexpected(fmt::format("invalid {} escape", name));
  }
  return q + n;
}

namespace {

// One element of a class as the validator sees it.
struct ClassElem {
  enum class Kind : uint8_t { Byte, Char, Set };
  Kind kind;
  uint32_t value;  // the byte or scalar value; unused for Set
  size_t next;
};

// The class element at j (j < p.size(), p[j] != ']').
std::expected<ClassElem, std::string> class_elem(std::string_view p, size_t j, bool utf8) {
  using K = ClassElem::Kind;
  const size_t n = p.size();
  uint8_t c = at(p, j);
  if (c != '\\') {
    size_t len = utf8 && c >= 0x80 ? util::utf8_char_len(p, j) : 1;
    // A broken character is left to the final parse, which reports it.
    if (len <= 1) return ClassElem{K::Byte, c, j + 1};
    return ClassElem{K::Char, utf8_decode(p, j, len), j + len};
  }
  if (j + 1 >= n) return std::unexpected(std::string("trailing backslash in character class"));
  uint8_t e = at(p, j + 1);
  switch (e) {
    case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
      return ClassElem{K::Set, 0, j + 2};
    case 'n': return ClassElem{K::Byte, 0x0A, j + 2};
    case 'r': return ClassElem{K::Byte, 0x0D, j + 2};
    case 't': return ClassElem{K::Byte, 0x09, j + 2};
    case 'x': {
      auto next = require_hex(p, j + 2, 2, "\\x");
      if (!next) return std::unexpected(next.error());
      return ClassElem{K::Byte, lenient_hex_byte(at(p, j + 2), at(p, j + 3)), *next};
    }
    case 'u':
    case 'U': {
      std::string name = fmt::format("\\{}", static_cast<char>(e));
      // Byte mode reads no \u escape: it would be the letters.
      if (!utf8) return std::unexpected(fmt::format("unsupported regex escape {}", name));
      auto next = require_hex(p, j + 2, e == 'u' ? 4 : 8, name);
      if (!next) return std::unexpected(next.error());
      auto dec = decode_unicode_escape(p, j);
      // A surrogate or a value past U+10FFFF would be read as the letters.
      if (!dec) return std::unexpected(fmt::format("invalid {} escape", name));
      return ClassElem{K::Char, dec->first, dec->second};
    }
    default:
      // Letters and digits have other meanings elsewhere ([\b] is a
      // backspace and [\1] an octal escape in Python); the reader would take
      // the bare character.
      if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9')) {
        return std::unexpected(fmt::format("unsupported regex escape \\{}", static_cast<char>(e)));
      }
      if (utf8 && e >= 0x80) {
        size_t len = util::utf8_char_len(p, j + 1);
        if (len == 0) return ClassElem{K::Byte, e, j + 2};
        return ClassElem{K::Char, utf8_decode(p, j + 1, len), j + 1 + len};
      }
      return ClassElem{K::Byte, e, j + 2};
  }
}

// Checks the class that starts at i ('[') and returns the position after its
// ']'. The reader never fails: it takes a reversed range as nothing, a set
// escape at a range end as its letter, "[]" as an empty class and "[^]" as
// any character, where Python's `re` (the dialect Lark grammars are written
// for) refuses each. They are refused here so that no pattern silently means
// something else.
std::expected<size_t, std::string> scan_class(std::string_view p, size_t i, bool utf8,
                                              bool allow_empty) {
  using K = ClassElem::Kind;
  const size_t n = p.size();
  size_t j = i + 1;
  if (j < n && p[j] == '^') ++j;
  if (!allow_empty && j < n && p[j] == ']') {
    return std::unexpected(std::string(
        "empty character class in regex; write \\] for a ']' member"));
  }
  while (j < n && p[j] != ']') {
    auto lo = class_elem(p, j, utf8);
    if (!lo) return std::unexpected(lo.error());
    size_t k = lo->next;
    if (k + 1 < n && p[k] == '-' && p[k + 1] != ']') {
      auto hi = class_elem(p, k + 1, utf8);
      if (!hi) return std::unexpected(hi.error());
      bool ok = false;
      if (lo->kind == K::Set || hi->kind == K::Set) {
        ok = false;
      } else if (lo->kind == hi->kind) {
        ok = lo->value <= hi->value;
      } else {
        // A byte pairs with a character only when it is ASCII (the reader
        // otherwise takes the two ends and the '-' as three members).
        uint32_t byte = lo->kind == K::Byte ? lo->value : hi->value;
        ok = byte < 0x80 && lo->value <= hi->value;
      }
      if (!ok) {
        return std::unexpected(fmt::format("invalid range {} in regex character class",
                                           p.substr(j, hi->next - j)));
      }
      j = hi->next;
      continue;
    }
    j = k;
  }
  if (j >= n) return std::unexpected(std::string("unterminated character class"));
  return j + 1;
}

}  // namespace

std::expected<void, std::string> validate_regex_class(std::string_view text, bool utf8) {
  if (text.empty() || text[0] != '[') {
    return std::unexpected(std::string("regex contains unsupported or malformed syntax"));
  }
  auto end = scan_class(text, 0, utf8, true);
  if (!end) return std::unexpected(end.error());
  if (*end != text.size()) return std::unexpected(std::string("regex contains unsupported or malformed syntax"));
  Parser parser(text, utf8);
  RegexParse r = parser.alternation(0, 0);
  if (r.pos != text.size() || parser.bad_utf8) {
    return std::unexpected(std::string("regex contains unsupported or malformed syntax"));
  }
  return {};
}

std::expected<void, std::string> validate_regular_regex(std::string_view p) {
  auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
  const size_t n = p.size();
  size_t open = 0;
  bool can_quantify = false;
  size_t i = 0;
  // A group name from `from` up to the first '>'.
  auto group_name = [&](size_t from) -> std::expected<size_t, std::string> {
    size_t k = from;
    while (k < n && p[k] != '>') ++k;
    if (k >= n) return std::unexpected(std::string("unterminated named regex group"));
    if (k == from) return std::unexpected(std::string("empty named regex group"));
    return k + 1;
  };
  // A decimal bound at j; none when no digit is there.
  auto read_bound = [&](size_t& j, uint64_t& v) -> std::expected<bool, std::string> {
    if (j >= n || p[j] < '0' || p[j] > '9') return false;
    v = 0;
    while (j < n && p[j] >= '0' && p[j] <= '9') {
      uint64_t d = static_cast<uint64_t>(p[j] - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        return std::unexpected(std::string("regex repetition bound is too large"));
      }
      v = v * 10 + d;
      ++j;
    }
    return true;
  };
  while (i < n) {
    uint8_t c = at(p, i);
    switch (c) {
      case '^':
      case '$':
        return fail("regex anchors are not supported; ZORV regexes already use full-match semantics");
      case '(': {
        ++open;
        can_quantify = false;
        if (i + 1 < n && p[i + 1] == '?') {
          const char* lookaround =
              "lookaround, conditionals, inline flags, and other special regex groups are not "
              "supported";
          if (i + 2 >= n) return fail(lookaround);
          char t = p[i + 2];
          if (t == ':') {
            i += 3;
          } else if (t == '<') {
            if (i + 3 < n && (p[i + 3] == '!' || p[i + 3] == '=')) return fail(lookaround);
            auto next = group_name(i + 3);
            if (!next) return fail(next.error());
            i = *next;
          } else if (t == 'P' && i + 3 < n && p[i + 3] == '<') {
            auto next = group_name(i + 4);
            if (!next) return fail(next.error());
            i = *next;
          } else {
            return fail(lookaround);
          }
        } else {
          ++i;
        }
        break;
      }
      case '|':
        can_quantify = false;
        ++i;
        break;
      case ')':
        if (open == 0) return fail("unmatched ')' in regex");
        --open;
        can_quantify = true;
        ++i;
        break;
      case '*':
      case '+':
      case '?':
        if (!can_quantify) return fail("postfix regex quantifier has no preceding atom");
        ++i;
        if (i < n && p[i] == '?') ++i;
        can_quantify = false;
        break;
      case '[': {
        auto next = scan_class(p, i, true, false);
        if (!next) return fail(next.error());
        i = *next;
        can_quantify = true;
        break;
      }
      case '\\': {
        if (i + 1 >= n) return fail("trailing backslash in regex");
        uint8_t e = at(p, i + 1);
        if (e >= '0' && e <= '9') return fail("regex backreferences are not supported");
        switch (e) {
          case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
          case 'n': case 'r': case 't':
            i += 2;
            break;
          case 'x':
          case 'u':
          case 'U': {
            size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            std::string name = fmt::format("\\{}", static_cast<char>(e));
            auto next = require_hex(p, i + 2, digits, name);
            if (!next) return fail(next.error());
            i = *next;
            break;
          }
          default:
            if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
              return fail(fmt::format("unsupported regex escape \\{}", static_cast<char>(e)));
            }
            i += 2;
        }
        can_quantify = true;
        break;
      }
      case '{': {
        if (!can_quantify) return fail("bounded regex repetition has no preceding atom");
        size_t j = i + 1;
        uint64_t lower = 0;
        auto has_lower = read_bound(j, lower);
        if (!has_lower) return fail(has_lower.error());
        if (!*has_lower) return fail("bounded regex repetition requires a lower bound");
        const char* malformed = "unterminated or malformed bounded regex repetition";
        if (j >= n) return fail(malformed);
        if (p[j] == '}') {
          ++j;
        } else if (p[j] == ',') {
          ++j;
          uint64_t upper = 0;
          auto has_upper = read_bound(j, upper);
          if (!has_upper) return fail(has_upper.error());
          if (j >= n || p[j] != '}') return fail(malformed);
          ++j;
          if (*has_upper && upper < lower) {
            return fail(fmt::format("regex repetition upper bound {} is smaller than lower bound {}",
                                    upper, lower));
          }
        } else {
          return fail(malformed);
        }
        if (j < n && p[j] == '?') ++j;
        i = j;
        can_quantify = false;
        break;
      }
      case '}':
        return fail("unmatched '}' in regex");
      default:
        can_quantify = true;
        ++i;
    }
  }
  if (open > 0) return fail("unterminated '(' group in regex");
  Parser parser(p, true);
  RegexParse r = parser.alternation(0, 0);
  if (r.pos != n || parser.bad_utf8) return fail("regex contains unsupported or malformed syntax");
  return {};
}

}  // namespace zorvane::lexer
