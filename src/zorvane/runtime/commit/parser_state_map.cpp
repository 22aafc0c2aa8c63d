#include "zorvane/runtime/commit/parser_state_map.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zorvane::runtime {

namespace {

// Union of two GSSs; an empty side leaves the other unchanged without
// building anything.
ParserGss merge_gss(const ParserGss& a, const ParserGss& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return ParserGss::merge(a, b);
}

}  // namespace

std::pair<size_t, size_t> ParserStateMap::key_range(uint32_t key) const {
  auto lo = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, uint32_t k) { return e.first < k; });
  auto hi = std::upper_bound(lo, entries_.end(), key,
                             [](uint32_t k, const Entry& e) { return k < e.first; });
  return {static_cast<size_t>(lo - entries_.begin()), static_cast<size_t>(hi - entries_.begin())};
}

std::optional<ParserGss> ParserStateMap::insert(uint32_t key, ParserGss gss) {
  auto [lo, hi] = key_range(key);
  if (lo == hi) {
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(lo), Entry(key, std::move(gss)));
    return std::nullopt;
  }
  ParserGss held = std::move(entries_[lo].second);
  entries_[lo].second = std::move(gss);
  for (size_t i = lo + 1; i < hi; ++i) held = merge_gss(held, entries_[i].second);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(lo + 1),
                 entries_.begin() + static_cast<ptrdiff_t>(hi));
  return held;
}

void ParserStateMap::merge_insert(uint32_t key, ParserGss gss) {
  if (entries_.empty()) {
    entries_.emplace_back(key, std::move(gss));
    return;
  }
  auto [lo, hi] = key_range(key);
  for (size_t i = lo; i < hi; ++i) gss = merge_gss(gss, entries_[i].second);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(lo),
                 entries_.begin() + static_cast<ptrdiff_t>(hi));
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(lo), Entry(key, std::move(gss)));
}

void ParserStateMap::normalize_duplicate_keys() {
  if (entries_.size() < 2) return;
  bool dup = false;
  for (size_t i = 1; i < entries_.size() && !dup; ++i) dup = entries_[i - 1].first == entries_[i].first;
  if (!dup) return;
  std::vector<Entry> old = take_entries();
  for (Entry& e : old) merge_insert(e.first, std::move(e.second));
}

void ParserStateMap::retain(const std::function<bool(uint32_t, const ParserGss&)>& keep) {
  std::erase_if(entries_, [&](const Entry& e) { return !keep(e.first, e.second); });
}

std::vector<ParserGss> ParserStateMap::values_for_key(uint32_t key) const {
  auto [lo, hi] = key_range(key);
  std::vector<ParserGss> out;
  out.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) out.push_back(entries_[i].second);
  return out;
}

ParserStateMap::Entry ParserStateMap::remove(size_t index) {
  Entry e = std::move(entries_[index]);
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(index));
  return e;
}

std::vector<ParserStateMap::Entry> ParserStateMap::take_entries() {
  std::vector<Entry> out;
  out.reserve(kInlineEntries);
  out.swap(entries_);
  return out;
}

std::string ParserStateMap::debug_string() const {
  std::string out = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", entries_[i].first, entries_[i].second.debug_string());
  }
  out += "}";
  return out;
}

}  // namespace zorvane::runtime
