#include "zorvane/terminal_dwa/l1/implementations/projected/residual_token_classes.hpp"

#include <algorithm>
#include <chrono>

#include <absl/container/flat_hash_map.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"

namespace zorvane::terminal_dwa::l1::projected {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

ResidualTokenClasses classify_residual_tokens(const Minimized& minimized,
                                              std::span<const std::span<const uint8_t>> unique_tokens,
                                              const std::optional<ReverseTrieView>& trie,
                                              const ResidualClassifyOptions& options) {
  const auto t_reverse = Clock::now();
  ResidualTokenClasses out;
  out.reverse.emplace(std::span<const std::vector<uint32_t>>(minimized.transitions), minimized.class_count,
                      options.source_scan);
  ReverseSubsets& rev = *out.reverse;
  const size_t A = rev.symbol_count();
  for (const auto& t : unique_tokens) out.token_bytes += t.size();

  // Dense completion: every subset row filled, or nothing past the limit.
  auto t = Clock::now();
  std::vector<uint32_t> table;
  if (options.dense_reverse) {
    bool gave_up = false;
    for (size_t i = 0; i < rev.subset_count() && !gave_up; ++i) {
      if (rev.subset_count() > options.dense_max_states) {
        gave_up = true;
        break;
      }
      for (size_t a = 0; a < A; ++a) {
        rev.prepend_symbol(static_cast<uint32_t>(i), a);
        if (rev.subset_count() > options.dense_max_states) {
          gave_up = true;
          break;
        }
      }
    }
    if (!gave_up) table = rev.preimages();
  }
  out.reverse_complete_ms = util::elapsed_ms(t);

  t = Clock::now();
  const auto symbol_of = [&](uint8_t b) { return size_t{minimized.symbol_of_byte[b]}; };
  const auto preimage = [&](uint32_t subset, size_t symbol) -> uint32_t {
    if (!table.empty()) return table[size_t{subset} * A + symbol];
    return rev.prepend_symbol(subset, symbol);
  };
  std::vector<uint32_t> token_subset(unique_tokens.size(), 0);
  if (trie) {
    const size_t nodes = trie->parent.size();
    ZORVANE_ASSERT(trie->byte.size() == nodes && trie->token_node.size() == unique_tokens.size(),
                   "index out of range: reverse trie of {} nodes for {} tokens", nodes, unique_tokens.size());
    std::vector<uint32_t> node_subset(nodes, 0);
    for (size_t n = 1; n < nodes; ++n) {
      const uint32_t p = trie->parent[n];
      ZORVANE_ASSERT(p < n, "index out of range: reverse trie parent {} of node {}", p, n);
      node_subset[n] = preimage(node_subset[p], symbol_of(trie->byte[n]));
    }
    for (size_t k = 0; k < unique_tokens.size(); ++k) {
      const uint32_t node = trie->token_node[k];
      ZORVANE_ASSERT(node < nodes, "index out of range: token node {} of {}", node, nodes);
      token_subset[k] = node_subset[node];
    }
  } else {
    for (size_t k = 0; k < unique_tokens.size(); ++k) {
      uint32_t s = 0;
      const auto bytes = unique_tokens[k];
      for (size_t i = bytes.size(); i-- > 0;) s = preimage(s, symbol_of(bytes[i]));
      token_subset[k] = s;
    }
  }
  absl::flat_hash_map<uint32_t, uint32_t> class_of_subset;
  out.token_class.resize(unique_tokens.size());
  for (size_t k = 0; k < unique_tokens.size(); ++k) {
    auto [it, inserted] = class_of_subset.emplace(token_subset[k], static_cast<uint32_t>(out.class_subset.size()));
    if (inserted) out.class_subset.push_back(token_subset[k]);
    out.token_class[k] = it->second;
  }
  out.reverse_classify_ms = util::elapsed_ms(t);
  out.reverse_ms = util::elapsed_ms(t_reverse);
  out.reverse_states = rev.subset_count();
  out.reverse_transitions = rev.preimages_computed;
  out.reverse_target_visits = rev.target_visits;
  out.reverse_predecessor_visits = rev.predecessor_visits;
  return out;
}

SparseTerminalRows sparse_terminal_rows(const SparseRoots& roots, const ResidualTokenClasses& classes,
                                        std::span<const uint32_t> active_terminals,
                                        std::span<const size_t> active_terminal_groups, size_t class_count) {
  using Row = std::vector<std::pair<uint32_t, uint32_t>>;
  SparseTerminalRows out;
  auto t = Clock::now();
  const size_t rows = roots.row_count();
  absl::flat_hash_map<Row, uint32_t> vector_ids;
  std::vector<uint32_t> vector_of_row(rows);
  std::vector<uint32_t> first_row;
  for (size_t r = 0; r < rows; ++r) {
    const auto span = roots.row(r);
    auto [it, inserted] = vector_ids.emplace(Row(span.begin(), span.end()), static_cast<uint32_t>(first_row.size()));
    if (inserted) first_row.push_back(static_cast<uint32_t>(r));
    vector_of_row[r] = it->second;
  }
  std::vector<uint32_t> live;
  for (const auto& [g, m] : roots.pairs) live.push_back(m);
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  std::vector<size_t> position(class_count, SIZE_MAX);
  for (size_t j = 0; j < live.size(); ++j) {
    ZORVANE_ASSERT(live[j] < class_count, "index out of range: minimised state {} of {}", live[j], class_count);
    position[live[j]] = j;
  }
  out.root_vectors = first_row.size();
  out.root_classes = live.size();
  out.root_vectors_ms = util::elapsed_ms(t);

  t = Clock::now();
  const ReverseSubsets& rev = *classes.reverse;
  std::vector<std::vector<uint32_t>> incidence(live.size());
  for (size_t k = 0; k < classes.class_subset.size(); ++k) {
    for (size_t j = 0; j < live.size(); ++j) {
      if (rev.contains(classes.class_subset[k], live[j])) incidence[j].push_back(static_cast<uint32_t>(k));
    }
  }
  out.incidence_ms = util::elapsed_ms(t);

  t = Clock::now();
  std::vector<uint32_t> incidence_signature(live.size(), 0);
  {
    absl::flat_hash_map<std::vector<uint32_t>, uint32_t> ids;
    for (size_t j = 0; j < live.size(); ++j) {
      if (incidence[j].empty()) continue;
      incidence_signature[j] = ids.emplace(incidence[j], static_cast<uint32_t>(ids.size() + 1)).first->second;
    }
  }
  absl::flat_hash_map<Row, uint32_t> sparse_ids;
  std::vector<uint32_t> sparse_source;  // root vector each sparse row came from
  std::vector<uint32_t> sparse_of_vector(first_row.size());
  for (size_t v = 0; v < first_row.size(); ++v) {
    Row key;
    for (const auto& [g, m] : roots.row(first_row[v])) {
      const uint32_t sig = incidence_signature[position[m]];
      if (sig != 0) key.emplace_back(g, sig);
    }
    auto [it, inserted] = sparse_ids.emplace(std::move(key), static_cast<uint32_t>(sparse_source.size()));
    if (inserted) sparse_source.push_back(static_cast<uint32_t>(v));
    sparse_of_vector[v] = it->second;
  }
  size_t group_count = 0;
  for (size_t g : active_terminal_groups) group_count = std::max(group_count, g + 1);
  std::vector<uint32_t> noted(group_count, kNoTarget);
  out.terminal_rows.resize(sparse_source.size());
  for (size_t id = 0; id < sparse_source.size(); ++id) {
    const auto row = roots.row(first_row[sparse_source[id]]);
    for (const auto& [g, m] : row) {
      if (g < group_count) noted[g] = m;
    }
    auto& terminal_row = out.terminal_rows[id];
    for (size_t i = 0; i < active_terminals.size(); ++i) {
      const uint32_t m = noted[active_terminal_groups[i]];
      if (m == kNoTarget) continue;
      for (uint32_t k : incidence[position[m]]) terminal_row.emplace_back(active_terminals[i], k);
    }
    out.sparse_pairs += terminal_row.size();
    for (const auto& [g, m] : row) {
      if (g < group_count) noted[g] = kNoTarget;
    }
  }
  out.row_of_state.resize(rows);
  for (size_t r = 0; r < rows; ++r) out.row_of_state[r] = sparse_of_vector[vector_of_row[r]];
  out.signature_ms = util::elapsed_ms(t);
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
