#include "zorvane/terminal_dwa/l1/implementations/projected/residual_scanner.hpp"

#include <algorithm>
#include <bit>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::terminal_dwa::l1::projected {

std::vector<uint32_t> active_terminal_signature(const lexer::Tokenizer& tokenizer, uint32_t state,
                                                std::span<const uint8_t> active_terminal_flags) {
  std::vector<uint32_t> out;
  const auto take = [&](const lexer::BitSet& set) {
    for (uint64_t t : set.iter()) {
      if (t < active_terminal_flags.size() && active_terminal_flags[t] != 0) out.push_back(static_cast<uint32_t>(t));
    }
  };
  take(tokenizer.matched_terminal_bitset(state));
  take(tokenizer.possible_future_terminals(state));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SparseRoots SparseRoots::from_rows(std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows) {
  SparseRoots out;
  size_t total = 0;
  for (const auto& r : rows) total += r.size();
  out.pairs.reserve(total);
  out.offsets.reserve(rows.size() + 1);
  for (auto& r : rows) {
    out.pairs.insert(out.pairs.end(), r.begin(), r.end());
    out.offsets.push_back(static_cast<uint32_t>(out.pairs.size()));
  }
  return out;
}

uint32_t SparseRoots::lookup(size_t r, uint32_t group) const {
  ZORVANE_ASSERT(r + 1 < offsets.size(), "index out of range: root row {} of {}", r, offsets.size() - 1);
  const auto row_pairs = row(r);
  const auto it = std::lower_bound(row_pairs.begin(), row_pairs.end(), group,
                                   [](const std::pair<uint32_t, uint32_t>& p, uint32_t g) { return p.first < g; });
  return it != row_pairs.end() && it->first == group ? it->second : kNoTarget;
}

size_t Projected::SetHash::operator()(const SetKey& k) const {
  util::FxHasher h;
  h.add(k.group);
  h.add(k.states->size());
  for (uint32_t s : *k.states) h.add(s);
  return h.finish();
}

Projected::Projected(const lexer::Tokenizer& tokenizer, std::span<const uint8_t> active_terminal_flags,
                     std::span<const uint32_t> transition_table)
    : tokenizer_(&tokenizer), active_flags_(active_terminal_flags), transition_table_(transition_table) {
  const uint32_t n = tokenizer.num_states();
  signatures_.resize(n);
  for (uint32_t s = 0; s < n; ++s) signatures_[s] = active_terminal_signature(tokenizer, s, active_terminal_flags);
  std::vector<size_t> position(active_terminal_flags.size(), SIZE_MAX);
  for (size_t t = 0; t < active_terminal_flags.size(); ++t) {
    if (active_terminal_flags[t] != 0) {
      position[t] = active_terminals_.size();
      active_terminals_.push_back(static_cast<uint32_t>(t));
    }
  }
  const size_t words = (size_t{n} + 63) / 64;
  std::vector<std::vector<uint64_t>> members(active_terminals_.size(), std::vector<uint64_t>(words, 0));
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : signatures_[s]) members[position[t]][s / 64] |= uint64_t{1} << (s % 64);
  }
  terminal_group_.assign(active_terminal_flags.size(), SIZE_MAX);
  absl::flat_hash_map<std::vector<uint64_t>, size_t> group_of_members;
  for (size_t i = 0; i < active_terminals_.size(); ++i) {
    auto [it, inserted] = group_of_members.emplace(members[i], group_members_.size());
    if (inserted) group_members_.push_back(std::move(members[i]));
    terminal_group_[active_terminals_[i]] = it->second;
    active_terminal_groups_.push_back(it->second);
  }
  closures_ = tokenizer.all_singleton_epsilon_closures();
}

Projected::Projected(const lexer::Tokenizer& tokenizer, std::span<const uint8_t> active_terminal_flags,
                     std::span<const uint32_t> transition_table, std::vector<uint32_t> active_terminals,
                     std::vector<size_t> active_terminal_groups, std::vector<size_t> terminal_group,
                     std::vector<ProjectedConfig> configs, ProjectedEdges expansions, size_t group_count)
    : tokenizer_(&tokenizer),
      active_flags_(active_terminal_flags),
      transition_table_(transition_table),
      group_members_(group_count, std::vector<uint64_t>((size_t{tokenizer.num_states()} + 63) / 64, 0)),
      active_terminals_(std::move(active_terminals)),
      active_terminal_groups_(std::move(active_terminal_groups)),
      terminal_group_(std::move(terminal_group)),
      configs_(std::move(configs)),
      expansions_(std::move(expansions)) {
  closures_ = tokenizer.all_singleton_epsilon_closures();
}

uint32_t Projected::append_config(uint32_t group, ConfigStates states) {
  const auto id = static_cast<uint32_t>(configs_.size());
  configs_.push_back(ProjectedConfig{group, std::move(states)});
  expansions_.emplace_back();
  return id;
}

uint32_t Projected::intern_singleton(uint32_t group, uint32_t state) {
  const uint64_t key = (uint64_t{group} << 32) | state;
  auto [it, inserted] = singleton_ids_.emplace(key, static_cast<uint32_t>(configs_.size()));
  if (inserted) append_config(group, ConfigStates{state, nullptr});
  return it->second;
}

uint32_t Projected::intern_filtered(uint32_t group, std::vector<uint32_t> states) {
  if (states.empty()) return kNoTarget;
  if (states.size() == 1) return intern_singleton(group, states[0]);
  SetKey key{group, std::make_shared<const std::vector<uint32_t>>(std::move(states))};
  auto [it, inserted] = set_ids_.emplace(key, static_cast<uint32_t>(configs_.size()));
  if (inserted) append_config(group, ConfigStates{0, key.states});
  return it->second;
}

uint32_t Projected::intern(uint32_t group, std::span<const uint32_t> states) {
  ZORVANE_ASSERT(group < group_members_.size(), "index out of range: group {} of {}", group, group_members_.size());
  std::vector<uint32_t> kept;
  kept.reserve(states.size());
  for (uint32_t s : states) {
    if (is_member(group, s)) kept.push_back(s);
  }
  return intern_filtered(group, std::move(kept));
}

uint32_t Projected::step(uint32_t config, uint8_t byte, const SparseRoots& roots) {
  ZORVANE_ASSERT(config < configs_.size(), "index out of range: configuration {} of {}", config, configs_.size());
  const uint32_t group = configs_[config].group;
  if (configs_[config].states.is_single()) {
    const uint32_t s = configs_[config].states.single;
    const size_t at = size_t{s} * 256 + byte;
    ZORVANE_ASSERT(at < transition_table_.size(), "index out of range: state {} of the transition table", s);
    const uint32_t t = transition_table_[at];
    if (t == kNoTarget) return kNoTarget;
    return roots.lookup(t, group);
  }
  // Hold the list: interning may grow the configuration table.
  const auto list = configs_[config].states.many;
  const lexer::StateIdList next = tokenizer_->step_all(*list, byte);
  return intern(group, std::span<const uint32_t>(next.data(), next.size()));
}

std::vector<std::pair<uint32_t, uint32_t>> Projected::root_sparse_row(uint32_t state) {
  const std::span<const uint32_t> closure = (*closures_)[state];
  root_closure_states += closure.size();
  std::vector<std::pair<uint32_t, uint32_t>> row;
  if (closure.size() == 1) {
    const uint32_t x = closure[0];
    for (uint32_t t : signatures_[x]) {
      const auto g = static_cast<uint32_t>(terminal_group_[t]);
      row.emplace_back(g, intern_singleton(g, x));
    }
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    row.erase(std::unique(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              row.end());
    root_memberships += row.size();
    return row;
  }
  std::vector<std::vector<uint32_t>> lists(group_members_.size());
  for (uint32_t y : closure) {
    for (uint32_t t : signatures_[y]) {
      auto& l = lists[terminal_group_[t]];
      if (l.empty() || l.back() != y) {
        l.push_back(y);
        ++root_memberships;
      }
    }
  }
  for (size_t g = 0; g < lists.size(); ++g) {
    if (lists[g].empty()) continue;
    const uint32_t c = intern_filtered(static_cast<uint32_t>(g), std::move(lists[g]));
    if (c != kNoTarget) row.emplace_back(static_cast<uint32_t>(g), c);
  }
  return row;
}

ReverseSubsets::ReverseSubsets(std::span<const std::vector<uint32_t>> columns, size_t element_count,
                               bool source_scan)
    : source_columns_(columns),
      element_count_(element_count),
      symbol_count_(columns.size()),
      words_((element_count + 63) / 64),
      source_scan_(source_scan) {
  columns_.reserve(columns.size());
  for (const auto& col : columns) {
    ReverseColumn rc;
    rc.offsets.assign(element_count + 1, 0);
    rc.domain.assign(words_, 0);
    rc.targets.assign(words_, 0);
    for (size_t k = 0; k < col.size() && k < element_count; ++k) {
      const uint32_t t = col[k];
      if (t == kNoTarget) continue;
      ZORVANE_ASSERT(t < element_count, "index out of range: target {} of {} elements", t, element_count);
      ++rc.offsets[t + 1];
      rc.domain[k / 64] |= uint64_t{1} << (k % 64);
      rc.targets[t / 64] |= uint64_t{1} << (t % 64);
    }
    for (uint64_t w : rc.targets) rc.target_count += static_cast<size_t>(std::popcount(w));
    for (size_t i = 0; i < element_count; ++i) rc.offsets[i + 1] += rc.offsets[i];
    rc.predecessors.resize(rc.offsets[element_count]);
    std::vector<uint32_t> fill(rc.offsets.begin(), rc.offsets.end() - 1);
    for (size_t k = 0; k < col.size() && k < element_count; ++k) {
      if (col[k] != kNoTarget) rc.predecessors[fill[col[k]]++] = static_cast<uint32_t>(k);
    }
    columns_.push_back(std::move(rc));
  }
  std::vector<uint64_t> universe(words_, ~uint64_t{0});
  if (element_count % 64 != 0) universe.back() = (uint64_t{1} << (element_count % 64)) - 1;
  intern(std::move(universe));
}

uint32_t ReverseSubsets::intern(std::vector<uint64_t> bits) {
  util::FxHasher h(bits.size());
  for (uint64_t w : bits) h.add(w);
  const uint64_t hash = h.finish();
  if (auto it = first_by_hash_.find(hash); it != first_by_hash_.end()) {
    if (*subsets_[it->second] == bits) return it->second;
    if (auto more = more_by_hash_.find(hash); more != more_by_hash_.end()) {
      for (uint32_t id : more->second) {
        if (*subsets_[id] == bits) return id;
      }
    }
    const auto id = static_cast<uint32_t>(subsets_.size());
    more_by_hash_[hash].push_back(id);
    subsets_.push_back(std::make_shared<const std::vector<uint64_t>>(std::move(bits)));
    preimages_.resize(preimages_.size() + symbol_count_, kPending);
    return id;
  }
  const auto id = static_cast<uint32_t>(subsets_.size());
  first_by_hash_.emplace(hash, id);
  subsets_.push_back(std::make_shared<const std::vector<uint64_t>>(std::move(bits)));
  preimages_.resize(preimages_.size() + symbol_count_, kPending);
  return id;
}

uint32_t ReverseSubsets::prepend_symbol(uint32_t subset, size_t symbol) {
  ZORVANE_ASSERT(subset < subsets_.size() && symbol < symbol_count_, "index out of range: subset {} symbol {}",
                 subset, symbol);
  const size_t i = size_t{subset} * symbol_count_ + symbol;
  if (preimages_[i] != kPending) return preimages_[i];
  const auto set = subsets_[subset];
  const ReverseColumn& col = columns_[symbol];
  std::vector<uint64_t> result(words_, 0);
  const auto in_set = [&](size_t x) { return ((*set)[x / 64] >> (x % 64) & 1) != 0; };
  if (source_scan_) {
    const auto& src = source_columns_[symbol];
    for (size_t w = 0; w < words_; ++w) {
      for (uint64_t bits = col.domain[w]; bits != 0; bits &= bits - 1) {
        const size_t k = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        ++predecessor_visits;
        if (in_set(src[k])) result[k / 64] |= uint64_t{1} << (k % 64);
      }
    }
  } else {
    size_t inside = 0;
    for (size_t w = 0; w < words_; ++w) inside += static_cast<size_t>(std::popcount((*set)[w] & col.targets[w]));
    // Walk whichever side has fewer targets; each element has at most one
    // target per symbol, so the complement form is exact.
    const bool complement = col.target_count - inside < inside;
    if (complement) result = col.domain;
    for (size_t w = 0; w < words_; ++w) {
      const uint64_t chosen = complement ? (col.targets[w] & ~(*set)[w]) : (col.targets[w] & (*set)[w]);
      for (uint64_t bits = chosen; bits != 0; bits &= bits - 1) {
        const size_t x = w * 64 + static_cast<size_t>(std::countr_zero(bits));
        ++target_visits;
        for (uint32_t j = col.offsets[x]; j < col.offsets[x + 1]; ++j) {
          const uint32_t p = col.predecessors[j];
          ++predecessor_visits;
          if (complement) {
            result[p / 64] &= ~(uint64_t{1} << (p % 64));
          } else {
            result[p / 64] |= uint64_t{1} << (p % 64);
          }
        }
      }
    }
  }
  ++preimages_computed;
  const uint32_t r = intern(std::move(result));
  preimages_[i] = r;
  return r;
}

}  // namespace zorvane::terminal_dwa::l1::projected
