#include "zorvane/runtime/dynamic_mask/full_walk_dense/subset16.hpp"

#include <algorithm>
#include <unordered_map>

#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"

namespace zorvane::runtime::full_walk_dense {
namespace {

using Members = absl::InlinedVector<uint32_t, 8>;

struct Builder {
  const lexer::Tokenizer& tokenizer;
  FullWalkSubset16 out;
  std::vector<std::vector<uint32_t>> subsets;
  std::unordered_map<std::vector<uint32_t>, uint32_t, FxU32ListHash> index;
  std::vector<uint64_t> depths;

  // The id of a member list: its one state, an existing subset, or a new
  // subset; none for an empty list, a member outside the tokenizer, or past
  // the subset limit.
  std::optional<uint32_t> intern(Members members, uint64_t depth) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.size() == 1) return members[0];
    if (members.empty()) return std::nullopt;
    std::vector<uint32_t> key(members.begin(), members.end());
    if (auto it = index.find(key); it != index.end()) return it->second;
    if (subsets.size() >= kMaxSubset16States) return std::nullopt;
    if (key.back() >= out.base_state_count) return std::nullopt;
    const uint32_t id = out.base_state_count + static_cast<uint32_t>(subsets.size());
    const uint32_t terminals = tokenizer.num_terminals();
    BitSet matched(terminals), futures(terminals);
    for (uint32_t s : key) {
      matched.union_with(tokenizer.matched_terminal_bitset(s));
      futures.union_with(tokenizer.possible_future_terminals(s));
    }
    uint32_t code = kNoFinalizer;
    bool continues = false;
    const uint64_t ones = matched.count_ones();
    if (ones == 1) {
      code = static_cast<uint32_t>(*matched.iter().begin());
      continues = futures.contains(code);
    } else if (ones > 1) {
      code = kManyFinalizers;
    }
    index.emplace(key, id);
    subsets.push_back(std::move(key));
    depths.push_back(depth);
    out.rows.emplace_back().fill(kSubsetDead);
    out.finalizer_code.push_back(code);
    out.single_finalizer_continues.push_back(continues ? 1 : 0);
    out.matched.push_back(std::move(matched));
    out.futures.push_back(std::move(futures));
    return id;
  }

  bool matches_terminal(uint32_t id) const {
    if (id < out.base_state_count) return !tokenizer.matched_terminal_bitset(id).is_empty();
    return !out.matched[id - out.base_state_count].is_empty();
  }
};

}  // namespace

std::optional<std::tuple<FullWalkSubset16, uint32_t, std::vector<std::vector<uint32_t>>>> FullWalkSubset16::build(
    const lexer::Tokenizer& tokenizer, FullWalkFlat16 flat16_transitions, std::span<const uint32_t> initial_states,
    uint64_t max_depth) {
  Builder b{tokenizer, {}, {}, {}, {}};
  b.out.flat16_transitions = flat16_transitions;
  b.out.base_state_count = tokenizer.num_states();
  // Rows past the flat table would be read unchecked below: a table that
  // does not cover the tokenizer is no table to build over.
  if (flat16_transitions.state_count() != b.out.base_state_count) return std::nullopt;
  const auto root = b.intern(Members(initial_states.begin(), initial_states.end()), 0);
  if (!root) return std::nullopt;
  if (*root < b.out.base_state_count) return std::make_tuple(std::move(b.out), *root, std::move(b.subsets));
  for (size_t o = 0; o < b.subsets.size(); ++o) {
    const uint64_t d = b.depths[o];
    if (d >= max_depth) continue;
    std::array<uint32_t, 256> row;
    row.fill(kSubsetDead);
    for (uint32_t byte = 0; byte < 256; ++byte) {
      Members targets;
      for (uint32_t s : b.subsets[o]) {
        const uint16_t e = flat16_transitions.entry(s, static_cast<uint8_t>(byte));
        if (!FullWalkFlat16::dead(e)) targets.push_back(FullWalkFlat16::target(e));
      }
      if (targets.empty()) continue;
      const auto t = b.intern(std::move(targets), d + 1);
      if (!t) return std::nullopt;
      row[byte] = *t | (b.matches_terminal(*t) ? kSubsetFlag : 0u);
    }
    b.out.rows[o] = row;
  }
  return std::make_tuple(std::move(b.out), *root, std::move(b.subsets));
}

DynamicDenseSubset16 FullWalkSubset16::into_stored(FullWalkSubset16 builder, uint32_t root_state,
                                                   std::vector<std::vector<uint32_t>> subsets) {
  DynamicDenseSubset16 t;
  t.root_state = root_state;
  t.base_state_count = builder.base_state_count;
  t.rows = std::move(builder.rows);
  t.finalizer_code = std::move(builder.finalizer_code);
  t.single_finalizer_continues = std::move(builder.single_finalizer_continues);
  t.matched = std::move(builder.matched);
  t.futures = std::move(builder.futures);
  t.subsets = std::move(subsets);
  return t;
}

Shared<DynamicDenseSubset16> cached_or_built_subset16(const DynamicMaskVocab& vocab, const lexer::Tokenizer& tokenizer,
                                                      FullWalkFlat16 flat16_transitions, std::vector<uint32_t> roots,
                                                      uint64_t max_depth) {
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  if (auto hit = vocab.cached_dense_subset16(roots)) return hit;
  auto built = FullWalkSubset16::build(tokenizer, flat16_transitions, roots, max_depth);
  if (!built) return nullptr;
  auto& [builder, root, subsets] = *built;
  return vocab.cache_dense_subset16(std::move(roots),
                                    FullWalkSubset16::into_stored(std::move(builder), root, std::move(subsets)));
}

SubsetCell FullWalkCachedSubset16::cell(uint32_t s, uint8_t b) const {
  if (physical(s)) {
    const uint16_t e = flat_.entry(s, b);
    if (FullWalkFlat16::dead(e)) return {};
    return {FullWalkFlat16::target(e), FullWalkFlat16::flagged(e)};
  }
  const uint32_t e = table_->rows[s - table_->base_state_count][b];
  if (e == kSubsetDead) return {};
  return {e & kSubsetTargetMask, (e & kSubsetFlag) != 0};
}

uint32_t FullWalkCachedSubset16::finalizer_code(const FullWalkFlatFinalizers& meta, uint32_t s) const {
  return physical(s) ? meta.finalizer_code[s] : table_->finalizer_code[s - table_->base_state_count];
}

bool FullWalkCachedSubset16::single_finalizer_continues(const FullWalkFlatFinalizers& meta, uint32_t s) const {
  return (physical(s) ? meta.single_finalizer_continues[s]
                      : table_->single_finalizer_continues[s - table_->base_state_count]) != 0;
}

FlatTerminals FullWalkCachedSubset16::matched_terminals(const lexer::Tokenizer& tokenizer, uint32_t s) const {
  FlatTerminals out;
  if (physical(s)) {
    for (uint32_t t : tokenizer.matched_terminals_slice(s)) out.push_back(t);
    return out;
  }
  for (uint64_t t : table_->matched.at(s - table_->base_state_count).iter()) out.push_back(static_cast<uint32_t>(t));
  return out;
}

const BitSet& FullWalkCachedSubset16::futures_of(const lexer::Tokenizer& tokenizer, uint32_t s) const {
  return physical(s) ? tokenizer.possible_future_terminals(s) : table_->futures.at(s - table_->base_state_count);
}

bool FullWalkCachedSubset16::future_contains(const lexer::Tokenizer& tokenizer, uint32_t s, uint32_t terminal) const {
  return futures_of(tokenizer, s).contains(terminal);
}

bool FullWalkCachedSubset16::future_intersects(const lexer::Tokenizer& tokenizer, uint32_t s,
                                               const BitSet& terminals) const {
  return !futures_of(tokenizer, s).is_disjoint_prefix(terminals);
}

std::optional<uint32_t> FullWalkCachedSubset16::sole_live_terminal(const lexer::Tokenizer& tokenizer,
                                                                  uint32_t s) const {
  const BitSet& matched = physical(s) ? tokenizer.matched_terminal_bitset(s)
                                      : table_->matched.at(s - table_->base_state_count);
  BitSet live = futures_of(tokenizer, s).union_(matched);
  // The union keeps the receiver's length: take in the longer side's words.
  if (matched.len() > live.len()) live = matched.union_(futures_of(tokenizer, s));
  if (live.count_ones() != 1) return std::nullopt;
  return static_cast<uint32_t>(*live.iter().begin());
}

FullWalkIdentityByteClasses FullWalkCachedSubset16::proven_identity_byte_classes(uint32_t s) const {
  FullWalkIdentityByteClasses out;
  for (uint32_t b = 0; b < 256; ++b) {
    const SubsetCell c = cell(s, static_cast<uint8_t>(b));
    if (c.dead() || c.target != s) continue;
    (c.finalizer ? out.identity_final_bytes : out.identity_bytes).insert(static_cast<uint8_t>(b));
  }
  return out;
}

}  // namespace zorvane::runtime::full_walk_dense
