// Lookups over the generated Unicode tables.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "zorvane/regex/unicode_tables.hpp"

namespace zorvane::regex::unicode {

void canonicalize(Ranges& r) {
  std::sort(r.begin(), r.end(), [](const CodePointRange& a, const CodePointRange& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
  });
  Ranges out;
  for (const auto& x : r) {
    if (!out.empty() && x.lo <= out.back().hi + 1ull) {
      out.back().hi = std::max(out.back().hi, x.hi);
    } else {
      out.push_back(x);
    }
  }
  r = std::move(out);
}

Ranges negate(const Ranges& r) {
  // Gaps never start or end on a surrogate: they are not scalar values.
  Ranges out;
  auto gap = [&](uint32_t lo, uint32_t hi) {
    if (lo >= 0xD800 && lo <= 0xDFFF) lo = 0xE000;
    if (hi >= 0xD800 && hi <= 0xDFFF) hi = 0xD7FF;
    if (lo <= hi) out.push_back({lo, hi});
  };
  uint32_t next = 0;
  for (const auto& x : r) {
    if (x.lo > next) gap(next, x.lo - 1);
    next = x.hi + 1;
  }
  if (next <= 0x10FFFF) gap(next, 0x10FFFF);
  return out;
}

bool contains(const Ranges& r, uint32_t cp) {
  auto it = std::upper_bound(r.begin(), r.end(), cp,
                             [](uint32_t v, const CodePointRange& x) { return v < x.lo; });
  return it != r.begin() && (it - 1)->hi >= cp;
}

namespace {

std::string loose(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return out;
}

const PropertyTable* find_table(std::string_view name, std::optional<PropertyKind> kind) {
  const std::string key = loose(name);
  for (const auto& t : property_tables()) {
    if (kind && t.kind != *kind) continue;
    if (loose(t.short_name) == key || loose(t.long_name) == key) return &t;
  }
  return nullptr;
}

Ranges of(const PropertyTable& t) { return Ranges(t.ranges, t.ranges + t.count); }

struct Group {
  const char* short_name;
  const char* long_name;
  const char* members[8];
};
constexpr Group kGroups[] = {
    {"L", "Letter", {"Lu", "Ll", "Lt", "Lm", "Lo"}},
    {"LC", "Cased_Letter", {"Lu", "Ll", "Lt"}},
    {"M", "Mark", {"Mn", "Mc", "Me"}},
    {"N", "Number", {"Nd", "Nl", "No"}},
    {"P", "Punctuation", {"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po"}},
    {"S", "Symbol", {"Sm", "Sc", "Sk", "So"}},
    {"Z", "Separator", {"Zs", "Zl", "Zp"}},
    {"C", "Other", {"Cc", "Cf", "Cs", "Co", "Cn"}},
};

std::optional<Ranges> general_category(std::string_view name) {
  const std::string key = loose(name);
  for (const auto& g : kGroups) {
    if (loose(g.short_name) != key && loose(g.long_name) != key) continue;
    Ranges r;
    for (const char* m : g.members) {
      if (m == nullptr) break;
      if (const auto* t = find_table(m, PropertyKind::GeneralCategory)) {
        r.insert(r.end(), t->ranges, t->ranges + t->count);
      }
    }
    canonicalize(r);
    return r;
  }
  if (const auto* t = find_table(name, PropertyKind::GeneralCategory)) return of(*t);
  return std::nullopt;
}

std::optional<Ranges> script(std::string_view name) {
  if (const auto* t = find_table(name, PropertyKind::Script)) return of(*t);
  return std::nullopt;
}

}  // namespace

std::optional<Ranges> property_ranges(std::string_view name) {
  if (auto eq = name.find_first_of("=:"); eq != std::string_view::npos) {
    const std::string key = loose(name.substr(0, eq));
    const auto value = name.substr(eq + 1);
    if (key == "gc" || key == "generalcategory") return general_category(value);
    if (key == "sc" || key == "script") return script(value);
    return std::nullopt;
  }
  const std::string key = loose(name);
  if (key == "any") return Ranges{{0, 0x10FFFF}};
  if (key == "ascii") return Ranges{{0, 0x7F}};
  if (key == "assigned") {
    auto cn = general_category("Cn");
    return negate(cn ? *cn : Ranges{});
  }
  if (auto r = general_category(name)) return r;
  if (auto r = script(name)) return r;
  if (const auto* t = find_table(name, PropertyKind::Binary)) return of(*t);
  // Common aliases of the binary properties.
  if (key == "space" || key == "wspace") return space_ranges();
  return std::nullopt;
}

const Ranges& digit_ranges() {
  static const Ranges r = *general_category("Nd");
  return r;
}

const Ranges& space_ranges() {
  static const Ranges r = of(*find_table("White_Space", PropertyKind::Binary));
  return r;
}

const Ranges& word_ranges() {
  // Alphabetic, marks, decimal digits, connector punctuation and the two
  // joiners: the usual Unicode meaning of \w.
  static const Ranges r = [] {
    Ranges w = of(*find_table("Alphabetic", PropertyKind::Binary));
    for (const char* gc : {"M", "Nd", "Pc"}) {
      auto x = general_category(gc);
      w.insert(w.end(), x->begin(), x->end());
    }
    w.push_back({0x200C, 0x200D});
    canonicalize(w);
    return w;
  }();
  return r;
}

void add_case_variants(Ranges& r) {
  // Orbits: all code points with the same simple folding. Built once.
  static const std::unordered_map<uint32_t, std::vector<uint32_t>> orbit = [] {
    std::unordered_map<uint32_t, std::vector<uint32_t>> m;
    for (const auto& p : case_fold_pairs()) m[p.to].push_back(p.from);
    return m;
  }();
  Ranges add;
  // Pairs are sorted by `from`; each orbit is reached through its members.
  for (const auto& p : case_fold_pairs()) {
    if (!contains(r, p.from) && !contains(r, p.to)) continue;
    add.push_back({p.to, p.to});
    for (uint32_t c : orbit.at(p.to)) add.push_back({c, c});
  }
  r.insert(r.end(), add.begin(), add.end());
  canonicalize(r);
}

}  // namespace zorvane::regex::unicode
