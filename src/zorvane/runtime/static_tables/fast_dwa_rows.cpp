#include "zorvane/runtime/static_tables/fast_dwa_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zorvane/invariant/check.hpp"

namespace zorvane::runtime {

namespace {

// Moves the entries into an inline vector, or into a hash map from the ninth
// entry on.
template <class Row, class Entry>
Row fast_row_from_entries(std::vector<Entry> entries) {
  if (entries.size() <= kFastRowInlineLimit) {
    typename Row::Inline in;
    in.entries.reserve(entries.size());
    for (Entry& e : entries) in.entries.push_back(std::move(e));
    return Row{std::move(in)};
  }
  typename Row::Hash h;
  h.map.reserve(entries.size());
  for (Entry& e : entries) h.map.emplace(e.first, std::move(e.second));
  return Row{std::move(h)};
}

}  // namespace

FastDwaTransitionRow FastDwaTransitionRow::from_entries(std::vector<FastDwaEntry> entries) {
  if (entries.size() <= kFastRowInlineLimit) {
    Inline in;
    in.entries.reserve(entries.size());
    for (FastDwaEntry& e : entries) in.entries.push_back(std::move(e));
    return FastDwaTransitionRow{std::move(in)};
  }
  Hash h;
  h.map.reserve(entries.size());
  for (FastDwaEntry& e : entries) h.map.emplace(e.first, std::move(e.second));
  return FastDwaTransitionRow{std::move(h)};
}

FastDwaTransitionRow FastDwaTransitionRow::from_transition_map(const weighted_automata::DwaTransitionMap& map) {
  if (map.kind() == weighted_automata::DwaTransitionMap::Kind::Packed) return FastDwaTransitionRow{Packed{map}};
  std::vector<FastDwaEntry> entries;
  entries.reserve(map.len());
  weighted_automata::DwaTransitionEntries it = map.entries();
  while (std::optional<weighted_automata::DwaEntryRef> e = it.next()) {
    entries.push_back({e->label, {e->target, *e->weight}});
  }
  return from_entries(std::move(entries));
}

std::optional<std::pair<uint32_t, const weight::Weight*>> FastDwaTransitionRow::get(int32_t label) const {
  switch (repr.index()) {
    case 0:
      for (const FastDwaEntry& e : std::get<Inline>(repr).entries) {
        if (e.first == label) return std::pair<uint32_t, const weight::Weight*>{e.second.first, &e.second.second};
      }
      return std::nullopt;
    case 1: {
      const auto& m = std::get<Hash>(repr).map;
      auto it = m.find(label);
      if (it == m.end()) return std::nullopt;
      return std::pair<uint32_t, const weight::Weight*>{it->second.first, &it->second.second};
    }
    default: {
      const weighted_automata::DwaTransitionMap& map = std::get<Packed>(repr).map;
      if (const auto* handle = map.packed_handle()) {
        const weighted_automata::PackedDwaTransitionRow& row = **handle;
        const std::vector<int32_t>& labels = row.label_seq();
        auto it = std::lower_bound(labels.begin(), labels.end(), label);
        if (it == labels.end() || *it != label) return std::nullopt;
        const size_t i = static_cast<size_t>(it - labels.begin());
        const std::vector<uint32_t>& targets = row.target_seq();
        const std::vector<uint32_t>& weight_ids = row.weight_id_seq();
        ZORVANE_ASSERT(i < targets.size() && i < weight_ids.size(),
                       "packed DWA row sequences have different lengths");
        return std::pair<uint32_t, const weight::Weight*>{targets[i], &row.pool_weight(weight_ids[i])};
      }
      const weighted_automata::WeightedTarget* t = map.find(label);
      if (t == nullptr) return std::nullopt;
      return std::pair<uint32_t, const weight::Weight*>{t->target, &t->weight};
    }
  }
}

std::string FastDwaTransitionRow::debug() const {
  switch (repr.index()) {
    case 0: {
      std::string s = "Inline([";
      bool first = true;
      for (const FastDwaEntry& e : std::get<Inline>(repr).entries) {
        if (!first) s += ", ";
        first = false;
        s += fmt::format("({}, ({}, {}))", e.first, e.second.first, e.second.second.debug());
      }
      return s + "])";
    }
    case 1: {
      // Hash iteration order is not stable; list the labels sorted.
      const auto& m = std::get<Hash>(repr).map;
      std::vector<int32_t> labels;
      for (const auto& [l, t] : m) labels.push_back(l);
      std::sort(labels.begin(), labels.end());
      std::string s = "Hash({";
      for (size_t i = 0; i < labels.size(); ++i) {
        const FastDwaTarget& t = m.at(labels[i]);
        s += fmt::format("{}{}: ({}, {})", i ? ", " : "", labels[i], t.first, t.second.debug());
      }
      return s + "})";
    }
    default:
      return "Packed(" + std::get<Packed>(repr).map.debug() + ")";
  }
}

const FastDwaTransitionRow* FastDwaTransitions::row(uint32_t state) const {
  if (const auto* d = std::get_if<Direct>(&repr)) return state < d->rows.size() ? &d->rows[state] : nullptr;
  const Shared& s = std::get<Shared>(repr);
  if (state >= s.state_rows.size()) return nullptr;
  const uint32_t r = s.state_rows[state];
  ZORVANE_ASSERT(r < s.rows.size(), "fast DWA state {} names row {} of {}", state, r, s.rows.size());
  return &s.rows[r];
}

size_t FastDwaTransitions::state_count() const {
  if (const auto* d = std::get_if<Direct>(&repr)) return d->rows.size();
  return std::get<Shared>(repr).state_rows.size();
}

std::string FastDwaTransitions::debug() const {
  auto rows_debug = [](const std::vector<FastDwaTransitionRow>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) out += (i ? ", " : "") + rows[i].debug();
    return out + "]";
  };
  if (const auto* d = std::get_if<Direct>(&repr)) return "Direct(" + rows_debug(d->rows) + ")";
  const Shared& sh = std::get<Shared>(repr);
  std::string states;
  for (size_t i = 0; i < sh.state_rows.size(); ++i) states += fmt::format("{}{}", i ? ", " : "", sh.state_rows[i]);
  return fmt::format("Shared {{ rows: {}, state_rows: [{}] }}", rows_debug(sh.rows), states);
}

IndexedDagDenseTransitionMasks IndexedDagDenseTransitionMasks::from_entries(std::vector<IndexedDagMaskEntry> entries) {
  return fast_row_from_entries<IndexedDagDenseTransitionMasks>(std::move(entries));
}

const IndexedDagDenseMask& IndexedDagDenseTransitionMasks::get(uint32_t tsid) const {
  switch (repr.index()) {
    case 0:
      return INDEXED_DAG_FULL_MASK;
    case 1:
      for (const IndexedDagMaskEntry& e : std::get<Inline>(repr).entries) {
        if (e.first == tsid) return e.second;
      }
      return INDEXED_DAG_EMPTY_MASK;
    default: {
      const auto& m = std::get<Hash>(repr).map;
      auto it = m.find(tsid);
      return it == m.end() ? INDEXED_DAG_EMPTY_MASK : it->second;
    }
  }
}

IndexedDagDenseTransitionRow IndexedDagDenseTransitionRow::from_entries(std::vector<IndexedDagTransitionEntry> entries) {
  return fast_row_from_entries<IndexedDagDenseTransitionRow>(std::move(entries));
}

const IndexedDagDenseTransition* IndexedDagDenseTransitionRow::get(int32_t label) const {
  if (const auto* in = std::get_if<Inline>(&repr)) {
    for (const IndexedDagTransitionEntry& e : in->entries) {
      if (e.first == label) return &e.second;
    }
    return nullptr;
  }
  const auto& m = std::get<Hash>(repr).map;
  auto it = m.find(label);
  return it == m.end() ? nullptr : &it->second;
}

std::string IndexedDagDenseMask::debug() const {
  if (is_full()) return "Full";
  const Dense* d = dense();
  if (d == nullptr) return "Empty";
  std::string words;
  if (d->words) {
    for (size_t i = 0; i < d->words->size(); ++i) words += fmt::format("{}{}", i ? ", " : "", (*d->words)[i]);
  }
  return fmt::format("Dense {{ start: {}, end: {}, words: [{}] }}", d->start, d->end, words);
}

std::string IndexedDagDenseTransitionMasks::debug() const {
  if (is_full()) return "Full";
  std::vector<std::pair<uint32_t, const IndexedDagDenseMask*>> entries;
  if (const auto* in = std::get_if<Inline>(&repr)) {
    for (const IndexedDagMaskEntry& e : in->entries) entries.emplace_back(e.first, &e.second);
  } else {
    for (const auto& [tsid, mask] : std::get<Hash>(repr).map) entries.emplace_back(tsid, &mask);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string s = is_inline() ? "Inline([" : "Hash([";
  for (size_t i = 0; i < entries.size(); ++i) {
    s += fmt::format("{}({}, {})", i ? ", " : "", entries[i].first, entries[i].second->debug());
  }
  return s + "])";
}

std::string IndexedDagDenseTransitionRow::debug() const {
  std::vector<std::pair<int32_t, const IndexedDagDenseTransition*>> entries;
  if (const auto* in = std::get_if<Inline>(&repr)) {
    for (const IndexedDagTransitionEntry& e : in->entries) entries.emplace_back(e.first, &e.second);
  } else {
    for (const auto& [label, t] : std::get<Hash>(repr).map) entries.emplace_back(label, &t);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string s = is_inline() ? "Inline([" : "Hash([";
  for (size_t i = 0; i < entries.size(); ++i) {
    s += fmt::format("{}({}, {{ masks: {}, target: {} }})", i ? ", " : "", entries[i].first,
                     entries[i].second->masks.debug(), entries[i].second->target);
  }
  return s + "])";
}

}  // namespace zorvane::runtime
