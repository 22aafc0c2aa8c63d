#include "zorvane/regex/hir.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zorvane/util/utf8.hpp"

namespace zorvane::regex {

const char* look_name(Look look) {
  switch (look) {
    case Look::Start: return "Start";
    case Look::End: return "End";
    case Look::StartLF: return "StartLF";
    case Look::EndLF: return "EndLF";
    case Look::StartCRLF: return "StartCRLF";
    case Look::EndCRLF: return "EndCRLF";
    case Look::WordUnicode: return "WordUnicode";
    case Look::WordUnicodeNegate: return "WordUnicodeNegate";
  }
  return "?";
}

namespace {

std::vector<ClassRange> canonical(std::vector<ClassRange> r, bool code_points) {
  std::sort(r.begin(), r.end(), [](const ClassRange& a, const ClassRange& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
  });
  std::vector<ClassRange> out;
  for (const auto& x : r) {
    if (x.lo > x.hi) continue;
    // Code points: no scalar value lies between U+D7FF and U+E000, so ranges
    // that meet there are one range.
    const bool adjacent = !out.empty() && (x.lo <= uint64_t{out.back().hi} + 1 ||
                                           (code_points && out.back().hi == 0xD7FF && x.lo == 0xE000));
    if (adjacent) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

}  // namespace

Hir Hir::empty() { return Hir{}; }

Hir Hir::lit(std::string bytes) {
  if (bytes.empty()) return empty();
  Hir h;
  h.kind = HirKind::Literal;
  h.literal = std::move(bytes);
  return h;
}

Hir Hir::unicode_class(std::vector<ClassRange> ranges) {
  Hir h;
  h.kind = HirKind::Class;
  h.ranges = canonical(std::move(ranges), true);
  return h;
}

Hir Hir::byte_class_of(std::vector<ClassRange> ranges) {
  Hir h;
  h.kind = HirKind::Class;
  h.ranges = canonical(std::move(ranges), false);
  h.byte_class = true;
  return h;
}

Hir Hir::look_of(Look look) {
  Hir h;
  h.kind = HirKind::Look;
  h.look = look;
  return h;
}

Hir Hir::repetition(uint32_t min, std::optional<uint32_t> max, bool greedy, Hir sub) {
  Hir h;
  h.kind = HirKind::Repetition;
  h.min = min;
  h.max = max;
  h.greedy = greedy;
  h.subs.push_back(std::move(sub));
  return h;
}

Hir Hir::capture(uint32_t index, std::optional<std::string> name, Hir sub) {
  Hir h;
  h.kind = HirKind::Capture;
  h.capture_index = index;
  h.name = std::move(name);
  h.subs.push_back(std::move(sub));
  return h;
}

Hir Hir::concat(std::vector<Hir> parts) {
  std::vector<Hir> flat;
  for (auto& p : parts) {
    if (p.kind == HirKind::Empty) continue;
    if (p.kind == HirKind::Concat) {
      for (auto& q : p.subs) flat.push_back(std::move(q));
    } else {
      flat.push_back(std::move(p));
    }
  }
  std::vector<Hir> out;
  for (auto& p : flat) {
    if (p.kind == HirKind::Literal && !out.empty() && out.back().kind == HirKind::Literal) {
      out.back().literal += p.literal;
    } else {
      out.push_back(std::move(p));
    }
  }
  if (out.empty()) return empty();
  if (out.size() == 1) return std::move(out[0]);
  Hir h;
  h.kind = HirKind::Concat;
  h.subs = std::move(out);
  return h;
}

Hir Hir::alternation(std::vector<Hir> parts) {
  std::vector<Hir> out;
  for (auto& p : parts) {
    if (p.kind == HirKind::Alternation) {
      for (auto& q : p.subs) out.push_back(std::move(q));
    } else {
      out.push_back(std::move(p));
    }
  }
  if (out.empty()) return unicode_class({});
  if (out.size() == 1) return std::move(out[0]);
  Hir h;
  h.kind = HirKind::Alternation;
  h.subs = std::move(out);
  return h;
}

bool is_meta_character(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
    case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
    case '-': case '~':
      return true;
    default:
      return false;
  }
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_meta_character(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

void print_literal(std::string& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = util::utf8_char_len(bytes, i);
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (n == 0) {
      // Only byte-mode literals hold bytes that are not UTF-8; there \xHH is a byte.
      out += fmt::format("\\x{:02X}", b);
      i += 1;
    } else if (n == 1 && (b < 0x20 || b == 0x7F || b == ' ')) {
      out += fmt::format("\\x{:02X}", b);
      i += 1;
    } else {
      if (n == 1 && is_meta_character(bytes[i])) out.push_back('\\');
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
}

void print_class_point(std::string& out, uint32_t c, bool bytes) {
  if (c > 0x20 && c < 0x7F && !is_meta_character(static_cast<char>(c))) {
    out.push_back(static_cast<char>(c));
  } else if (bytes) {
    out += fmt::format("\\x{:02X}", c);
  } else {
    out += fmt::format("\\x{{{:X}}}", c);
  }
}

void print_class(std::string& out, const Hir& h) {
  if (h.ranges.empty()) {
    out += h.byte_class ? "[^\\x00-\\xFF]" : "[^\\x00-\\x{10FFFF}]";
    return;
  }
  out.push_back('[');
  for (const auto& r : h.ranges) {
    print_class_point(out, r.lo, h.byte_class);
    if (r.hi != r.lo) {
      out.push_back('-');
      print_class_point(out, r.hi, h.byte_class);
    }
  }
  out.push_back(']');
}

bool needs_group_for_repetition(const Hir& h) {
  switch (h.kind) {
    case HirKind::Class:
    case HirKind::Capture:
      return false;
    case HirKind::Literal:
      return util::utf8_char_len(h.literal, 0) != h.literal.size();
    default:
      return true;
  }
}

void print_to(std::string& out, const Hir& h) {
  switch (h.kind) {
    case HirKind::Empty:
      return;
    case HirKind::Literal:
      print_literal(out, h.literal);
      return;
    case HirKind::Class:
      print_class(out, h);
      return;
    case HirKind::Look:
      switch (h.look) {
        case Look::Start: out += "\\A"; break;
        case Look::End: out += "\\z"; break;
        case Look::StartLF: out += "(?m:^)"; break;
        case Look::EndLF: out += "(?m:$)"; break;
        case Look::StartCRLF: out += "(?mR:^)"; break;
        case Look::EndCRLF: out += "(?mR:$)"; break;
        case Look::WordUnicode: out += "\\b"; break;
        case Look::WordUnicodeNegate: out += "\\B"; break;
      }
      return;
    case HirKind::Repetition: {
      const Hir& sub = h.subs[0];
      const bool group = needs_group_for_repetition(sub);
      if (group) out += "(?:";
      print_to(out, sub);
      if (group) out += ")";
      if (h.min == 0 && !h.max) {
        out += "*";
      } else if (h.min == 1 && !h.max) {
        out += "+";
      } else if (h.min == 0 && h.max == 1u) {
        out += "?";
      } else if (!h.max) {
        out += fmt::format("{{{},}}", h.min);
      } else if (*h.max == h.min) {
        out += fmt::format("{{{}}}", h.min);
      } else {
        out += fmt::format("{{{},{}}}", h.min, *h.max);
      }
      if (!h.greedy) out += "?";
      return;
    }
    case HirKind::Capture:
      out += h.name ? fmt::format("(?P<{}>", *h.name) : std::string("(");
      print_to(out, h.subs[0]);
      out += ")";
      return;
    case HirKind::Concat:
      for (const auto& p : h.subs) {
        const bool group = p.kind == HirKind::Alternation;
        if (group) out += "(?:";
        print_to(out, p);
        if (group) out += ")";
      }
      return;
    case HirKind::Alternation:
      for (size_t i = 0; i < h.subs.size(); ++i) {
        if (i > 0) out += "|";
        print_to(out, h.subs[i]);
      }
      return;
  }
}

}  // namespace

std::string print(const Hir& hir) {
  std::string out;
  print_to(out, hir);
  return out;
}

}  // namespace zorvane::regex
