#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_analysis_support.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::state::fast {

u128 finalize_u128(u128 s) {
  s ^= s >> 33;
  s *= u128{0xFF51AFD7ED558CCDull};
  s ^= s >> 33;
  s *= u128{0xC4CEB9FE1A85EC53ull};
  s ^= s >> 33;
  return s;
}

u128 mix_u128(u128 s, u128 v, uint64_t addend) {
  const u128 rot = (v << 17) | (v >> (128 - 17));
  return finalize_u128(s ^ (rot + u128{addend}));
}

u128 token_id_hash(uint64_t i) { return finalize_u128(u128{i} + 1); }

uint64_t FollowRows::num_groups_hint() const {
  switch (kind_) {
    case Kind::Dense:
      return dense_ == nullptr ? 0 : dense_->size();
    case Kind::Borrowed:
      return borrowed_.size();
    case Kind::Sparse: {
      uint64_t hint = 0;
      if (sparse_ == nullptr) return 0;
      for (const auto& [key, row] : *sparse_) {
        hint = std::max<uint64_t>(hint, uint64_t{key} + 1);
        for (uint32_t m : row.iter()) hint = std::max<uint64_t>(hint, uint64_t{m} + 1);
      }
      return hint;
    }
  }
  return 0;
}

const BitSet* FollowRows::row(uint64_t g) const {
  switch (kind_) {
    case Kind::Dense:
      return dense_ != nullptr && g < dense_->size() ? &(*dense_)[g] : nullptr;
    case Kind::Borrowed:
      return g < borrowed_.size() ? borrowed_[g] : nullptr;
    case Kind::Sparse: {
      if (sparse_ == nullptr || g > 0xFFFFFFFFull) return nullptr;
      auto it = sparse_->find(static_cast<uint32_t>(g));
      return it == sparse_->end() ? nullptr : &it->second;
    }
  }
  return nullptr;
}

FollowContextTable FollowContextTable::new_(uint64_t n_groups, const FollowRows& rows) {
  FollowContextTable t;
  t.context_of.assign(n_groups, 0);
  t.rows.push_back(nullptr);
  std::unordered_map<BitSet, uint32_t> seen;
  for (uint64_t g = 0; g < n_groups; ++g) {
    const BitSet* row = rows.row(g);
    if (row == nullptr || row->is_zero()) continue;
    auto [it, inserted] = seen.emplace(*row, static_cast<uint32_t>(t.rows.size()));
    if (inserted) t.rows.push_back(row);
    t.context_of[g] = it->second;
  }
  return t;
}

std::vector<std::vector<u128>> build_future_group_hashes_by_context(
    const FollowContextTable& table, std::span<const std::vector<uint64_t>> futures) {
  std::vector<std::vector<u128>> out(table.num_contexts());
  for (uint32_t c = 0; c < table.num_contexts(); ++c) {
    const BitSet* row = table.rows[c];
    auto allowed = [&](uint64_t g) { return row == nullptr || !row->contains(g); };
    out[c].resize(futures.size());
    for (size_t s = 0; s < futures.size(); ++s) {
      uint64_t n = 0;
      for (uint64_t g : futures[s]) n += allowed(g) ? 1 : 0;
      u128 h = finalize_u128(u128{n ^ 0xF0C7F0C7F0C7F0C7ull});
      for (uint64_t g : futures[s]) {
        if (allowed(g)) h = mix_u128(h, g, kFutureGroupAddend);
      }
      out[c][s] = h;
    }
  }
  return out;
}

bool PositionMap::any() const {
  for (uint64_t w : dirty) {
    if (w != 0) return true;
  }
  return false;
}

void PositionMap::reset() {
  for (size_t w = 0; w < dirty.size(); ++w) {
    for (uint64_t bits = dirty[w]; bits != 0; bits &= bits - 1) {
      positions[w * 64 + static_cast<size_t>(std::countr_zero(bits))] = -1;
    }
    dirty[w] = 0;
  }
}

namespace {

// Calls f(group, last position) for every recorded group, ascending.
template <class F>
void for_each_match(const PositionMap& pm, F&& f) {
  for (size_t w = 0; w < pm.dirty.size(); ++w) {
    for (uint64_t bits = pm.dirty[w]; bits != 0; bits &= bits - 1) {
      const uint64_t g = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      f(g, pm.positions[g]);
    }
  }
}

}  // namespace

u128 hash_trellis_node_from_positions(bool alive, uint32_t end_state, const PositionMap& positions,
                                      uint32_t len, std::span<const u128> futures0,
                                      const FollowContextTable& table, const TokenSuffixHashes* suffix) {
  u128 h = alive ? mix_u128(kLiveSeed, futures0[end_state], kEndStateAddend) : kDeadStart;
  uint64_t count = 0;
  for_each_match(positions, [&](uint64_t g, int32_t p) {
    u128 continuation = kTokenEndMarker;
    if (static_cast<uint32_t>(p) < len) {
      if (suffix == nullptr) invariant::fail_internal_invariant("child suffix hashes required for live edge");
      continuation = suffix->at(table.ctx(g), static_cast<uint32_t>(p));
    }
    h = mix_u128(h, g, kGroupAddend);
    h = mix_u128(h, static_cast<uint64_t>(p), kPositionAddend);
    h = mix_u128(h, continuation, kContinuationAddend);
    ++count;
  });
  return mix_u128(h, count, kCountAddend);
}

TokenSuffixHashes build_token_suffix_hashes_fused(std::span<const uint8_t> token, uint32_t reset,
                                                  const TransitionSource& source,
                                                  std::span<const std::vector<uint64_t>> finalizers,
                                                  const std::vector<bool>& alive, PositionMap& scratch,
                                                  const FollowContextTable& table,
                                                  const std::vector<std::vector<u128>>& futures) {
  scratch.reset();
  TokenSuffixHashes out;
  const auto len = static_cast<uint32_t>(token.size());
  const uint32_t contexts = table.num_contexts();
  out.len = len;
  out.contexts = contexts;
  out.values.assign(size_t{len} * contexts, u128{0});
  const uint64_t n_groups = scratch.size();
  for (uint32_t g = len; g-- > 0;) {
    bool live = alive[reset];
    uint32_t state = reset;
    if (live) {
      for (uint32_t k = g; k < len; ++k) {
        const uint32_t t = source.target(state, token[k]);
        if (t == 0xFFFFFFFFu) {
          live = false;
          break;
        }
        state = t;
        for (uint64_t grp : finalizers[state]) {
          if (grp < n_groups) scratch.set(grp, static_cast<int32_t>(k + 1));
        }
        if (!alive[state]) {
          live = false;
          break;
        }
      }
    }
    for (uint32_t c = 0; c < contexts; ++c) {
      const BitSet* row = table.rows[c];
      u128 h = live ? mix_u128(kLiveSeed, futures[c][state], kEndStateAddend) : kDeadStart;
      uint64_t count = 0;
      for_each_match(scratch, [&](uint64_t w, int32_t p) {
        if (row != nullptr && row->contains(w)) return;
        const u128 continuation = static_cast<uint32_t>(p) < len
                                      ? out.values[size_t{len} * table.ctx(w) + static_cast<uint32_t>(p)]
                                      : u128{kTokenEndMarker};
        h = mix_u128(h, w, kGroupAddend);
        h = mix_u128(h, static_cast<uint64_t>(p), kPositionAddend);
        h = mix_u128(h, continuation, kContinuationAddend);
        ++count;
      });
      out.values[size_t{len} * c + g] = mix_u128(h, count, kCountAddend);
    }
    scratch.reset();
  }
  return out;
}

StateBatchScratchLease::~StateBatchScratchLease() {
  if (scratch_ && pool_ != nullptr) pool_->give_back(std::move(*scratch_));
}

StateBatchScratch& StateBatchScratchLease::get() {
  if (!scratch_) invariant::fail_internal_invariant("state scratch lease must be populated");
  return *scratch_;
}

StateBatchScratchLease StateBatchScratchPool::checkout(uint64_t n_groups) {
  std::lock_guard lock(mutex_);
  if (!stack_.empty()) {
    StateBatchScratch s = std::move(stack_.back());
    stack_.pop_back();
    return StateBatchScratchLease(std::move(s), this);
  }
  return StateBatchScratchLease(StateBatchScratch{PositionMap(n_groups), {}, {}}, this);
}

size_t StateBatchScratchPool::idle_count() {
  std::lock_guard lock(mutex_);
  return stack_.size();
}

void StateBatchScratchPool::give_back(StateBatchScratch scratch) {
  std::lock_guard lock(mutex_);
  stack_.push_back(std::move(scratch));
}

}  // namespace zorvane::terminal_dwa::state::fast
