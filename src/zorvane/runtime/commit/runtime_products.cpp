#include "zorvane/runtime/commit/runtime_products.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::commit {

namespace {

bool debug_enabled() { return util::switches::debug_runtime_product(); }

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

bool empty_accs(const ParserGss& g) {
  return g.all_accs_satisfy([](const glr::TerminalsDisallowed& a) { return a.is_empty(); });
}

// Inserts after every entry whose key is not greater (keeps duplicates).
void sorted_insert(std::vector<ParserStateMap::Entry>& out, uint32_t key, ParserGss gss) {
  auto it = std::upper_bound(out.begin(), out.end(), key,
                             [](uint32_t k, const ParserStateMap::Entry& e) { return k < e.first; });
  out.insert(it, ParserStateMap::Entry(key, std::move(gss)));
}

}  // namespace

void expand_runtime_product_states(const Constraint& constraint, ParserStateMap& map) {
  if (!constraint.runtime_source_state_offset || map.empty()) return;
  const uint32_t p = *constraint.runtime_source_state_offset;
  bool any = false;
  for (const auto& e : map) any = any || e.first < p;
  if (!any) return;
  const bool debug = debug_enabled();
  std::vector<ParserStateMap::Entry> old = map.take_entries();
  std::vector<ParserStateMap::Entry> out;
  const auto& offsets = constraint.runtime_product_source_offsets;
  const auto& sources = constraint.runtime_product_source_states;
  const auto& exact = constraint.runtime_product_exact_source_states;
  for (size_t i = 0; i < old.size();) {
    const uint32_t k = old[i].first;
    size_t j = i;
    while (j < old.size() && old[j].first == k) ++j;
    if (k < p && k == 0 && !exact.empty() && exact.front() != 0xFFFFFFFFu) {
      for (size_t r = i; r < j; ++r) {
        if (debug) {
          print_line(fmt::format("[zorvane/debug][runtime_product_expand] product={} exact_source={} gss={}\n", k,
                                 exact.front(), reinterpret_cast<uintptr_t>(old[r].second.root().get())));
        }
        sorted_insert(out, p + exact.front(), old[r].second);
      }
    } else if (k < p && static_cast<size_t>(k) + 1 < offsets.size() && offsets[k] <= offsets[k + 1] &&
               offsets[k + 1] <= sources.size()) {
      std::vector<uint32_t> slice(sources.begin() + offsets[k], sources.begin() + offsets[k + 1]);
      if (debug) {
        print_line(fmt::format("[zorvane/debug][runtime_product_expand] product={} sources=[{}] alternatives={}\n", k,
                               fmt::join(slice, ", "), j - i));
      }
      for (size_t r = i; r < j; ++r) {
        for (uint32_t s : slice) sorted_insert(out, p + s, old[r].second);
      }
    } else {
      for (size_t r = i; r < j; ++r) sorted_insert(out, k, std::move(old[r].second));
    }
    i = j;
  }
  for (auto& e : out) map.push(e.first, std::move(e.second));
}

void coalesce_uniform_runtime_source_states(const Constraint& constraint, ParserStateMap& map) {
  if (!constraint.runtime_source_state_offset || map.empty()) return;
  const uint32_t p = *constraint.runtime_source_state_offset;
  bool all_product = true;
  for (const auto& e : map) all_product = all_product && e.first < p;
  if (all_product) return;
  const bool debug = debug_enabled();
  for (const auto& e : map) {
    if (e.first < p) return;
  }
  const auto& entries = map.entries();
  std::vector<uint32_t> sources;
  auto keep = [&] {
    if (debug) {
      print_line(fmt::format("[zorvane/debug][runtime_product_keep_source] entries={} sources=[{}]\n", map.size(),
                             fmt::join(sources, ", ")));
    }
  };
  size_t d = 0;
  const uint32_t k1 = entries[0].first;
  while (d < entries.size() && entries[d].first == k1) ++d;
  sources.push_back(k1 - p);
  for (size_t i = 0; i < d; ++i) {
    if (!empty_accs(entries[i].second)) return keep();
  }
  for (size_t i = d; i < entries.size();) {
    const uint32_t k = entries[i].first;
    size_t j = i;
    while (j < entries.size() && entries[j].first == k) ++j;
    if (j - i != d) return keep();
    std::vector<bool> used(d, false);
    for (size_t r = i; r < j; ++r) {
      if (!empty_accs(entries[r].second)) return keep();
    }
    // Pair each first-run GSS with an unpaired equal GSS of this run.
    for (size_t a = 0; a < d; ++a) {
      bool paired = false;
      for (size_t b = 0; b < d && !paired; ++b) {
        if (used[b]) continue;
        const ParserGss& x = entries[a].second;
        const ParserGss& y = entries[i + b].second;
        if (x.root() == y.root() || glr::upper_eq<glr::TerminalsDisallowed>(x.root(), y.root())) {
          used[b] = true;
          paired = true;
        }
      }
      if (!paired) return keep();
    }
    sources.push_back(k - p);
    i = j;
  }
  auto product = constraint.runtime_product_state_for_source_subset(sources);
  if (!product) return keep();
  if (debug) {
    print_line(fmt::format("[zorvane/debug][runtime_product_coalesce] sources=[{}] product={} alternatives={}\n",
                           fmt::join(sources, ", "), *product, d));
  }
  std::vector<ParserStateMap::Entry> old = map.take_entries();
  for (size_t i = 0; i < d; ++i) map.push(*product, std::move(old[i].second));
}

}  // namespace zorvane::runtime::commit
