// Unicode property tables for the regex parser: general categories, scripts,
// White_Space, Alphabetic and simple case folding, generated from ICU by
// scripts/gen-unicode-tables into unicode_tables.cpp (checked in, with its
// Unicode version; nothing is read at run time).
//
// `property_ranges` resolves a \p{..} name (loose matching: case, spaces,
// underscores and hyphens are ignored) to sorted, merged code-point ranges.
// `simple_case_orbit` gives every code point that simple case folding makes
// equal to `cp` (cp included). Tables are constant; lookups are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvane::regex::unicode {

struct CodePointRange {
  uint32_t lo;
  uint32_t hi;
};

struct CaseFoldPair {
  uint32_t from;
  uint32_t to;
};

enum class PropertyKind : uint8_t { GeneralCategory, Script, Binary };

struct PropertyTable {
  PropertyKind kind;
  const char* short_name;
  const char* long_name;
  const CodePointRange* ranges;
  size_t count;
};

extern const char* const kUnicodeVersion;
std::span<const PropertyTable> property_tables();
std::span<const CaseFoldPair> case_fold_pairs();

using Ranges = std::vector<CodePointRange>;

// Sorts and merges touching or overlapping ranges.
void canonicalize(Ranges& r);
Ranges negate(const Ranges& r);
bool contains(const Ranges& r, uint32_t cp);

// Ranges of a \p{..} body ("L", "Greek", "sc=Greek", "gc=Lu", "White_Space",
// "Any", "ASCII"), or nothing for an unknown name.
std::optional<Ranges> property_ranges(std::string_view name);

// \d, \s, \w with their Unicode meaning.
const Ranges& digit_ranges();
const Ranges& space_ranges();
const Ranges& word_ranges();

// Adds every simple case variant of the members of `r` (the class of a
// case-insensitive pattern).
void add_case_variants(Ranges& r);

}  // namespace zorvane::regex::unicode
