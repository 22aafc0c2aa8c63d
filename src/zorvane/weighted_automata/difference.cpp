#include "zorvane/weighted_automata/difference.hpp"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <deque>
#include <utility>

namespace zorvane::weighted_automata {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

struct ProductState {
  std::optional<StateId> left_state;
  std::optional<StateId> right_state;
  Weight left_weight;
  Weight right_weight;

  friend bool operator==(const ProductState& a, const ProductState& b) {
    return a.left_state == b.left_state && a.right_state == b.right_state &&
           a.left_weight == b.left_weight && a.right_weight == b.right_weight;
  }
  template <class H>
  friend H AbslHashValue(H h, const ProductState& p) {
    return H::combine(std::move(h), p.left_state.value_or(kAbsent), p.left_state.has_value(),
                      p.right_state.value_or(kAbsent), p.right_state.has_value(),
                      weight::cached_structural_weight_hash(p.left_weight),
                      weight::cached_structural_weight_hash(p.right_weight));
  }
};

// The state's data when the side is present and names a state of `dwa`.
const DWAState* side_state(const DWA& dwa, const std::optional<StateId>& s) {
  if (!s || *s >= dwa.num_states()) return nullptr;
  return &dwa.states()[*s];
}

Weight side_output(const DWAState* st, const Weight& acc) {
  if (st == nullptr || !st->final_weight) return Weight::empty();
  return Weight::intersection(acc, *st->final_weight);
}

// The successor of one side on `label`: (state, weight), the state absent
// once the path breaks off or its weight becomes empty.
std::pair<std::optional<StateId>, Weight> side_step(const DwaRowMap* row, const Weight& acc,
                                                    Label label) {
  if (row == nullptr) return {std::nullopt, Weight::empty()};
  auto it = row->find(label);
  if (it == row->end()) return {std::nullopt, Weight::empty()};
  Weight w = Weight::intersection(acc, it->second.weight);
  if (w.is_empty()) return {std::nullopt, std::move(w)};
  return {it->second.target, std::move(w)};
}

}  // namespace

std::string format_label_word(const std::vector<Label>& word) {
  std::string out = "[";
  for (size_t i = 0; i < word.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(word[i]);
  }
  out += ']';
  return out;
}

Result<std::optional<std::vector<Label>>> find_difference(const DWA& left, const DWA& right) {
  if (!left.is_acyclic() || !right.is_acyclic())
    return std::unexpected(
        compilation_error("exact weighted DWA equivalence currently supports only acyclic inputs"));

  // Words are kept as parent links into `nodes`, rebuilt only for the answer.
  struct Node {
    ProductState state;
    size_t parent;
    Label label;
  };
  constexpr size_t kRoot = static_cast<size_t>(-1);
  std::vector<Node> nodes;
  std::deque<size_t> queue;
  absl::flat_hash_set<ProductState> visited;

  ProductState start{left.start_state(), right.start_state(), Weight::all(), Weight::all()};
  visited.insert(start);
  nodes.push_back(Node{std::move(start), kRoot, 0});
  queue.push_back(0);

  auto word_of = [&](size_t index) {
    std::vector<Label> word;
    for (size_t i = index; nodes[i].parent != kRoot; i = nodes[i].parent)
      word.push_back(nodes[i].label);
    return std::vector<Label>(word.rbegin(), word.rend());
  };

  while (!queue.empty()) {
    size_t index = queue.front();
    queue.pop_front();
    // Copied: `nodes` grows below.
    ProductState cur = nodes[index].state;
    const DWAState* ls = side_state(left, cur.left_state);
    const DWAState* rs = side_state(right, cur.right_state);
    if (!(side_output(ls, cur.left_weight) == side_output(rs, cur.right_weight)))
      return std::optional<std::vector<Label>>(word_of(index));

    const DwaRowMap* lrow = ls ? &ls->transitions.deref() : nullptr;
    const DwaRowMap* rrow = rs ? &rs->transitions.deref() : nullptr;
    auto li = lrow ? lrow->begin() : DwaRowMap::const_iterator{};
    auto ri = rrow ? rrow->begin() : DwaRowMap::const_iterator{};
    // Merge walk over both ascending rows gives the union of labels in order.
    while ((lrow && li != lrow->end()) || (rrow && ri != rrow->end())) {
      Label x;
      bool has_l = lrow && li != lrow->end();
      bool has_r = rrow && ri != rrow->end();
      if (has_l && (!has_r || li->first <= ri->first)) {
        x = li->first;
      } else {
        x = ri->first;
      }
      if (has_l && li->first == x) ++li;
      if (has_r && ri->first == x) ++ri;

      auto [lt, lw] = side_step(lrow, cur.left_weight, x);
      auto [rt, rw] = side_step(rrow, cur.right_weight, x);
      if (lw.is_empty() && rw.is_empty()) continue;
      ProductState next{lt, rt, std::move(lw), std::move(rw)};
      if (!visited.insert(next).second) continue;
      nodes.push_back(Node{std::move(next), index, x});
      queue.push_back(nodes.size() - 1);
    }
  }
  return std::optional<std::vector<Label>>();
}

}  // namespace zorvane::weighted_automata
