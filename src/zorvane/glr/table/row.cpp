#include "zorvane/glr/table/row.hpp"

#include <fmt/format.h>

namespace zorvane::glr {

ActionRow ActionRow::from_indexed_entries(std::vector<std::pair<uint32_t, Action>> entries) {
  auto sparse = [&] { return ActionRow::from_pairs(std::move(entries)); };
  if (entries.size() < kMinIndexedEntries || entries.size() > kMaxIndexedEntries) return sparse();
  std::optional<uint32_t> largest;
  for (const auto& [t, a] : entries) {
    if (t != kEndOfInput) largest = std::max(largest.value_or(0), t);
  }
  if (!largest || *largest >= kMaxIndexedTerminal) return sparse();
  IndexedActions d;
  d.slots.assign(*largest + 1, kNoSlot);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t& slot = entries[i].first == kEndOfInput ? d.eof_slot : d.slots[entries[i].first];
    if (slot != kNoSlot) return sparse();
    slot = static_cast<uint8_t>(i);
  }
  d.entries = std::move(entries);
  return ActionRow(std::move(d));
}

std::optional<Action> ActionRow::insert(uint32_t terminal, Action action) {
  if (form() == ActionRowForm::Indexed) expand_runtime_rows_to_sparse();
  if (auto* d = std::get_if<DefaultActions>(&v_)) {
    if (terminal < d->num_terminals) {
      std::optional<Action> old;
      if (const std::optional<Action>* e = d->exceptions.get(terminal)) {
        old = *e;
      } else {
        old = d->default_action;
      }
      if (action == d->default_action) {
        d->exceptions.remove(terminal);
      } else {
        d->exceptions.insert(terminal, std::optional<Action>(std::move(action)));
      }
      return old;
    }
    expand_default_to_sparse();
  }
  return std::get<SparseActions>(v_).row.insert(terminal, std::move(action));
}

std::optional<Action> ActionRow::remove(uint32_t terminal) {
  if (form() == ActionRowForm::Indexed) expand_runtime_rows_to_sparse();
  if (auto* d = std::get_if<DefaultActions>(&v_)) {
    if (terminal < d->num_terminals) {
      if (std::optional<Action>* e = d->exceptions.get_mut(terminal)) {
        return std::exchange(*e, std::nullopt);
      }
      d->exceptions.insert(terminal, std::nullopt);
      return d->default_action;
    }
    d->exceptions.remove(terminal);
    return std::nullopt;
  }
  return std::get<SparseActions>(v_).row.remove(terminal);
}

size_t ActionRow::entry_count() const {
  switch (form()) {
    case ActionRowForm::Sparse:
      return std::get<0>(v_).row.size();
    case ActionRowForm::Default: {
      const DefaultActions& d = std::get<1>(v_);
      size_t holes = 0;
      d.exceptions.for_each([&](uint32_t, const std::optional<Action>& e) {
        if (!e) ++holes;
      });
      return d.num_terminals - holes;
    }
    case ActionRowForm::Indexed:
      return std::get<2>(v_).entries.size();
  }
  return 0;
}

void ActionRow::compress_default(uint32_t n) {
  if (form() == ActionRowForm::Indexed) expand_runtime_rows_to_sparse();
  if (form() != ActionRowForm::Sparse) return;
  const SparseRow<Action>& row = std::get<0>(v_).row;
  const size_t e = row.size();
  if (n == 0 || e == 0 || e <= (static_cast<size_t>(n) + 1) / 2) return;
  // Counting in first-met order makes the tie-break (the last tied action of
  // the counting scan) independent of any hash order.
  std::vector<std::pair<Action, size_t>> counts;
  std::unordered_map<Action, size_t, ActionHash> index;
  bool expressible = true;
  row.for_each([&](uint32_t t, const Action& a) {
    if (!expressible) return;
    if (t >= n) {
      expressible = false;
      return;
    }
    auto [it, fresh] = index.emplace(a, counts.size());
    if (fresh) counts.emplace_back(a, 0);
    ++counts[it->second].second;
  });
  if (!expressible) return;
  size_t best = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i].second >= counts[best].second) best = i;
  }
  const size_t c = counts[best].second;
  if (static_cast<size_t>(n) + 1 - c >= e) return;
  DefaultActions d;
  d.default_action = counts[best].first;
  d.num_terminals = n;
  std::vector<std::pair<uint32_t, std::optional<Action>>> exceptions;
  for (uint32_t t = 0; t < n; ++t) {
    const Action* a = row.get(t);
    if (a == nullptr) {
      exceptions.emplace_back(t, std::nullopt);
    } else if (!(*a == d.default_action)) {
      exceptions.emplace_back(t, *a);
    }
  }
  d.exceptions = SparseRow<std::optional<Action>>::from_pairs(std::move(exceptions));
  v_ = std::move(d);
}

void ActionRow::expand_default_to_sparse() {
  auto* d = std::get_if<DefaultActions>(&v_);
  if (d == nullptr) return;
  SparseRow<Action> row;
  for (uint32_t t = 0; t < d->num_terminals; ++t) {
    if (const std::optional<Action>* e = d->exceptions.get(t)) {
      if (e->has_value()) row.insert(t, **e);
    } else {
      row.insert(t, d->default_action);
    }
  }
  v_ = SparseActions{std::move(row)};
}

void ActionRow::expand_runtime_rows_to_sparse() {
  if (form() == ActionRowForm::Default) {
    expand_default_to_sparse();
    return;
  }
  if (auto* d = std::get_if<IndexedActions>(&v_)) {
    std::vector<std::pair<uint32_t, Action>> entries = std::move(d->entries);
    if (entries.size() > SparseRow<Action>::kInlineCapacity) {
      v_ = SparseActions{SparseRow<Action>::large_from(std::move(entries))};
    } else {
      v_ = SparseActions{SparseRow<Action>::from_pairs(std::move(entries))};
    }
  }
}

bool ActionRow::same_entries(const ActionRow& o) const {
  if (entry_count() != o.entry_count()) return false;
  bool equal = true;
  for_each([&](uint32_t t, const Action& a) {
    if (!equal) return;
    const Action* b = o.get(t);
    equal = b != nullptr && *b == a;
  });
  return equal;
}

namespace {

std::string value_debug(const Action& a) { return a.debug(); }
std::string value_debug(const std::optional<Action>& a) { return a ? "Some(" + a->debug() + ")" : "None"; }
std::string value_debug(const ShiftTarget& g) { return fmt::format("({}, {})", g.target, g.replace_top); }

template <class V>
std::string sparse_debug(const SparseRow<V>& row) {
  std::string items;
  const bool large = row.form() == SparseRowForm::Large;
  row.for_each([&](uint32_t k, const V& v) {
    if (!items.empty()) items += ", ";
    items += large ? fmt::format("{}: {}", k, value_debug(v)) : fmt::format("({}, {})", k, value_debug(v));
  });
  switch (row.form()) {
    case SparseRowForm::Inline: return fmt::format("Inline([{}])", items);
    case SparseRowForm::Sorted: return fmt::format("Sorted([{}])", items);
    case SparseRowForm::Large: return fmt::format("Large({{{}}})", items);
  }
  return items;
}

}  // namespace

std::string debug_sparse_row(const SparseRow<Action>& row) { return sparse_debug(row); }
std::string debug_sparse_row(const SparseRow<std::optional<Action>>& row) { return sparse_debug(row); }
std::string debug_sparse_row(const GotoRow& row) { return sparse_debug(row); }

std::string ActionRow::debug() const {
  switch (form()) {
    case ActionRowForm::Sparse:
      return fmt::format("Sparse({})", sparse_debug(std::get<0>(v_).row));
    case ActionRowForm::Default: {
      const DefaultActions& d = std::get<1>(v_);
      return fmt::format("Default {{ default: {}, exceptions: {}, num_terminals: {} }}", d.default_action.debug(),
                         sparse_debug(d.exceptions), d.num_terminals);
    }
    case ActionRowForm::Indexed: {
      const IndexedActions& d = std::get<2>(v_);
      std::string slots, entries;
      for (size_t i = 0; i < d.slots.size(); ++i) slots += (i ? ", " : "") + std::to_string(d.slots[i]);
      for (size_t i = 0; i < d.entries.size(); ++i) {
        entries += fmt::format("{}({}, {})", i ? ", " : "", d.entries[i].first, d.entries[i].second.debug());
      }
      return fmt::format("Indexed {{ slots: [{}], eof_slot: {}, entries: [{}] }}", slots, d.eof_slot, entries);
    }
  }
  return {};
}

}  // namespace zorvane::glr
