// Byte equivalence classes shared by the automata of one construction, and
// class rows: a state's transitions per class instead of per byte.
//
// Two bytes share a class when no state of any automaton of the construction
// tells them apart; class ids run 0..C-1 (C <= 256) and partition all bytes.
// The numbering is deterministic: per state, the byte sets of its targets are
// applied in order of their lowest byte, and each distinct set refines the
// partition once (the part inside the set first, then the part outside).
//
// A class row lists (class, target) sorted by class, one entry per class that
// has a transition. Rows of a DFA are held flat (CSR). Expansion of a
// (product) class row back into a sorted byte row uses a 256-entry table for
// rows covering 96 bytes or more and a short sort below.
//
// Threads: pure functions; DFA rows are computed on the data-parallel pool
// and collected in state order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/compiler/product_component.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/char_transitions.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

struct ByteEquivalenceClasses {
  std::array<uint8_t, 256> byte_to_class{};
  // Bytes of each class, ascending; one list per class.
  std::vector<std::vector<uint8_t>> class_members;

  size_t num_classes() const { return class_members.size(); }
};

using ClassEntry = std::pair<uint8_t, uint32_t>;  // (class, target)
using ClassRow = std::vector<ClassEntry>;

// Class rows of many states, flat: state i's row is entries[offsets[i] ..
// offsets[i + 1]).
struct ClassRows {
  std::vector<uint32_t> offsets{0};
  std::vector<ClassEntry> entries;

  size_t num_rows() const { return offsets.size() - 1; }
  std::span<const ClassEntry> row(size_t i) const {
    return std::span<const ClassEntry>(entries).subspan(offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// The classes of a list of DFAs (byte transitions only; epsilon edges ignored).
ByteEquivalenceClasses compute_dfa_byte_equivalence_classes(std::span<const DFA* const> dfas);

// Per state (in state order) its class row: each class's target is that of
// the state's first transition on a byte of the class.
ClassRows build_product_class_transitions_for_dfa(const DFA& dfa,
                                                  const std::array<uint8_t, 256>& byte_to_class);

// Lowest state without finalizers whose 256 transitions all loop to itself.
std::optional<uint32_t> dfa_dead_state(const DFA& dfa);

// A class row (any class order) back to sorted byte transitions.
CharTransitions<uint32_t>::Entries expand_class_row(
    std::span<const ClassEntry> row, const std::vector<std::vector<uint8_t>>& members);
// Always by sorting (the sparse virtual-repeat intersection's rule).
CharTransitions<uint32_t>::Entries expand_class_row_sorted(
    std::span<const ClassEntry> row, const std::vector<std::vector<uint8_t>>& members);

// Dense form: one target per class (width = largest class id + 1),
// kNoClassTarget where the state has no transition.
inline constexpr uint32_t kNoClassTarget = 0xFFFFFFFFu;
std::vector<uint32_t> dense_class_row(std::span<const ClassEntry> row, size_t width);

// ---- Product classes ----

// The classes shared by product components (fixed sequences by their
// position sets, DFA kinds and virtual repeats by their (base) DFA).
ByteEquivalenceClasses compute_product_equivalence_classes(
    std::span<const ProductComponent> components);

struct ProductComponentClassTransitions {
  enum class Kind : uint8_t { Dfa, Sequence, Repeat };
  Kind kind = Kind::Dfa;
  // DFA kinds: one row per DFA state. Sequence: rows 0..n-1 and an empty row
  // n. Repeat: one row per base DFA state (repetitions applied by the caller).
  ClassRows rows;
};

std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    std::span<const ProductComponent> components, const std::array<uint8_t, 256>& byte_to_class);

}  // namespace zorvane::lexer
