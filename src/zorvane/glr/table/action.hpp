// Action: the content of one cell of the GLR parse table, i.e. what the parser
// does to a stack of states when its top state meets a terminal. Besides
// shift, reduce and accept there are compound stack effects (stack shifts,
// guarded stack shifts), replace shifts that swap the top for one of several
// states, a skip, and `Split`, a kept conflict whose alternatives the GLR
// parser follows side by side.
//
// Invariants every producer keeps: a `Split` names at least two alternatives
// and its `reduces` are sorted ascending by (nonterminal, pop) without
// duplicates; a `ReplaceShifts` list is never modified after creation (copies
// share it; a rewrite builds a new list). State, terminal and nonterminal ids
// are u32; the end of input in rows is terminal kEndOfInput (0xFFFFFFFF).
//
// Cost: simple variants are a tag and two words; compound ones own their
// lists. Plain values: copy is deep except for the shared ReplaceShifts list.
// Thread-safety: values; concurrent readers fine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::glr {

// The end-of-input pseudo-terminal of action rows.
inline constexpr uint32_t kEndOfInput = 0xFFFFFFFFu;

// One alternative of a StackShifts cell: pop `pop` states, then push `pushes`
// in order (the last becomes the top).
struct StackShift {
  uint32_t pop = 0;
  std::vector<uint32_t> pushes;
  bool operator==(const StackShift&) const = default;
  std::string debug() const;
};

// Holds on a stack whose state at depth `pop` (0 = top) is in `states`.
struct StackShiftGuard {
  uint32_t pop = 0;
  std::vector<uint32_t> states;
  bool operator==(const StackShiftGuard&) const = default;
  auto operator<=>(const StackShiftGuard&) const = default;
  std::string debug() const;
};

// A stack shift that applies only when all its guards hold.
struct GuardedStackShift {
  std::vector<StackShiftGuard> guards;
  uint32_t pop = 0;
  std::vector<uint32_t> pushes;
  bool operator==(const GuardedStackShift&) const = default;
  auto operator<=>(const GuardedStackShift&) const = default;
  std::string debug() const;
};

// Removes each element equal to its immediate predecessor (sort first).
void dedup_guarded_stack_shifts(std::vector<GuardedStackShift>& list);

// A (target, replace_top) pair: the payload of a shift and of a goto entry.
struct ShiftTarget {
  uint32_t target = 0;
  bool replace_top = false;
  bool operator==(const ShiftTarget&) const = default;
  auto operator<=>(const ShiftTarget&) const = default;
};

// A (nonterminal, pop) pair of a reduce.
struct ReduceEntry {
  uint32_t nonterminal = 0;
  uint32_t pop = 0;
  bool operator==(const ReduceEntry&) const = default;
  auto operator<=>(const ReduceEntry&) const = default;
};

namespace action {
struct Shift {
  uint32_t target = 0;
  bool replace_top = false;
  bool operator==(const Shift&) const = default;
};
struct StackShifts {
  std::vector<StackShift> shifts;
  bool operator==(const StackShifts&) const = default;
};
struct GuardedStackShifts {
  std::vector<GuardedStackShift> shifts;
  bool operator==(const GuardedStackShifts&) const = default;
};
struct Reduce {
  uint32_t nonterminal = 0;
  uint32_t pop = 0;
  bool operator==(const Reduce&) const = default;
};
struct Split {
  std::optional<ShiftTarget> shift;
  std::vector<ReduceEntry> reduces;
  bool accept = false;
  bool operator==(const Split&) const = default;
};
struct Accept {
  bool operator==(const Accept&) const = default;
};
struct ReplaceShifts {
  std::shared_ptr<const std::vector<uint32_t>> states;
  // Same list, or lists with equal contents.
  bool operator==(const ReplaceShifts& o) const {
    return states == o.states || (states && o.states && *states == *o.states);
  }
};
struct Skip {
  bool operator==(const Skip&) const = default;
};
}  // namespace action

// Variant indices are the stored variant indices; do not reorder.
enum class ActionKind : uint8_t {
  Shift = 0,
  StackShifts = 1,
  GuardedStackShifts = 2,
  Reduce = 3,
  Split = 4,
  Accept = 5,
  ReplaceShifts = 6,
  Skip = 7,
};

class Action {
 public:
  using Variant = std::variant<action::Shift, action::StackShifts, action::GuardedStackShifts,
                               action::Reduce, action::Split, action::Accept,
                               action::ReplaceShifts, action::Skip>;

  Action() : v_(action::Accept{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Action(T&& alt) : v_(std::forward<T>(alt)) {}  // NOLINT: implicit by design

  static Action shift(uint32_t target, bool replace_top) {
    return action::Shift{target, replace_top};
  }
  static Action reduce(uint32_t nonterminal, uint32_t pop) {
    return action::Reduce{nonterminal, pop};
  }
  static Action accept() { return action::Accept{}; }
  static Action skip() { return action::Skip{}; }
  static Action replace_shifts(std::vector<uint32_t> states) {
    return action::ReplaceShifts{std::make_shared<const std::vector<uint32_t>>(std::move(states))};
  }

  ActionKind kind() const { return static_cast<ActionKind>(v_.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& as_mut() {
    return std::get<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if_mut() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }

  bool operator==(const Action& o) const { return v_ == o.v_; }

  // Consistent with ==: the variant index, then the payload fields in
  // declaration order, lists preceded by their length. In-memory only.
  uint64_t hash() const;

  // "Shift(3, false)", "Split { shift: Some((3, false)), reduces: [(1, 2)], accept: false }".
  std::string debug() const;

 private:
  Variant v_;
};

struct ActionHash {
  size_t operator()(const Action& a) const { return static_cast<size_t>(a.hash()); }
};

const char* action_kind_name(ActionKind kind);

}  // namespace zorvane::glr
