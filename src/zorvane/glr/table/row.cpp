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

std::string ActionRow::debug() const {
  std::string items;
  for_each([&](uint32_t t, const Action& a) {
    if (!items.empty()) items += ", ";
    items += fmt::format("{}: {}", t, a.debug());
  });
  switch (form()) {
    case ActionRowForm::Sparse: return fmt::format("Sparse({{{}}})", items);
    case ActionRowForm::Default: return fmt::format("Default({{{}}})", items);
    case ActionRowForm::Indexed: return fmt::format("Indexed({{{}}})", items);
  }
  return items;
}

}  // namespace zorvane::glr
