#include "zorvane/runtime/parser_backend/boundary/boundary_transfer.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::runtime::parser_backend::boundary::boundary_transfer {

namespace {

using Unexpected = std::unexpected<std::string>;

// The longest chain of links from `root`, with the memo consulted before the
// cycle check. Link layouts are user-shaped, so the walk keeps its own stack
// instead of recursing once per nesting level.
std::expected<uint32_t, std::string> longest_from(uint32_t root,
                                                  const std::map<uint32_t, std::vector<uint32_t>>& children,
                                                  std::map<uint32_t, uint32_t>& memo, std::set<uint32_t>& on_stack) {
  if (auto it = memo.find(root); it != memo.end()) return it->second;
  struct Frame {
    uint32_t component;
    size_t next = 0;
    uint32_t best = 0;
  };
  static const std::vector<uint32_t> kNone;
  auto kids = [&](uint32_t c) -> const std::vector<uint32_t>& {
    auto it = children.find(c);
    return it == children.end() ? kNone : it->second;
  };
  std::vector<Frame> stack{{root}};
  on_stack.insert(root);
  std::optional<uint32_t> returned;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (returned) {
      if (*returned == std::numeric_limits<uint32_t>::max()) return Unexpected("link nesting depth overflow");
      top.best = std::max(top.best, *returned + 1);
      returned.reset();
    }
    const std::vector<uint32_t>& list = kids(top.component);
    if (top.next == list.size()) {
      memo[top.component] = top.best;
      on_stack.erase(top.component);
      returned = top.best;
      stack.pop_back();
      continue;
    }
    uint32_t child = list[top.next++];
    if (auto it = memo.find(child); it != memo.end()) {
      returned = it->second;
      continue;
    }
    if (on_stack.contains(child)) {
      return Unexpected(fmt::format(
          "bounded closure unsupported: link-level control cycle through component {}; unbounded Entry/Return "
          "episodes need general C* support (use the Dynamic backend)",
          child));
    }
    on_stack.insert(child);
    stack.push_back(Frame{child});
  }
  return *returned;
}

const char* entry_kind_name(const glr::Action& action) {
  switch (action.kind()) {
    case glr::ActionKind::StackShifts:
      return "stack-shifts";
    case glr::ActionKind::GuardedStackShifts:
      return "guarded-stack-shifts";
    case glr::ActionKind::Accept:
      return "accept";
    case glr::ActionKind::ReplaceShifts:
      return "replace-shifts";
    case glr::ActionKind::Skip:
      return "skip";
    default:
      return "split";
  }
}

bool entry_compatible(const glr::Action& action) {
  if (action.is<glr::action::Shift>() || action.is<glr::action::Reduce>()) return true;
  const auto* split = action.get_if<glr::action::Split>();
  if (!split || split->accept) return false;
  return split->shift ? split->reduces.empty() : !split->reduces.empty();
}

}  // namespace

std::expected<BoundedClosure, std::string> certify_bounded_closure(std::span<const ScopedSubgrammarLink> links) {
  for (const ScopedSubgrammarLink& link : links) {
    if (link.child_start_nullable) {
      return Unexpected(fmt::format(
          "bounded closure unsupported: child component {} is effectively nullable; silent Entry/Return episodes "
          "have no uniform bound (general C* support is future work; use the Dynamic backend)",
          link.child_component));
    }
  }
  std::set<uint32_t> components{0};
  std::map<uint32_t, std::vector<uint32_t>> children;  // per parent, in link order
  for (const ScopedSubgrammarLink& link : links) {
    components.insert(link.parent_component);
    components.insert(link.child_component);
    children[link.parent_component].push_back(link.child_component);
  }
  std::map<uint32_t, uint32_t> memo;
  std::set<uint32_t> on_stack;
  uint32_t longest = 0;
  for (uint32_t c : components) {
    auto got = longest_from(c, children, memo, on_stack);
    if (!got) return Unexpected(got.error());
    longest = std::max(longest, *got);
  }
  if (longest >= (uint32_t{1} << 31)) return Unexpected("control-closure depth overflow");
  return BoundedClosure{2 * longest, longest};
}

std::set<uint32_t> valid_slot_entry_terminals(const glr::GLRTable& table) {
  std::vector<bool> ok(table.num_terminals, true);
  for (const auto& [state, terminal] : table.forwarded_shifts) {
    if (terminal < table.num_terminals) ok[terminal] = false;
  }
  const size_t rows = std::min<size_t>(table.num_states, table.action.size());
  for (size_t s = 0; s < rows; ++s) {
    table.action[s].for_each([&](uint32_t terminal, const glr::Action& action) {
      if (terminal < table.num_terminals && ok[terminal]) ok[terminal] = entry_compatible(action);
    });
  }
  std::set<uint32_t> out;
  for (uint32_t t = 0; t < table.num_terminals; ++t) {
    if (ok[t]) out.insert(t);
  }
  return out;
}

std::expected<void, std::string> validate_slot_entry_shapes(const glr::GLRTable& table,
                                                            const std::set<uint32_t>& slot_terminals) {
  const std::set<uint32_t> valid = valid_slot_entry_terminals(table);
  const size_t rows = std::min<size_t>(table.num_states, table.action.size());
  for (uint32_t s : slot_terminals) {
    if (valid.contains(s)) continue;
    for (const auto& fwd : table.forwarded_shifts) {
      if (fwd.second == s) {
        return Unexpected(fmt::format(
            "static Entry unsupported: forwarded shift involving slot terminal {} needs provider-conformance audit",
            s));
      }
    }
    for (size_t p = 0; p < rows; ++p) {
      const glr::Action* action = table.action[p].get(s);
      if (!action || action->is<glr::action::Shift>() || action->is<glr::action::Reduce>()) continue;
      if (const auto* split = action->get_if<glr::action::Split>()) {
        if (split->shift) {
          if (split->reduces.empty() && !split->accept) continue;
          return Unexpected(fmt::format(
              "static Entry unsupported: parent state {} slot {} has a shift/reduce/accept split (shift=true "
              "reduces={} accept={}) that the provider drops; refusing to guess call-site semantics",
              p, s, split->reduces.size(), split->accept));
        }
        if (!split->accept && !split->reduces.empty()) continue;
      }
      return Unexpected(fmt::format(
          "static Entry unsupported: parent state {} slot {} has action {} which the provider Entry arm does not "
          "implement",
          p, s, entry_kind_name(*action)));
    }
  }
  return {};
}

}  // namespace zorvane::runtime::parser_backend::boundary::boundary_transfer
