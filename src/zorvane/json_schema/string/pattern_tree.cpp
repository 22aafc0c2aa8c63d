#include "zorvane/json_schema/string/pattern_tree.hpp"

#include <algorithm>
#include <array>

#include "zorvane/regex/unicode_tables.hpp"

namespace zorvane::json_schema {

using regex::Hir;
using regex::HirKind;
using regex::Look;

namespace {

bool is_start_anchor(const Hir& h, bool absolute) {
  if (h.kind != HirKind::Look) return false;
  if (absolute) return h.look == Look::Start;
  return h.look == Look::Start || h.look == Look::StartLF || h.look == Look::StartCRLF;
}

bool is_end_anchor(const Hir& h, bool absolute) {
  if (h.kind != HirKind::Look) return false;
  if (absolute) return h.look == Look::End;
  return h.look == Look::End || h.look == Look::EndLF || h.look == Look::EndCRLF;
}

std::optional<Hir> strip_start(const Hir& tree, bool absolute) {
  Hir t = strip_outer_captures(tree);
  if (is_start_anchor(t, absolute)) return Hir::empty();
  if (t.kind == HirKind::Concat && !t.subs.empty() && is_start_anchor(t.subs.front(), absolute)) {
    return Hir::concat(std::vector<Hir>(t.subs.begin() + 1, t.subs.end()));
  }
  return std::nullopt;
}

std::optional<Hir> strip_end(const Hir& tree, bool absolute) {
  Hir t = strip_outer_captures(tree);
  if (is_end_anchor(t, absolute)) return Hir::empty();
  if (t.kind == HirKind::Concat && !t.subs.empty() && is_end_anchor(t.subs.back(), absolute)) {
    return Hir::concat(std::vector<Hir>(t.subs.begin(), t.subs.end() - 1));
  }
  return std::nullopt;
}

StrippedAnchors strip_anchors(const Hir& tree, bool absolute) {
  StrippedAnchors r{strip_outer_captures(tree)};
  if (auto s = strip_start(r.tree, absolute)) {
    r.tree = std::move(*s);
    r.start_anchored = true;
  }
  if (auto e = strip_end(r.tree, absolute)) {
    r.tree = std::move(*e);
    r.end_anchored = true;
  }
  r.tree = strip_outer_captures(r.tree);
  if (r.tree.kind == HirKind::Alternation) {
    std::vector<Hir> alts = r.tree.subs;
    auto hoist = [&](auto strip) {
      std::vector<Hir> stripped;
      for (const Hir& a : alts) {
        auto s = strip(a, absolute);
        if (!s) return false;
        stripped.push_back(std::move(*s));
      }
      alts = std::move(stripped);
      return true;
    };
    bool changed = false;
    if (!r.start_anchored && hoist(strip_start)) r.start_anchored = changed = true;
    if (!r.end_anchored && hoist(strip_end)) r.end_anchored = changed = true;
    if (changed) r.tree = Hir::alternation(std::move(alts));
  }
  return r;
}

constexpr std::array<uint32_t, 25> kWhitespace = {
    0x20,   0x0A,   0x0D,   0x09,   0x0B,   0x0C,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
constexpr std::array<uint32_t, 8> kProbes = {0x41, 0x30, 0x5F, 0x2D, 0x2F, 0x3C0, 0x4E2D, 0x1F600};

bool unicode_class(const Hir& h) { return h.kind == HirKind::Class && !h.byte_class; }

// The decimal digits (Nd) as the parser's \d class holds them.
const std::vector<regex::ClassRange>& decimal_digit_ranges() {
  static const std::vector<regex::ClassRange> ranges = [] {
    std::vector<regex::ClassRange> out;
    for (const auto& t : regex::unicode::property_tables()) {
      if (t.kind == regex::unicode::PropertyKind::GeneralCategory && std::string_view(t.short_name) == "Nd") {
        for (size_t i = 0; i < t.count; ++i) out.push_back({t.ranges[i].lo, t.ranges[i].hi});
      }
    }
    return Hir::unicode_class(std::move(out)).ranges;
  }();
  return ranges;
}

}  // namespace

bool is_unicode_decimal_digit_class(const Hir& cls) {
  return unicode_class(cls) && cls.ranges == decimal_digit_ranges();
}

Hir strip_outer_captures(const Hir& tree) {
  const Hir* t = &tree;
  while (t->kind == HirKind::Capture) t = &t->subs.front();
  return *t;
}

std::optional<Hir> strip_outer_start_anchor(const Hir& tree) { return strip_start(tree, false); }
std::optional<Hir> strip_outer_end_anchor(const Hir& tree) { return strip_end(tree, false); }
StrippedAnchors strip_outer_anchors(const Hir& tree) { return strip_anchors(tree, false); }
std::optional<Hir> strip_outer_absolute_start_anchor(const Hir& tree) { return strip_start(tree, true); }
std::optional<Hir> strip_outer_absolute_end_anchor(const Hir& tree) { return strip_end(tree, true); }
StrippedAnchors strip_outer_absolute_anchors(const Hir& tree) { return strip_anchors(tree, true); }

std::optional<std::string> plain_fully_anchored_ascii_literal(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
  const std::string_view inner = pattern.substr(1, pattern.size() - 2);
  constexpr std::string_view kRefused = "\"\\$()*+.?[]^{|}";
  for (char c : inner) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x21 || b > 0x7E || kRefused.find(c) != std::string_view::npos) return std::nullopt;
  }
  return std::string(inner);
}

bool hir_can_match_empty(const Hir& tree) {
  switch (tree.kind) {
    case HirKind::Empty:
    case HirKind::Look:
      return true;
    case HirKind::Literal:
      return tree.literal.empty();
    case HirKind::Class:
      return false;
    case HirKind::Repetition:
      return tree.min == 0 || hir_can_match_empty(tree.subs.front());
    case HirKind::Capture:
      return hir_can_match_empty(tree.subs.front());
    case HirKind::Concat:
      return std::all_of(tree.subs.begin(), tree.subs.end(), hir_can_match_empty);
    case HirKind::Alternation:
      return std::any_of(tree.subs.begin(), tree.subs.end(), hir_can_match_empty);
  }
  return false;
}

bool class_contains(const Hir& cls, uint32_t cp) {
  auto it = std::upper_bound(cls.ranges.begin(), cls.ranges.end(), cp,
                             [](uint32_t v, const regex::ClassRange& r) { return v < r.lo; });
  return it != cls.ranges.begin() && cp <= std::prev(it)->hi;
}

bool is_dot_like_unicode_class(const Hir& cls) {
  return unicode_class(cls) && cls.ranges.size() == 2 && cls.ranges[0] == regex::ClassRange{0, 9} &&
         cls.ranges[1] == regex::ClassRange{0xB, 0x10FFFF};
}

bool is_unicode_pattern_whitespace_class(const Hir& cls) {
  if (!unicode_class(cls)) return false;
  return std::all_of(kWhitespace.begin(), kWhitespace.end(),
                     [&](uint32_t c) { return class_contains(cls, c); }) &&
         std::none_of(kProbes.begin(), kProbes.end(), [&](uint32_t c) { return class_contains(cls, c); });
}

bool is_unicode_pattern_non_whitespace_class(const Hir& cls) {
  if (!unicode_class(cls)) return false;
  return std::none_of(kWhitespace.begin(), kWhitespace.end(),
                      [&](uint32_t c) { return class_contains(cls, c); }) &&
         std::all_of(kProbes.begin(), kProbes.end(), [&](uint32_t c) { return class_contains(cls, c); });
}

bool is_unicode_non_decimal_digit_class(const Hir& cls) {
  if (!unicode_class(cls)) return false;
  for (uint32_t c : {U'0', U'1', U'9'}) {
    if (class_contains(cls, c)) return false;
  }
  for (uint32_t c : {0x41u, 0x5Fu, 0x2Du, 0x3C0u, 0x4E2Du, 0x1F600u}) {
    if (!class_contains(cls, c)) return false;
  }
  return true;
}

bool hir_contains_pattern_non_whitespace_class(const Hir& tree) {
  if (tree.kind == HirKind::Class) return is_unicode_pattern_non_whitespace_class(tree);
  return std::any_of(tree.subs.begin(), tree.subs.end(), hir_contains_pattern_non_whitespace_class);
}

}  // namespace zorvane::json_schema
