#include "zorvane/glr/analysis/rule_symbols.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::glr {

bool rhs_equal(std::span<const Symbol> a, std::span<const Symbol> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool rule_lists_equal(std::span<const Rule> a, std::span<const Rule> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

uint64_t hash_rule_key(uint32_t lhs, std::span<const Symbol> rhs) {
  util::FxHasher h;
  h.add(lhs);
  h.add(rhs.size());
  for (const Symbol& s : rhs) {
    h.add((uint64_t{static_cast<uint32_t>(s.kind)} << 32) | s.id);
  }
  return h.finish();
}

void check_nonterminal_id(uint32_t id) {
  if (id > kMaxNonterminalId) [[unlikely]] {
    invariant::fail_compilation_resource_limit(
        fmt::format("nonterminal id {} exceeds the limit of {}", id, kMaxNonterminalId));
  }
}

uint32_t nonterminal_bound(std::span<const Rule> rules) {
  if (rules.empty()) return 1;
  uint32_t m = 0;
  for (const Rule& r : rules) {
    m = std::max(m, r.lhs);
    for (const Symbol& s : r.rhs) {
      if (is_nonterminal(s)) m = std::max(m, s.id);
    }
  }
  check_nonterminal_id(m);
  return m + 1;
}

std::string debug_rules(std::span<const Rule> rules) {
  std::string out;
  for (const Rule& r : rules) {
    fmt::format_to(std::back_inserter(out), "N{} ->", r.lhs);
    for (const Symbol& s : r.rhs) {
      fmt::format_to(std::back_inserter(out), " {}{}", is_nonterminal(s) ? 'N' : 'T', s.id);
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace zorvane::glr
