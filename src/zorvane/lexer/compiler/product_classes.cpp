// Byte classes and class rows (see product_classes.hpp).
#include "zorvane/lexer/compiler/product_classes.hpp"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "tbb/parallel_for.h"
#include "zorvane/invariant/check.hpp"

namespace zorvane::lexer {
namespace {

// Applies each distinct byte set once.
class PartitionRefiner {
 public:
  PartitionRefiner() : blocks_{U8Set::full()} {}

  void apply(const U8Set& s) {
    if (!applied_.insert(s).second) return;
    blocks_ = refine_u8_partitions(std::move(blocks_), s);
  }

  // The byte sets of one DFA state, one per distinct target, in order of
  // their lowest byte (the first appearance of the target in the row).
  void apply_state(const DFAState& state) {
    scratch_targets_.clear();
    scratch_sets_.clear();
    for (const auto& [byte, target] : state.transitions) {
      size_t k = 0;
      while (k < scratch_targets_.size() && scratch_targets_[k] != target) ++k;
      if (k == scratch_targets_.size()) {
        if (scratch_targets_.size() >= kLinearTargets) {
          apply_state_hashed(state);
          return;
        }
        scratch_targets_.push_back(target);
        scratch_sets_.emplace_back();
      }
      scratch_sets_[k].insert(byte);
    }
    for (const U8Set& s : scratch_sets_) apply(s);
  }

  ByteEquivalenceClasses finish() const {
    ByteEquivalenceClasses out;
    number_byte_blocks(blocks_, out.byte_to_class, out.class_members);
    return out;
  }

 private:
  static constexpr size_t kLinearTargets = 16;

  // Rows with many targets: an ordered grouping by first appearance.
  void apply_state_hashed(const DFAState& state) {
    absl::flat_hash_map<uint32_t, size_t> slot;
    std::vector<U8Set> sets;
    for (const auto& [byte, target] : state.transitions) {
      auto [it, fresh] = slot.try_emplace(target, sets.size());
      if (fresh) sets.emplace_back();
      sets[it->second].insert(byte);
    }
    for (const U8Set& s : sets) apply(s);
  }

  std::vector<U8Set> blocks_;
  absl::flat_hash_set<U8Set> applied_;
  std::vector<uint32_t> scratch_targets_;
  std::vector<U8Set> scratch_sets_;
};

}  // namespace

ByteEquivalenceClasses compute_dfa_byte_equivalence_classes(std::span<const DFA* const> dfas) {
  PartitionRefiner refiner;
  for (const DFA* dfa : dfas) {
    for (const DFAState& st : dfa->states()) refiner.apply_state(st);
  }
  return refiner.finish();
}

ClassRows build_product_class_transitions_for_dfa(const DFA& dfa,
                                                  const std::array<uint8_t, 256>& byte_to_class) {
  size_t num_classes = 0;
  for (uint8_t c : byte_to_class) num_classes = std::max<size_t>(num_classes, size_t{c} + 1);
  const auto& states = dfa.states();
  std::vector<ClassRow> rows(states.size());
  auto build_row = [&](size_t s) {
    std::array<uint32_t, 256> table;
    table.fill(kNoClassTarget);
    for (const auto& [byte, target] : states[s].transitions) {
      uint32_t& slot = table[byte_to_class[byte]];
      if (slot == kNoClassTarget) slot = target;
    }
    ClassRow& row = rows[s];
    for (size_t c = 0; c < num_classes; ++c) {
      if (table[c] != kNoClassTarget) row.emplace_back(static_cast<uint8_t>(c), table[c]);
    }
  };
  if (states.size() >= 256) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, states.size(), 64),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t s = r.begin(); s < r.end(); ++s) build_row(s);
                      });
  } else {
    for (size_t s = 0; s < states.size(); ++s) build_row(s);
  }
  ClassRows out;
  out.offsets.reserve(rows.size() + 1);
  size_t total = 0;
  for (const ClassRow& r : rows) total += r.size();
  out.entries.reserve(total);
  for (const ClassRow& r : rows) {
    out.entries.insert(out.entries.end(), r.begin(), r.end());
    ZORVANE_ASSERT(out.entries.size() <= UINT32_MAX, "class row entry count overflows u32");
    out.offsets.push_back(static_cast<uint32_t>(out.entries.size()));
  }
  return out;
}

std::optional<uint32_t> dfa_dead_state(const DFA& dfa) {
  const auto& states = dfa.states();
  for (size_t s = 0; s < states.size(); ++s) {
    const DFAState& st = states[s];
    if (st.transitions.size() != 256 || !st.finalizers.is_empty()) continue;
    bool loops = std::all_of(st.transitions.begin(), st.transitions.end(),
                             [&](const auto& e) { return e.second == s; });
    if (loops) return static_cast<uint32_t>(s);
  }
  return std::nullopt;
}

CharTransitions<uint32_t>::Entries expand_class_row_sorted(
    std::span<const ClassEntry> row, const std::vector<std::vector<uint8_t>>& members) {
  CharTransitions<uint32_t>::Entries out;
  for (const auto& [c, target] : row) {
    for (uint8_t b : members[c]) out.emplace_back(b, target);
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

CharTransitions<uint32_t>::Entries expand_class_row(
    std::span<const ClassEntry> row, const std::vector<std::vector<uint8_t>>& members) {
  size_t total = 0;
  for (const auto& e : row) total += members[e.first].size();
  if (total <= 95) return expand_class_row_sorted(row, members);
  std::array<uint32_t, 256> table;
  table.fill(kNoClassTarget);
  for (const auto& [c, target] : row) {
    for (uint8_t b : members[c]) table[b] = target;
  }
  CharTransitions<uint32_t>::Entries out;
  out.reserve(total);
  for (size_t b = 0; b < 256; ++b) {
    if (table[b] != kNoClassTarget) out.emplace_back(static_cast<uint8_t>(b), table[b]);
  }
  return out;
}

std::vector<uint32_t> dense_class_row(std::span<const ClassEntry> row, size_t width) {
  std::vector<uint32_t> out(width, kNoClassTarget);
  for (const auto& [c, target] : row) {
    ZORVANE_ASSERT(c < width, "class id {} out of bounds for width {}", c, width);
    out[c] = target;
  }
  return out;
}

ByteEquivalenceClasses compute_product_equivalence_classes(
    std::span<const ProductComponent> components) {
  PartitionRefiner refiner;
  for (const ProductComponent& comp : components) {
    if (const auto* seq = std::get_if<ProductComponent::FixedSequence>(&comp.kind)) {
      for (const U8Set& s : *seq->sets) refiner.apply(s);
      continue;
    }
    const DFA* dfa = comp.dfa();
    if (const auto* rep = std::get_if<ProductComponent::VirtualRepeat>(&comp.kind)) {
      dfa = rep->base.get();
    }
    for (const DFAState& st : dfa->states()) refiner.apply_state(st);
  }
  return refiner.finish();
}

std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    std::span<const ProductComponent> components, const std::array<uint8_t, 256>& byte_to_class) {
  std::vector<ProductComponentClassTransitions> out;
  out.reserve(components.size());
  for (const ProductComponent& comp : components) {
    ProductComponentClassTransitions t;
    if (const auto* seq = std::get_if<ProductComponent::FixedSequence>(&comp.kind)) {
      t.kind = ProductComponentClassTransitions::Kind::Sequence;
      const auto& sets = *seq->sets;
      for (size_t i = 0; i < sets.size(); ++i) {
        std::array<bool, 256> seen{};
        size_t start = t.rows.entries.size();
        for (uint8_t b : sets[i]) {
          uint8_t c = byte_to_class[b];
          if (!seen[c]) {
            seen[c] = true;
            t.rows.entries.emplace_back(c, static_cast<uint32_t>(i + 1));
          }
        }
        std::sort(t.rows.entries.begin() + static_cast<std::ptrdiff_t>(start),
                  t.rows.entries.end());
        t.rows.offsets.push_back(static_cast<uint32_t>(t.rows.entries.size()));
      }
      t.rows.offsets.push_back(static_cast<uint32_t>(t.rows.entries.size()));  // row n
    } else if (const auto* rep = std::get_if<ProductComponent::VirtualRepeat>(&comp.kind)) {
      t.kind = ProductComponentClassTransitions::Kind::Repeat;
      t.rows = build_product_class_transitions_for_dfa(*rep->base, byte_to_class);
    } else {
      t.kind = ProductComponentClassTransitions::Kind::Dfa;
      t.rows = build_product_class_transitions_for_dfa(*comp.dfa(), byte_to_class);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zorvane::lexer
