#include "zorvane/dwa_merge/global_id_map.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::dwa_merge {

using artifact::kUnmapped;

namespace {

using Signature = absl::InlinedVector<uint32_t, 16>;

// Classes of one dimension in the order they were first met.
struct ProvisionalClasses {
  std::vector<uint32_t> original_to_internal;
  std::vector<std::vector<uint32_t>> members;
  std::vector<uint32_t> representatives;
  std::vector<Signature> signatures;
};

ProvisionalClasses tsid_classes_by_first_appearance(std::span<const InternalIdMap* const> maps,
                                                    uint64_t count) {
  ProvisionalClasses out;
  out.original_to_internal.resize(count);
  absl::flat_hash_map<Signature, uint32_t> ids;
  Signature sig(maps.size());
  for (uint64_t s = 0; s < count; ++s) {
    for (size_t i = 0; i < maps.size(); ++i) {
      const auto& o2i = maps[i]->tokenizer_states.original_to_internal;
      ZORVANE_ASSERT(s < o2i.size(), "lexer state {} lies outside the tokenizer-state map of merge input {}",
                     s, i);
      sig[i] = o2i[s];
    }
    auto [it, inserted] = ids.try_emplace(sig, static_cast<uint32_t>(out.members.size()));
    if (inserted) {
      out.members.emplace_back();
      out.representatives.push_back(static_cast<uint32_t>(s));
      out.signatures.push_back(sig);
    }
    out.original_to_internal[s] = it->second;
    out.members[it->second].push_back(static_cast<uint32_t>(s));
  }
  return out;
}

// Renumbers classes so that class order[k] becomes class k.
void apply_order(ProvisionalClasses& c, const std::vector<uint32_t>& order) {
  std::vector<uint32_t> old_to_new(order.size());
  for (uint32_t k = 0; k < order.size(); ++k) old_to_new[order[k]] = k;
  for (auto& v : c.original_to_internal)
    if (v != kUnmapped) v = old_to_new[v];
  std::vector<std::vector<uint32_t>> members(order.size());
  std::vector<uint32_t> reps(order.size());
  std::vector<Signature> sigs(order.size());
  for (uint32_t k = 0; k < order.size(); ++k) {
    members[k] = std::move(c.members[order[k]]);
    reps[k] = c.representatives[order[k]];
    sigs[k] = std::move(c.signatures[order[k]]);
  }
  c.members = std::move(members);
  c.representatives = std::move(reps);
  c.signatures = std::move(sigs);
}

// Signature order: lexicographic, components as unsigned values, so an
// unmapped component sorts after every mapped one.
void reorder_by_signature(ProvisionalClasses& c) {
  if (c.members.size() < 2) return;
  std::vector<uint32_t> order(c.members.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::lexicographical_compare(c.signatures[a].begin(), c.signatures[a].end(),
                                        c.signatures[b].begin(), c.signatures[b].end());
  });
  apply_order(c, order);
}

ManyToOneIdMap to_map(ProvisionalClasses&& c) {
  ManyToOneIdMap m;
  m.original_to_internal = std::move(c.original_to_internal);
  m.internal_to_originals = std::move(c.members);
  m.representative_original_ids = std::move(c.representatives);
  return m;
}

bool token_domains_overlap(std::span<const InternalIdMap* const> maps, uint32_t largest_token_id) {
  std::vector<uint32_t> owner(uint64_t{largest_token_id} + 1, kUnmapped);
  for (size_t i = 0; i < maps.size(); ++i) {
    const auto& o2i = maps[i]->vocab_tokens.original_to_internal;
    for (size_t t = 0; t < o2i.size(); ++t) {
      if (o2i[t] == kUnmapped) continue;
      ZORVANE_ASSERT(t <= largest_token_id, "token {} of merge input {} exceeds the largest token id {}", t,
                     i, largest_token_id);
      if (owner[t] != kUnmapped && owner[t] != i) return true;
      owner[t] = static_cast<uint32_t>(i);
    }
  }
  return false;
}

// Token classes are the inputs' non-empty local classes, input by input and
// local class by local class, with the inputs' own representatives.
std::pair<ManyToOneIdMap, OneToOneTokenArrays> disjoint_token_side(
    std::span<const InternalIdMap* const> maps, uint32_t largest_token_id) {
  ManyToOneIdMap out;
  out.original_to_internal.assign(uint64_t{largest_token_id} + 1, kUnmapped);
  OneToOneTokenArrays arrays(maps.size());
  for (size_t i = 0; i < maps.size(); ++i) {
    const auto& local = maps[i]->vocab_tokens;
    arrays[i].assign(maps[i]->num_internal_tokens(), kUnmapped);
    for (size_t c = 0; c < local.internal_to_originals.size(); ++c) {
      const auto& members = local.internal_to_originals[c];
      if (members.empty()) continue;
      ZORVANE_ASSERT(c < arrays[i].size(), "token class {} of merge input {} lies outside its map", c, i);
      const uint32_t g = out.num_internal();
      arrays[i][c] = g;
      const uint32_t rep = c < local.representative_original_ids.size()
                               ? local.representative_original_ids[c]
                               : members.front();
      out.representative_original_ids.push_back(rep);
      out.internal_to_originals.push_back(members);
      for (uint32_t t : members) {
        ZORVANE_ASSERT(t <= largest_token_id, "token {} of merge input {} exceeds the largest token id {}", t,
                       i, largest_token_id);
        out.original_to_internal[t] = g;
      }
    }
  }
  return {std::move(out), std::move(arrays)};
}

ManyToOneIdMap signature_token_side(std::span<const InternalIdMap* const> maps, uint32_t largest_token_id) {
  ProvisionalClasses c;
  c.original_to_internal.assign(uint64_t{largest_token_id} + 1, kUnmapped);
  absl::flat_hash_map<Signature, uint32_t> ids;
  Signature sig(maps.size());
  for (uint64_t t = 0; t <= largest_token_id; ++t) {
    bool any = false;
    for (size_t i = 0; i < maps.size(); ++i) {
      const auto& o2i = maps[i]->vocab_tokens.original_to_internal;
      sig[i] = t < o2i.size() ? o2i[t] : kUnmapped;
      any |= sig[i] != kUnmapped;
    }
    if (!any) continue;
    auto [it, inserted] = ids.try_emplace(sig, static_cast<uint32_t>(c.members.size()));
    if (inserted) {
      c.members.emplace_back();
      c.representatives.push_back(static_cast<uint32_t>(t));
      c.signatures.push_back(sig);
    }
    c.original_to_internal[t] = it->second;
    c.members[it->second].push_back(static_cast<uint32_t>(t));
  }
  reorder_by_signature(c);
  return to_map(std::move(c));
}

// ---- fast builder: TSID order and token claims ----

std::optional<std::vector<size_t>> tsid_source_order(size_t n, std::optional<size_t> preferred) {
  if (auto text = util::switches::experimental_token_nwa_tsid_order()) {
    std::vector<size_t> order;
    std::vector<bool> used(n, false);
    bool ok = true;
    std::string_view rest = *text;
    while (ok) {
      const size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      auto value = util::parse_u64(item);
      if (!value || *value >= n || used[*value]) {
        ok = false;
        break;
      }
      used[*value] = true;
      order.push_back(*value);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (ok && order.size() == n) return order;
  }
  if (preferred && *preferred < n) {
    std::vector<size_t> order{*preferred};
    for (size_t i = 0; i < n; ++i)
      if (i != *preferred) order.push_back(i);
    return order;
  }
  return std::nullopt;
}

using Claim = uint64_t;  // input << 32 | local class
inline Claim make_claim(size_t input, uint32_t cls) { return (uint64_t{input} << 32) | cls; }
inline size_t claim_input(Claim c) { return static_cast<size_t>(c >> 32); }
inline uint32_t claim_class(Claim c) { return static_cast<uint32_t>(c); }

struct ClaimLimits {
  size_t max_claims;         // per token
  size_t input_limit;        // inputs with a token class must be below it
  uint64_t class_limit;      // local class ids must be below it
  bool abort_on_input_limit;
};

// The classes shared by the packed, two-wide and sparse builders: first one
// class per (input, local class) owning tokens claimed by nothing else, by
// input then class; then one class per distinct claim list, in the order of
// the smallest token having it. Representatives are the smallest tokens.
std::optional<GlobalTokenSide> build_claim_classes(std::span<const InternalIdMap* const> maps,
                                                   uint32_t largest_token_id, const ClaimLimits& limits) {
  const uint64_t n_tokens = uint64_t{largest_token_id} + 1;
  std::vector<absl::InlinedVector<Claim, 2>> claims(n_tokens);
  for (size_t i = 0; i < maps.size(); ++i) {
    const auto& classes = maps[i]->vocab_tokens.internal_to_originals;
    if (classes.empty()) continue;
    if (i >= limits.input_limit) {
      ZORVANE_ASSERT(!limits.abort_on_input_limit, "too many immediate merge inputs");
      return std::nullopt;
    }
    for (size_t c = 0; c < classes.size(); ++c) {
      if (c >= limits.class_limit) return std::nullopt;
      for (uint32_t t : classes[c]) {
        ZORVANE_ASSERT(t <= largest_token_id, "token {} of merge input {} exceeds the largest token id {}", t,
                       i, largest_token_id);
        if (claims[t].size() >= limits.max_claims) return std::nullopt;
        claims[t].push_back(make_claim(i, static_cast<uint32_t>(c)));
      }
    }
  }
  GlobalTokenSide out;
  out.per_input.resize(maps.size());
  for (size_t i = 0; i < maps.size(); ++i) out.per_input[i].resize(maps[i]->num_internal_tokens());
  auto& side = out.vocab_tokens;
  side.original_to_internal.assign(n_tokens, kUnmapped);

  // Singles first.
  std::vector<std::vector<uint32_t>> single_class(maps.size());
  std::vector<std::vector<uint32_t>> single_count(maps.size());
  for (size_t i = 0; i < maps.size(); ++i)
    single_count[i].assign(maps[i]->vocab_tokens.internal_to_originals.size(), 0);
  for (uint64_t t = 0; t < n_tokens; ++t)
    if (claims[t].size() == 1) ++single_count[claim_input(claims[t][0])][claim_class(claims[t][0])];
  for (size_t i = 0; i < maps.size(); ++i) {
    single_class[i].assign(single_count[i].size(), kUnmapped);
    for (size_t c = 0; c < single_count[i].size(); ++c) {
      if (single_count[i][c] == 0) continue;
      const uint32_t g = side.num_internal();
      single_class[i][c] = g;
      side.internal_to_originals.emplace_back().reserve(single_count[i][c]);
      side.representative_original_ids.push_back(kUnmapped);
      ZORVANE_ASSERT(c < out.per_input[i].size(), "token class {} of merge input {} lies outside its map", c,
                     i);
      out.per_input[i][c].push_back(g);
    }
  }
  absl::flat_hash_map<absl::InlinedVector<Claim, 2>, uint32_t> multi;
  for (uint64_t t = 0; t < n_tokens; ++t) {
    const auto& cl = claims[t];
    if (cl.empty()) continue;
    uint32_t g;
    if (cl.size() == 1) {
      g = single_class[claim_input(cl[0])][claim_class(cl[0])];
    } else {
      auto [it, inserted] = multi.try_emplace(cl, side.num_internal());
      g = it->second;
      if (inserted) {
        side.internal_to_originals.emplace_back();
        side.representative_original_ids.push_back(kUnmapped);
        for (Claim c : cl) out.per_input[claim_input(c)][claim_class(c)].push_back(g);
      }
    }
    side.original_to_internal[t] = g;
    if (side.internal_to_originals[g].empty()) side.representative_original_ids[g] = static_cast<uint32_t>(t);
    side.internal_to_originals[g].push_back(static_cast<uint32_t>(t));
  }
  return out;
}

}  // namespace

UnifiedGlobalIdMap build_unified_global_id_map(std::span<const InternalIdMap* const> maps,
                                               uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  UnifiedGlobalIdMap out;
  ProvisionalClasses tsids = tsid_classes_by_first_appearance(maps, tokenizer_state_count);
  reorder_by_signature(tsids);
  out.id_map.tokenizer_states = to_map(std::move(tsids));
  if (!token_domains_overlap(maps, largest_token_id)) {
    auto [side, arrays] = disjoint_token_side(maps, largest_token_id);
    out.id_map.vocab_tokens = std::move(side);
    out.one_to_one = std::move(arrays);
  } else {
    out.id_map.vocab_tokens = signature_token_side(maps, largest_token_id);
  }
  return out;
}

InternalIdMap merge_internal_id_maps_only(std::span<const InternalIdMap* const> maps,
                                          uint64_t tokenizer_state_count, uint32_t largest_token_id) {
  ZORVANE_ASSERT(!maps.empty(), "merge_internal_id_maps_only called with empty inputs");
  if (maps.size() == 1) return *maps.front();
  return build_unified_global_id_map(maps, tokenizer_state_count, largest_token_id).id_map;
}

std::optional<GlobalTokenSide> build_unified_global_token_id_map_at_most_two_packed(
    std::span<const InternalIdMap* const> maps, uint32_t largest_token_id) {
  return build_claim_classes(maps, largest_token_id, {2, 255, 16777215, false});
}

std::optional<GlobalTokenSide> build_unified_global_token_id_map_at_most_two_wide(
    std::span<const InternalIdMap* const> maps, uint32_t largest_token_id) {
  return build_claim_classes(maps, largest_token_id, {2, 65535, uint64_t{1} << 32, false});
}

GlobalTokenSide build_unified_global_token_id_map_sparse_generic(std::span<const InternalIdMap* const> maps,
                                                                 uint32_t largest_token_id) {
  return *build_claim_classes(maps, largest_token_id, {SIZE_MAX, 65535, uint64_t{1} << 32, true});
}

FastGlobalIdMap build_unified_global_id_map_fast(std::span<const InternalIdMap* const> maps,
                                                 uint64_t tokenizer_state_count, uint32_t largest_token_id,
                                                 std::optional<size_t> preferred_source, bool proven_disjoint) {
  FastGlobalIdMap out;
  const size_t n = maps.size();
  ProvisionalClasses tsids = tsid_classes_by_first_appearance(maps, tokenizer_state_count);
  if (auto order = tsid_source_order(n, preferred_source)) {
    std::vector<uint32_t> perm(tsids.members.size());
    std::iota(perm.begin(), perm.end(), 0u);
    std::stable_sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
      for (size_t j : *order) {
        const uint32_t x = tsids.signatures[a][j];
        const uint32_t y = tsids.signatures[b][j];
        if (x != y) return x < y;
      }
      return a < b;
    });
    apply_order(tsids, perm);
  }
  out.local_to_global_tsids.resize(n);
  for (size_t j = 0; j < n; ++j)
    out.local_to_global_tsids[j].resize(maps[j]->tokenizer_states.internal_to_originals.size());
  for (uint32_t g = 0; g < tsids.signatures.size(); ++g) {
    for (size_t j = 0; j < n; ++j) {
      const uint32_t c = tsids.signatures[g][j];
      ZORVANE_ASSERT(c < out.local_to_global_tsids[j].size(),
                     "merge input {} leaves lexer state {} without a tokenizer-state class", j,
                     tsids.representatives[g]);
      out.local_to_global_tsids[j][c].push_back(g);
    }
  }
  out.id_map.tokenizer_states = to_map(std::move(tsids));

  if (proven_disjoint) {
    auto [side, arrays] = disjoint_token_side(maps, largest_token_id);
    out.id_map.vocab_tokens = std::move(side);
    out.token_maps = DirectTokenMaps{std::move(arrays)};
    return out;
  }
  std::optional<GlobalTokenSide> side;
  if (!util::switches::two_source_token_merge()) {
    side = build_unified_global_token_id_map_sparse_generic(maps, largest_token_id);
  } else {
    if (util::switches::packed_two_source_token_merge())
      side = build_unified_global_token_id_map_at_most_two_packed(maps, largest_token_id);
    if (!side) side = build_unified_global_token_id_map_at_most_two_wide(maps, largest_token_id);
    if (!side) side = build_unified_global_token_id_map_sparse_generic(maps, largest_token_id);
  }
  out.id_map.vocab_tokens = std::move(side->vocab_tokens);
  out.token_maps = ListTokenMaps{std::move(side->per_input)};
  return out;
}

}  // namespace zorvane::dwa_merge
