// The rules by which restores recognise a component's proxy root and
// consistent saved metadata, and attaching terminal expressions.
#include <fmt/format.h>

#include <memory>

#include "zorvane/lexer/tokenizer/restore_access.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"

namespace zorvane::lexer {

namespace {

// The shape every proxy root has, apart from where it sits.
bool is_empty_leaf(const Tokenizer& t, uint32_t s) {
  return !t.state_has_epsilon_transitions(s) && t.transitions_from(s).count() == 0 &&
         t.state_finalizers(s).is_empty();
}

bool in_start_closure(const Tokenizer& t, uint32_t s) {
  const uint32_t zero = 0;
  const auto closure = t.epsilon_closure_states(std::span(&zero, 1));
  return std::binary_search(closure.begin(), closure.end(), s);
}

}  // namespace

bool is_valid_proxy_root(const Tokenizer& t, uint32_t root) {
  return root != 0 && root < t.num_states() && in_start_closure(t, root) && is_empty_leaf(t, root);
}

bool is_valid_proxy_root_for_metadata(const Tokenizer& t, std::span<const VirtualTokenizerRuntimeMetadata> metadata,
                                      uint32_t root) {
  const bool pure_unit = t.num_states() == 1 && metadata.size() == 1 &&
                         metadata[0].kind == VirtualTokenizerRuntimeKind::UnitRepeat && metadata[0].terminal == 0 &&
                         t.num_terminals() == 1;
  if (!pure_unit) return is_valid_proxy_root(t, root);
  return root == 0 && in_start_closure(t, root) && is_empty_leaf(t, root);
}

bool has_consistent_byte_support(const Tokenizer& t, uint32_t terminal, const U8Set& bytes) {
  const auto support = t.terminal_byte_support(terminal);
  return support.has_value() && *support == bytes;
}

std::optional<uint32_t> unique_proxy_root_for_terminal(const Tokenizer& t, uint32_t terminal) {
  if (t.num_states() == 0) return std::nullopt;
  BitSet only(t.num_terminals());
  only.set(terminal);
  const uint32_t zero = 0;
  std::optional<uint32_t> found;
  for (const uint32_t s : t.epsilon_closure_states(std::span(&zero, 1))) {
    if (s == 0 || s >= t.num_states() || !is_empty_leaf(t, s) || t.state_futures(s) != only) continue;
    if (found) return std::nullopt;
    found = s;
  }
  return found;
}

RestoreResult restore_terminal_exprs_arc_only(Tokenizer& t, TerminalExprs exprs) {
  if (exprs && exprs->size() != t.num_terminals()) {
    return std::unexpected(fmt::format("serialized tokenizer has {} terminal expressions for {} terminals",
                                       exprs->size(), t.num_terminals()));
  }
  VirtualRuntimeRestoreAccess::set_exprs(t, std::move(exprs));
  return {};
}

RestoreResult restore_terminal_exprs_without_virtual_runtime(Tokenizer& t, std::optional<std::vector<Expr>> exprs) {
  TerminalExprs shared;
  if (exprs) shared = std::make_shared<const std::vector<Expr>>(std::move(*exprs));
  return restore_terminal_exprs_arc_only(t, std::move(shared));
}

RestoreResult restore_terminal_exprs_arc_without_virtual_runtime(Tokenizer& t, TerminalExprs exprs) {
  return restore_terminal_exprs_arc_only(t, std::move(exprs));
}

}  // namespace zorvane::lexer
