#include "zorvane/glr/table/action.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvane/util/fx_hash.hpp"

namespace zorvane::glr {

namespace {

void hash_list(util::FxHasher& h, const std::vector<uint32_t>& v) {
  h.add(v.size());
  for (uint32_t x : v) h.add(x);
}

std::string list_debug(const std::vector<uint32_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

template <class T>
std::string records_debug(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i].debug();
  }
  return out + "]";
}

}  // namespace

std::string StackShift::debug() const {
  return fmt::format("StackShift {{ pop: {}, pushes: {} }}", pop, list_debug(pushes));
}

std::string StackShiftGuard::debug() const {
  return fmt::format("StackShiftGuard {{ pop: {}, states: {} }}", pop, list_debug(states));
}

std::string GuardedStackShift::debug() const {
  return fmt::format("GuardedStackShift {{ guards: {}, pop: {}, pushes: {} }}",
                     records_debug(guards), pop, list_debug(pushes));
}

void dedup_guarded_stack_shifts(std::vector<GuardedStackShift>& list) {
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

uint64_t Action::hash() const {
  util::FxHasher h;
  h.add(v_.index());
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, action::Shift>) {
          h.add(a.target);
          h.add(a.replace_top ? 1 : 0);
        } else if constexpr (std::is_same_v<T, action::StackShifts>) {
          h.add(a.shifts.size());
          for (const StackShift& s : a.shifts) {
            h.add(s.pop);
            hash_list(h, s.pushes);
          }
        } else if constexpr (std::is_same_v<T, action::GuardedStackShifts>) {
          h.add(a.shifts.size());
          for (const GuardedStackShift& s : a.shifts) {
            h.add(s.guards.size());
            for (const StackShiftGuard& g : s.guards) {
              h.add(g.pop);
              hash_list(h, g.states);
            }
            h.add(s.pop);
            hash_list(h, s.pushes);
          }
        } else if constexpr (std::is_same_v<T, action::Reduce>) {
          h.add(a.nonterminal);
          h.add(a.pop);
        } else if constexpr (std::is_same_v<T, action::Split>) {
          h.add(a.shift.has_value() ? 1 : 0);
          if (a.shift) {
            h.add(a.shift->target);
            h.add(a.shift->replace_top ? 1 : 0);
          }
          h.add(a.reduces.size());
          for (const ReduceEntry& r : a.reduces) {
            h.add(r.nonterminal);
            h.add(r.pop);
          }
          h.add(a.accept ? 1 : 0);
        } else if constexpr (std::is_same_v<T, action::ReplaceShifts>) {
          if (a.states) {
            hash_list(h, *a.states);
          } else {
            h.add(0);
          }
        }
      },
      v_);
  return h.finish();
}

std::string Action::debug() const {
  return std::visit(
      [&](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, action::Shift>) {
          return fmt::format("Shift({}, {})", a.target, a.replace_top);
        } else if constexpr (std::is_same_v<T, action::StackShifts>) {
          return fmt::format("StackShifts({})", records_debug(a.shifts));
        } else if constexpr (std::is_same_v<T, action::GuardedStackShifts>) {
          return fmt::format("GuardedStackShifts({})", records_debug(a.shifts));
        } else if constexpr (std::is_same_v<T, action::Reduce>) {
          return fmt::format("Reduce({}, {})", a.nonterminal, a.pop);
        } else if constexpr (std::is_same_v<T, action::Split>) {
          std::string shift =
              a.shift ? fmt::format("Some(({}, {}))", a.shift->target, a.shift->replace_top)
                      : std::string("None");
          std::string reduces = "[";
          for (size_t i = 0; i < a.reduces.size(); ++i) {
            if (i > 0) reduces += ", ";
            reduces += fmt::format("({}, {})", a.reduces[i].nonterminal, a.reduces[i].pop);
          }
          reduces += "]";
          return fmt::format("Split {{ shift: {}, reduces: {}, accept: {} }}", shift, reduces,
                             a.accept);
        } else if constexpr (std::is_same_v<T, action::Accept>) {
          return "Accept";
        } else if constexpr (std::is_same_v<T, action::ReplaceShifts>) {
          return fmt::format("ReplaceShifts({})",
                             a.states ? list_debug(*a.states) : std::string("[]"));
        } else {
          return "Skip";
        }
      },
      v_);
}

const char* action_kind_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::Shift: return "Shift";
    case ActionKind::StackShifts: return "StackShifts";
    case ActionKind::GuardedStackShifts: return "GuardedStackShifts";
    case ActionKind::Reduce: return "Reduce";
    case ActionKind::Split: return "Split";
    case ActionKind::Accept: return "Accept";
    case ActionKind::ReplaceShifts: return "ReplaceShifts";
    case ActionKind::Skip: return "Skip";
  }
  return "?";
}

}  // namespace zorvane::glr
