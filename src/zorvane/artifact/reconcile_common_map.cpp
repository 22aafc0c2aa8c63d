// Common id maps and local-to-common tables.
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <map>
#include <utility>

#include "zorvane/artifact/reconcile.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::artifact {

namespace {


// Builds the two dimensions of a common map as a fork-join pair.
bool parallel_common_id_dimensions() { return util::switches::parallel_common_id_dimensions(); }
// Allows the sparse pair constructions when unmapped originals are kept.
bool sparse_unmapped_common_pair_map() { return util::switches::sparse_unmapped_common_pair_map(); }
// Picks the direct sparse pair construction over the counting one.
bool direct_sparse_common_pair_map() { return util::switches::direct_sparse_common_pair_map(); }
// Presence switch: checks the direct sparse result against the counting one.
bool validate_direct_sparse_common_pair_map() {
  return util::switches::validate_direct_sparse_common_pair_map();
}

uint32_t class_at(const std::vector<uint32_t>& o2i, size_t o) {
  return o < o2i.size() ? o2i[o] : kUnmapped;
}

// Class of `o` in a map whose entries the sparse constructions rely on.
uint32_t checked_class_at(const ManyToOneIdMap& map, size_t o) {
  const uint32_t c = class_at(map.original_to_internal, o);
  ZORVANE_ASSERT(c == kUnmapped || c < map.num_internal(),
                 "id map entry {} of original {} is past its {} classes", c, o,
                 map.num_internal());
  return c;
}

// General construction: one class per distinct key, numbered in key order.
template <class Key, class KeyOf>
ManyToOneIdMap build_by_keys(size_t n, bool preserve_unmapped, KeyOf&& key_of,
                             bool (*all_unmapped)(const Key&)) {
  std::map<Key, std::vector<uint32_t>> classes;
  for (size_t o = 0; o < n; ++o) {
    Key key = key_of(o);
    if (preserve_unmapped && all_unmapped(key)) continue;
    classes[std::move(key)].push_back(static_cast<uint32_t>(o));
  }
  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kUnmapped);
  uint32_t id = 0;
  for (auto& [key, members] : classes) {
    for (uint32_t o : members) out.original_to_internal[o] = id;
    out.representative_original_ids.push_back(members.front());
    out.internal_to_originals.push_back(std::move(members));
    ++id;
  }
  return out;
}

ManyToOneIdMap general_pair(const ManyToOneIdMap& left, const ManyToOneIdMap& right, size_t n,
                            bool preserve_unmapped) {
  using Key = std::pair<uint32_t, uint32_t>;
  return build_by_keys<Key>(
      n, preserve_unmapped,
      [&](size_t o) {
        return Key{class_at(left.original_to_internal, o), class_at(right.original_to_internal, o)};
      },
      +[](const Key& k) { return k.first == kUnmapped && k.second == kUnmapped; });
}

// Adds one class made of `members` (sorted, without repeats) to `out`.
void emit_class(ManyToOneIdMap& out, std::vector<uint32_t> members) {
  if (members.empty()) return;
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  const uint32_t id = out.num_internal();
  for (uint32_t o : members) out.original_to_internal[o] = id;
  out.representative_original_ids.push_back(members.front());
  out.internal_to_originals.push_back(std::move(members));
}

// Visits only class members, never the originals both maps leave unmapped.
ManyToOneIdMap build_common_many_to_one_id_map_pair_direct_sparse(const ManyToOneIdMap& left,
                                                                   const ManyToOneIdMap& right,
                                                                   size_t n) {
  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kUnmapped);
  std::vector<std::vector<uint32_t>> buckets(right.num_internal());
  std::vector<uint32_t> touched;
  for (const auto& left_members : left.internal_to_originals) {
    std::vector<uint32_t> left_only;
    touched.clear();
    for (uint32_t o : left_members) {
      const uint32_t r = checked_class_at(right, o);
      if (r == kUnmapped) {
        left_only.push_back(o);
      } else {
        if (buckets[r].empty()) touched.push_back(r);
        buckets[r].push_back(o);
      }
    }
    std::sort(touched.begin(), touched.end());
    for (uint32_t r : touched) emit_class(out, std::exchange(buckets[r], {}));
    emit_class(out, std::move(left_only));
  }
  for (const auto& right_members : right.internal_to_originals) {
    std::vector<uint32_t> right_only;
    for (uint32_t o : right_members) {
      if (checked_class_at(left, o) == kUnmapped) right_only.push_back(o);
    }
    emit_class(out, std::move(right_only));
  }
  if (validate_direct_sparse_common_pair_map()) {
    const ManyToOneIdMap reference =
        build_common_many_to_one_id_map_pair_sparse_unmapped(left, right, n);
    ZORVANE_ASSERT(out.original_to_internal == reference.original_to_internal,
                   "direct sparse common pair original map differs from reference");
    ZORVANE_ASSERT(out.internal_to_originals == reference.internal_to_originals,
                   "direct sparse common pair classes differ from reference");
    ZORVANE_ASSERT(out.representative_original_ids == reference.representative_original_ids,
                   "direct sparse common pair representatives differ from reference");
  }
  return out;
}

}  // namespace

ManyToOneIdMap build_common_many_to_one_id_map_pair_sparse_unmapped(const ManyToOneIdMap& left,
                                                                    const ManyToOneIdMap& right,
                                                                    size_t n) {
  // Count the members of every (left, right) key, with kUnmapped on at most
  // one side; the ordered map hands the keys out in key order.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> counts;
  for (size_t o = 0; o < n; ++o) {
    const uint32_t a = checked_class_at(left, o);
    const uint32_t b = checked_class_at(right, o);
    if (a == kUnmapped && b == kUnmapped) continue;
    ++counts[{a, b}];
  }
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> ids;
  ManyToOneIdMap out;
  out.original_to_internal.assign(n, kUnmapped);
  for (const auto& [key, count] : counts) {
    ids[key] = out.num_internal();
    out.internal_to_originals.emplace_back().reserve(count);
    out.representative_original_ids.push_back(kUnmapped);
  }
  for (size_t o = 0; o < n; ++o) {
    const uint32_t a = class_at(left.original_to_internal, o);
    const uint32_t b = class_at(right.original_to_internal, o);
    if (a == kUnmapped && b == kUnmapped) continue;
    const uint32_t id = ids.at({a, b});
    out.original_to_internal[o] = id;
    if (out.internal_to_originals[id].empty()) {
      out.representative_original_ids[id] = static_cast<uint32_t>(o);
    }
    out.internal_to_originals[id].push_back(static_cast<uint32_t>(o));
  }
  return out;
}

ManyToOneIdMap build_common_many_to_one_id_map_pair(const ManyToOneIdMap& left,
                                                    const ManyToOneIdMap& right, size_t n,
                                                    bool preserve_unmapped) {
  if (!preserve_unmapped || !sparse_unmapped_common_pair_map()) {
    return general_pair(left, right, n, preserve_unmapped);
  }
  if (direct_sparse_common_pair_map()) {
    return build_common_many_to_one_id_map_pair_direct_sparse(left, right, n);
  }
  return build_common_many_to_one_id_map_pair_sparse_unmapped(left, right, n);
}

ManyToOneIdMap build_common_many_to_one_id_map(std::span<const ManyToOneIdMap* const> maps,
                                               size_t n, bool preserve_unmapped) {
  if (maps.size() == 2) {
    return build_common_many_to_one_id_map_pair(*maps[0], *maps[1], n, preserve_unmapped);
  }
  using Key = std::vector<uint32_t>;
  return build_by_keys<Key>(
      n, preserve_unmapped,
      [&](size_t o) {
        Key key;
        key.reserve(maps.size());
        for (const auto* m : maps) key.push_back(class_at(m->original_to_internal, o));
        return key;
      },
      +[](const Key& k) {
        return std::all_of(k.begin(), k.end(), [](uint32_t c) { return c == kUnmapped; });
      });
}

InternalIdMap build_common_internal_id_map_impl(std::span<const InternalIdMap* const> maps,
                                                bool preserve_unmapped_tokenizer) {
  size_t n_tsid = 0, n_tok = 0;
  std::vector<const ManyToOneIdMap*> tsid_maps, tok_maps;
  for (const auto* m : maps) {
    n_tsid = std::max(n_tsid, m->tokenizer_states.original_to_internal.size());
    n_tok = std::max(n_tok, m->vocab_tokens.original_to_internal.size());
    tsid_maps.push_back(&m->tokenizer_states);
    tok_maps.push_back(&m->vocab_tokens);
  }
  InternalIdMap out;
  auto build_tsids = [&] {
    out.tokenizer_states =
        build_common_many_to_one_id_map(tsid_maps, n_tsid, preserve_unmapped_tokenizer);
  };
  auto build_tokens = [&] {
    out.vocab_tokens = build_common_many_to_one_id_map(tok_maps, n_tok, true);
  };
  if (parallel_common_id_dimensions()) {
    tbb::parallel_invoke(build_tsids, build_tokens);
  } else {
    build_tsids();
    build_tokens();
  }
  return out;
}

InternalIdMap common_internal_id_map(std::span<const InternalIdMap* const> maps) {
  return build_common_internal_id_map_impl(maps, false);
}

InternalIdMap build_common_internal_id_map_preserving_unmapped_tokenizer(
    std::span<const InternalIdMap* const> maps) {
  return build_common_internal_id_map_impl(maps, true);
}

bool many_to_one_id_map_refines(const ManyToOneIdMap& fine,
                                const std::vector<uint32_t>& coarse_original_to_internal,
                                bool ignore_unmapped) {
  const auto& f2i = fine.original_to_internal;
  if (f2i.size() < coarse_original_to_internal.size()) return false;
  std::vector<uint32_t> coarse_of_class(fine.num_internal(), kUnmapped);
  std::vector<bool> fixed(fine.num_internal(), false);
  for (size_t o = 0; o < f2i.size(); ++o) {
    const uint32_t f = f2i[o];
    const uint32_t c = class_at(coarse_original_to_internal, o);
    if (ignore_unmapped && f == kUnmapped && c == kUnmapped) continue;
    if (f >= fine.num_internal()) return false;
    if (!fixed[f]) {
      fixed[f] = true;
      coarse_of_class[f] = c;
    } else if (coarse_of_class[f] != c) {
      return false;
    }
  }
  return true;
}

bool internal_id_map_refines(const InternalIdMap& fine, const InternalIdMap& coarse) {
  return many_to_one_id_map_refines(fine.tokenizer_states,
                                    coarse.tokenizer_states.original_to_internal, false) &&
         many_to_one_id_map_refines(fine.vocab_tokens, coarse.vocab_tokens.original_to_internal,
                                    true);
}

namespace {
void sort_unique(LocalToCommonTable& table) {
  for (auto& list : table) util::sort_unique(list);
}
}  // namespace

LocalToCommonTable build_local_to_common_tsid_map(
    const InternalIdMap& local, const std::vector<uint32_t>& common_tsid_original_to_internal) {
  const auto& map = local.tokenizer_states;
  LocalToCommonTable table(map.num_internal());
  for (size_t o = 0; o < map.original_to_internal.size(); ++o) {
    const uint32_t c = checked_class_at(map, o);
    if (c == kUnmapped) continue;
    const uint32_t t = class_at(common_tsid_original_to_internal, o);
    if (t != kUnmapped) table[c].push_back(t);
  }
  sort_unique(table);
  return table;
}

LocalToCommonTable build_local_to_common_token_map_from_common_classes(
    const InternalIdMap& local,
    const std::vector<std::vector<uint32_t>>& common_vocab_internal_to_originals) {
  LocalToCommonTable table(local.num_internal_tokens());
  const auto& o2i = local.vocab_tokens.original_to_internal;
  for (size_t k = 0; k < common_vocab_internal_to_originals.size(); ++k) {
    const auto& members = common_vocab_internal_to_originals[k];
    if (members.empty()) continue;
    const uint32_t c = class_at(o2i, members.front());
    if (c != kUnmapped && c < table.size()) table[c].push_back(static_cast<uint32_t>(k));
  }
  sort_unique(table);
  return table;
}

}  // namespace zorvane::artifact
