#include "zorvane/json_schema/string/pattern_body.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zorvane/json_schema/config.hpp"
#include "zorvane/regex/parser.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::json_schema {

using regex::Hir;
using regex::HirKind;
using regex::Look;

namespace {

// Shared head of the body-character texts: printable ASCII except the quote
// and backslash, then well-formed UTF-8 of two to four bytes (no surrogates).
#define ZORVANE_BODY_HEAD R"re((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2})re"
constexpr std::string_view kAnyStandard = ZORVANE_BODY_HEAD R"re(|\\["/\\bfnrt]|\\u[0-9A-Fa-f]{4}))re";
constexpr std::string_view kAnyCompat = ZORVANE_BODY_HEAD R"re(|\\["\\bfnrt]|\\u00(?:[01][0-9A-Fa-f]|7[Ff])))re";
// The tolerant texts also accept, at the very end of a body only, a
// backslash and u with at most three hex digits. Written as an alternative
// ending in "$" inside the repeated character, the grammar's full-match
// reader would take that "$" as a literal dollar (and let "\u$" in); the
// repeated character therefore leaves it out and `kTolerantTail` adds it
// once where a tolerant run ends the body.
constexpr std::string_view kAnyTolerant = ZORVANE_BODY_HEAD R"re(|\\["/\\bfnrt]))re";
constexpr std::string_view kDotStandard = ZORVANE_BODY_HEAD R"re(|\\["/\\bfrt]|\\u(?:[1-9A-Fa-f][0-9A-Fa-f]{3}|0[1-9A-Fa-f][0-9A-Fa-f]{2}|00[1-9A-Fa-f][0-9A-Fa-f]|000[0-9B-Fb-f])))re";
constexpr std::string_view kDotCompat = ZORVANE_BODY_HEAD R"re(|\\["\\bfrt]|\\u00(?:0[0-9B-Fb-f]|1[0-9A-Fa-f]|7[Ff])))re";
constexpr std::string_view kDotTolerant = ZORVANE_BODY_HEAD R"re(|\\["/\\bft]))re";
#undef ZORVANE_BODY_HEAD
constexpr std::string_view kTolerantTail = R"re((?:\\u[0-9A-Fa-f]{0,3})?)re";
constexpr std::string_view kNonAsciiNonSpace =
    R"re((?:\xC2[\x80-\x84\x86-\x9F\xA1-\xBF]|[\xC3-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|\xE1[\x80-\x99\x9B-\xBF][\x80-\xBF]|\xE1\x9A[\x81-\xBF]|\xE2\x80[\x8B-\xA7\xAA-\xAE\xB0-\xBF]|\xE2\x81[\x80-\x9E\xA0-\xBF]|\xE2[\x82-\xBF][\x80-\xBF]|\xE3\x80[\x81-\xBF]|\xE3[\x81-\xBF][\x80-\xBF]|[\xE4-\xEC\xEE-\xEF][\x80-\xBF]{2}|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2}))re";

// Characters with escapes or Unicode white space, in the order their forms
// are added to a class's alternatives.
constexpr uint32_t kSpecialCodePoints[] = {
    0x22,   0x2F,   0x5C,   0x0A,   0x0D,   0x09,   0x08,   0x0C,   0x85,
    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool compat_on() { return json_string_compat_mode(); }

std::string join_group(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += '|';
    joined += parts[i];
  }
  return fmt::format("(?:{})", joined);
}

std::string hex4(uint32_t cp) {
  std::string out;
  for (int shift = 12; shift >= 0; shift -= 4) out += hex_digit_exact_regex((cp >> shift) & 0xF);
  return out;
}

bool holds_non_ascii_probes(const Hir& cls) {
  return !cls.byte_class && class_contains(cls, 0x3C0) && class_contains(cls, 0x4E2D) &&
         class_contains(cls, 0x1F600);
}

// Whether every match of the tree is the empty string.
bool only_empty(const Hir& h) {
  switch (h.kind) {
    case HirKind::Empty:
    case HirKind::Look:
      return true;
    case HirKind::Literal:
      return h.literal.empty();
    case HirKind::Class:
      return false;
    case HirKind::Repetition:
      return h.max == std::optional<uint32_t>(0) || only_empty(h.subs.front());
    case HirKind::Capture:
      return only_empty(h.subs.front());
    case HirKind::Concat:
    case HirKind::Alternation:
      return std::all_of(h.subs.begin(), h.subs.end(), only_empty);
  }
  return false;
}

bool is_line_or_text_anchor(Look look) {
  return look != Look::WordUnicode && look != Look::WordUnicodeNegate;
}

bool is_start_look(Look look) {
  return look == Look::Start || look == Look::StartLF || look == Look::StartCRLF;
}

// The body regex drops the anchors it meets, which is only right where the
// anchor is certain to hold: a start anchor with nothing but empty matches
// before it in a branch anchored at the start, and likewise at the end.
// Anywhere else dropping it would let strings in that the pattern rejects,
// so such a pattern is refused. Word boundaries are left to the rewriting,
// which reports them.
std::optional<SchemaImportError> check_inner_anchors(const Hir& h, bool at_start, bool at_end);

}  // namespace

std::optional<SchemaImportError> check_string_pattern_anchors(const Hir& tree, bool start_anchored,
                                                              bool end_anchored) {
  return check_inner_anchors(tree, start_anchored, end_anchored);
}

namespace {

std::optional<SchemaImportError> check_inner_anchors(const Hir& h, bool at_start, bool at_end) {
  switch (h.kind) {
    case HirKind::Look:
      if (!is_line_or_text_anchor(h.look)) return std::nullopt;
      if (is_start_look(h.look) ? at_start : at_end) return std::nullopt;
      return SchemaImportError::plain(
          fmt::format("unsupported anchor inside string pattern: {}", regex::look_name(h.look)));
    case HirKind::Repetition: {
      const bool single = h.max.has_value() && *h.max <= 1;
      const bool keep = single || only_empty(h.subs.front());
      return check_inner_anchors(h.subs.front(), at_start && keep, at_end && keep);
    }
    case HirKind::Capture:
      return check_inner_anchors(h.subs.front(), at_start, at_end);
    case HirKind::Alternation:
      for (const Hir& s : h.subs) {
        if (auto e = check_inner_anchors(s, at_start, at_end)) return e;
      }
      return std::nullopt;
    case HirKind::Concat: {
      const size_t n = h.subs.size();
      // suffix_empty[i]: every part after i matches only the empty string.
      std::vector<bool> suffix_empty(n, true);
      for (size_t i = n; i-- > 1;) suffix_empty[i - 1] = suffix_empty[i] && only_empty(h.subs[i]);
      bool prefix_empty = true;
      for (size_t i = 0; i < n; ++i) {
        if (auto e = check_inner_anchors(h.subs[i], at_start && prefix_empty, at_end && suffix_empty[i]))
          return e;
        prefix_empty = prefix_empty && only_empty(h.subs[i]);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool is_tolerant(StringPatternContext context) {
  return context == StringPatternContext::EmptyPropertyName && compat_on();
}

}  // namespace

PatternResult<std::vector<uint32_t>> decode_pattern_literal(std::string_view bytes) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = util::utf8_char_len(bytes, i);
    if (n == 0) {
      return std::unexpected(SchemaImportError::plain(fmt::format(
          "string pattern literal is not valid UTF-8 after parsing: invalid utf-8 sequence of 1 bytes "
          "from index {}",
          i)));
    }
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + k])); };
    uint32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string_view any_body_char_standard_regex() { return kAnyStandard; }
std::string_view any_body_char_compat_regex() { return kAnyCompat; }
std::string_view any_body_char_tolerant_regex() { return kAnyTolerant; }
std::string_view dot_body_char_standard_regex() { return kDotStandard; }
std::string_view dot_body_char_compat_regex() { return kDotCompat; }
std::string_view dot_body_char_tolerant_regex() { return kDotTolerant; }
std::string_view tolerant_body_tail_regex() { return kTolerantTail; }
std::string_view non_ascii_non_space_body_regex() { return kNonAsciiNonSpace; }

std::string_view any_body_char_regex(StringPatternContext context) {
  if (!compat_on()) return kAnyStandard;
  return context == StringPatternContext::EmptyPropertyName ? kAnyTolerant : kAnyCompat;
}

std::string quoted_pattern_text(std::string_view pattern) {
  std::string out = "\"";
  for (char c : pattern) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string json_body_char_regex_for_decoded_char_in_mode(uint32_t cp, bool compat) {
  std::string text;
  switch (cp) {
    case '"': text = "\\\""; break;
    case '\\': text = "\\\\"; break;
    case 0x08: text = "\\b"; break;
    case 0x0C: text = "\\f"; break;
    case 0x0A: text = "\\n"; break;
    case 0x0D: text = "\\r"; break;
    case 0x09: text = "\\t"; break;
    default:
      if (cp < 0x20) {
        text = fmt::format("\\u{:04x}", cp);
      } else {
        uint8_t buf[4];
        const int n = lexer::encode_utf8(cp, buf);
        text.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      }
  }
  std::string escaped = regex::escape(text);
  if (cp == '/' && !compat) return fmt::format("(?:{}|\\\\/)", escaped);
  return escaped;
}

std::string json_body_char_regex_for_pattern_literal_in_mode(uint32_t cp, bool compat) {
  std::string t = json_body_char_regex_for_decoded_char_in_mode(cp, compat);
  if (cp < 0x10000 && cp >= 0x20 && cp != '"' && cp != '\\' && cp != 0x7F && !compat) {
    return fmt::format("(?:{}|\\\\u{})", t, hex4(cp));
  }
  return t;
}

std::string lower_decoded_class_to_json_body_regex_with_unicode_escapes(
    const Hir& cls, StringPatternContext context, bool escapes) {
  const bool compat = compat_on();
  const bool has_control = !cls.ranges.empty() && cls.ranges.front().lo <= 0x1F;
  if (is_unicode_decimal_digit_class(cls)) {
    if (compat) return "[0-9]";
    std::set<uint8_t> digits;
    for (uint8_t c = '0'; c <= '9'; ++c) digits.insert(c);
    return fmt::format("(?:[0-9]|{})", *json_unicode_escape_regex_for_ascii_codes(digits));
  }
  bool wide = false, skip_ascii_escapes = false;
  if (compat) {
    wide = true;
    const bool keep = (context == StringPatternContext::PropertyName && holds_non_ascii_probes(cls)) ||
                      (context == StringPatternContext::Value && has_control);
    skip_ascii_escapes = !keep;
  }
  if (is_dot_like_unicode_class(cls)) {
    if (!wide) return std::string(kDotStandard);
    return std::string(context == StringPatternContext::EmptyPropertyName ? kDotTolerant : kDotCompat);
  }
  std::vector<std::string> alts;
  std::string raw;
  std::set<uint8_t> ascii_escapes;
  for (const auto& [lo, hi] : cls.ranges) {
    if (lo <= 127) {
      const uint32_t top = std::min<uint32_t>(hi, 127);
      std::vector<std::string> items;
      push_safe_raw_char_ranges(lo, top, items);
      for (const auto& i : items) raw += i;
      if (!skip_ascii_escapes) {
        for (uint32_t c = lo; c <= top; ++c) ascii_escapes.insert(static_cast<uint8_t>(c));
      }
    }
    if (!cls.byte_class && hi > 127) {
      std::vector<std::string> seqs;
      for (const auto& seq : regex::utf8_sequences(std::max<uint32_t>(lo, 128), hi)) {
        seqs.push_back(utf8_sequence_to_regex_string(seq));
      }
      if (seqs.size() == 1) {
        alts.push_back(std::move(seqs.front()));
      } else if (!seqs.empty()) {
        alts.push_back(join_group(seqs));
      }
    } else if (cls.byte_class && hi >= 128) {
      const uint32_t from = std::max<uint32_t>(lo, 128);
      alts.push_back(from == hi ? fmt::format("\\x{:02x}", from)
                                : fmt::format("[\\x{:02x}-\\x{:02x}]", from, hi));
    }
    if (escapes && std::min<uint32_t>(hi, 0xFFFF) >= lo) {
      alts.push_back(json_unicode_escape_range_regex_string(lo, std::min<uint32_t>(hi, 0xFFFF)));
    }
  }
  if (!raw.empty()) alts.push_back(fmt::format("[{}]", raw));
  if (auto s = json_unicode_escape_regex_for_ascii_codes(ascii_escapes)) alts.push_back(*s);
  for (uint32_t cp : kSpecialCodePoints) {
    if (cls.byte_class && cp > 0x7F) continue;
    if (class_contains(cls, cp)) alts.push_back(json_body_char_regex_for_decoded_char_in_mode(cp, compat));
  }
  if (holds_non_ascii_probes(cls)) alts.emplace_back(kNonAsciiNonSpace);
  if (alts.empty()) return std::string(kEmptyLanguageRegex);
  if (alts.size() == 1) return std::move(alts.front());
  return join_group(alts);
}

PatternResult<std::string> lower_decoded_regex_hir_to_json_body_regex_at_start(
    const Hir& tree, StringPatternContext context) {
  switch (tree.kind) {
    case HirKind::Empty:
      return std::string();
    case HirKind::Literal: {
      auto cps = decode_pattern_literal(tree.literal);
      if (!cps) return std::unexpected(std::move(cps.error()));
      const bool compat = compat_on();
      std::string out;
      for (uint32_t cp : *cps) out += json_body_char_regex_for_pattern_literal_in_mode(cp, compat);
      return out;
    }
    case HirKind::Class:
      return lower_decoded_class_to_json_body_regex_with_unicode_escapes(
          tree, context, context == StringPatternContext::EmptyPropertyName || !compat_on());
    case HirKind::Look:
      if (is_line_or_text_anchor(tree.look)) return std::string();
      return std::unexpected(SchemaImportError::plain(fmt::format(
          "unsupported zero-width assertion in string pattern: {}", regex::look_name(tree.look))));
    case HirKind::Repetition: {
      auto sub = lower_decoded_regex_hir_to_json_body_regex_at_start(tree.subs.front(), context);
      if (!sub) return sub;
      const std::string g = fmt::format("(?:{})", *sub);
      const uint32_t m = tree.min;
      if (!tree.max) {
        if (m == 0) return g + "*";
        if (m == 1) return g + "+";
        return fmt::format("{}{{{},}}", g, m);
      }
      if (m == 0 && *tree.max == 1) return g + "?";
      if (m == *tree.max) return fmt::format("{}{{{}}}", g, m);
      return fmt::format("{}{{{},{}}}", g, m, *tree.max);
    }
    case HirKind::Capture:
      return lower_decoded_regex_hir_to_json_body_regex_at_start(tree.subs.front(), context);
    case HirKind::Concat: {
      std::string out;
      for (const Hir& part : tree.subs) {
        auto t = lower_decoded_regex_hir_to_json_body_regex_at_start(part, context);
        if (!t) return t;
        out += *t;
      }
      return out;
    }
    case HirKind::Alternation: {
      std::vector<std::string> parts;
      for (const Hir& alt : tree.subs) {
        auto t = lower_decoded_regex_hir_to_json_body_regex_at_start(alt, context);
        if (!t) return t;
        parts.push_back(std::move(*t));
      }
      return join_group(parts);
    }
  }
  return std::string();
}

StrippedAnchors strip_branch_anchors(const Hir& tree) {
  StrippedAnchors s = strip_outer_anchors(tree);
  // Anchors behind a capture, as in (^a)$, show once the outer layer is off;
  // each round removes nodes, so this ends.
  while (true) {
    StrippedAnchors again = strip_outer_anchors(s.tree);
    if (!again.start_anchored && !again.end_anchored) return s;
    s.tree = std::move(again.tree);
    s.start_anchored = s.start_anchored || again.start_anchored;
    s.end_anchored = s.end_anchored || again.end_anchored;
  }
}

PatternResult<PatternBranchParts> lower_string_pattern_branch_parts(const Hir& tree,
                                                                    StringPatternContext context) {
  StrippedAnchors s = strip_branch_anchors(tree);
  if (auto e = check_inner_anchors(s.tree, s.start_anchored, s.end_anchored)) {
    return std::unexpected(std::move(*e));
  }
  auto body = lower_decoded_regex_hir_to_json_body_regex_at_start(s.tree, context);
  if (!body) return std::unexpected(std::move(body.error()));
  return PatternBranchParts{std::move(*body), s.start_anchored, s.end_anchored};
}

PatternResult<std::vector<PatternBranchParts>> lower_string_pattern_hir_branch_parts(
    const Hir& tree, StringPatternContext context) {
  const Hir root = strip_outer_captures(tree);
  std::vector<PatternBranchParts> out;
  if (root.kind != HirKind::Alternation) {
    auto p = lower_string_pattern_branch_parts(root, context);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
    return out;
  }
  for (const Hir& alt : root.subs) {
    auto p = lower_string_pattern_branch_parts(alt, context);
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

std::string wrap_lowered_string_pattern_branch(std::string_view body, bool start_anchored,
                                               bool end_anchored, StringPatternContext context) {
  const std::string_view any = any_body_char_regex(context);
  // A tolerant run that ends the body may end in an incomplete \u escape.
  const std::string_view tail = is_tolerant(context) ? kTolerantTail : std::string_view();
  if (!start_anchored && !end_anchored) return fmt::format("(?:{0})*(?:{1})(?:{0})*{2}", any, body, tail);
  if (end_anchored && !start_anchored) return fmt::format("(?:{})*(?:{})", any, body);
  if (start_anchored && !end_anchored) return fmt::format("(?:{})(?:{})*{}", body, any, tail);
  return std::string(body);
}

std::string join_lowered_string_pattern_branches(const std::vector<PatternBranchParts>& branches,
                                                 StringPatternContext context) {
  if (branches.empty()) return std::string(kEmptyLanguageRegex);
  const bool same = std::all_of(branches.begin(), branches.end(), [&](const PatternBranchParts& b) {
    return b.start_anchored == branches.front().start_anchored &&
           b.end_anchored == branches.front().end_anchored;
  });
  std::vector<std::string> parts;
  if (same) {
    for (const auto& b : branches) parts.push_back(b.body);
    if (branches.size() == 1) {
      return wrap_lowered_string_pattern_branch(branches.front().body, branches.front().start_anchored,
                                                branches.front().end_anchored, context);
    }
    return wrap_lowered_string_pattern_branch(join_group(parts), branches.front().start_anchored,
                                              branches.front().end_anchored, context);
  }
  for (const auto& b : branches) {
    parts.push_back(wrap_lowered_string_pattern_branch(b.body, b.start_anchored, b.end_anchored, context));
  }
  return join_group(parts);
}

PatternResult<regex::Hir> parse_string_pattern(std::string_view rewritten) {
  auto tree = regex::parse(rewritten);
  if (!tree) {
    return std::unexpected(SchemaImportError::plain(fmt::format(
        "invalid string pattern {}: {}", quoted_pattern_text(rewritten), tree.error().text())));
  }
  return std::move(*tree);
}

PatternResult<std::string> string_pattern_as_body_regex(std::string_view pattern,
                                                        StringPatternContext context) {
  auto tree = parse_string_pattern(preprocess_ascii_shorthand(pattern));
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto branches = lower_string_pattern_hir_branch_parts(*tree, context);
  if (!branches) return std::unexpected(std::move(branches.error()));
  return join_lowered_string_pattern_branches(*branches, context);
}

}  // namespace zorvane::json_schema
