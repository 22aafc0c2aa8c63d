#include "zorvane/weighted_automata/dwa_row.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"

namespace zorvane::weighted_automata {

bool operator==(const WeightedTarget& a, const WeightedTarget& b) {
  return a.target == b.target && a.weight == b.weight;
}

bool rows_equal(const DwaRowMap& a, const DwaRowMap& b) {
  if (&a == &b) return true;
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  }
  return true;
}

bool optional_weights_equal(const std::optional<Weight>& a, const std::optional<Weight>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || *a == *b;
}

// ---- packed rows -----------------------------------------------------------

const std::vector<Label>& PackedDwaTransitionRow::label_seq() const {
  ZORVANE_ASSERT(label_id < pool->labels.size(), "packed DWA row label sequence {} out of {}",
                 label_id, pool->labels.size());
  return pool->labels[label_id];
}

const std::vector<StateId>& PackedDwaTransitionRow::target_seq() const {
  ZORVANE_ASSERT(target_id < pool->targets.size(), "packed DWA row target sequence {} out of {}",
                 target_id, pool->targets.size());
  return pool->targets[target_id];
}

const std::vector<uint32_t>& PackedDwaTransitionRow::weight_id_seq() const {
  ZORVANE_ASSERT(weight_id < pool->weight_ids.size(),
                 "packed DWA row weight-id sequence {} out of {}", weight_id,
                 pool->weight_ids.size());
  return pool->weight_ids[weight_id];
}

const Weight& PackedDwaTransitionRow::pool_weight(uint32_t id) const {
  const size_t n = pool->weights ? pool->weights->size() : 0;
  ZORVANE_ASSERT(id < n, "packed DWA row weight id {} out of {}", id, n);
  return (*pool->weights)[id];
}

size_t PackedDwaTransitionRow::len() const { return label_seq().size(); }

const DwaRowMap& PackedDwaTransitionRow::materialized() const {
  return materialized_.get_or_init([&] {
    const auto& labels = label_seq();
    const auto& targets = target_seq();
    const auto& ids = weight_id_seq();
    const size_t n = std::min({labels.size(), targets.size(), ids.size()});
    DwaRowMap map;
    for (size_t k = 0; k < n; ++k) {
      map.insert_or_assign(map.end(), labels[k], WeightedTarget{targets[k], pool_weight(ids[k])});
    }
    return map;
  });
}

// ---- row views -------------------------------------------------------------

const DwaRowMap& DwaTransitionMap::deref() const {
  switch (kind()) {
    case Kind::Owned: return std::get<DwaRowMap>(repr_);
    case Kind::Shared: return *std::get<std::shared_ptr<DwaRowMap>>(repr_);
    case Kind::Packed: break;
  }
  return std::get<std::shared_ptr<const PackedDwaTransitionRow>>(repr_)->materialized();
}

DwaRowMap& DwaTransitionMap::deref_mut() {
  if (auto* shared = std::get_if<std::shared_ptr<DwaRowMap>>(&repr_)) {
    std::shared_ptr<DwaRowMap> handle = std::move(*shared);
    // The sole holder takes the map over; anyone else gets a private copy and
    // the other holders keep the old content.
    DwaRowMap map = handle.use_count() == 1 ? std::move(*handle) : DwaRowMap(*handle);
    repr_ = std::move(map);
  } else if (auto* packed = std::get_if<std::shared_ptr<const PackedDwaTransitionRow>>(&repr_)) {
    DwaRowMap map = (*packed)->materialized();
    repr_ = std::move(map);
  }
  auto* owned = std::get_if<DwaRowMap>(&repr_);
  ZORVANE_ASSERT(owned != nullptr,
                 "internal error: entered unreachable code: shared row was converted to Owned");
  return *owned;
}

size_t DwaTransitionMap::len() const {
  switch (kind()) {
    case Kind::Owned: return std::get<DwaRowMap>(repr_).size();
    case Kind::Shared: return std::get<std::shared_ptr<DwaRowMap>>(repr_)->size();
    case Kind::Packed: break;
  }
  return std::get<std::shared_ptr<const PackedDwaTransitionRow>>(repr_)->len();
}

DwaTransitionEntries DwaTransitionMap::entries() const {
  if (const auto* packed = packed_handle()) return DwaTransitionEntries(packed->get());
  return DwaTransitionEntries(&deref());
}

const WeightedTarget* DwaTransitionMap::find(Label label) const {
  const DwaRowMap& map = deref();
  auto it = map.find(label);
  return it == map.end() ? nullptr : &it->second;
}

uintptr_t DwaTransitionMap::shared_identity() const {
  if (const auto* s = shared_handle()) return reinterpret_cast<uintptr_t>(s->get());
  if (const auto* p = packed_handle()) return reinterpret_cast<uintptr_t>(p->get());
  return 0;
}

bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b) {
  const auto* pa = a.packed_handle();
  const auto* pb = b.packed_handle();
  if (pa && pb && pa->get() == pb->get()) return true;
  if (a.len() != b.len()) return false;
  return rows_equal(a.deref(), b.deref());
}

std::optional<DwaEntryRef> DwaTransitionEntries::next() {
  if (map_ != nullptr) {
    if (it_ == map_->end()) return std::nullopt;
    DwaEntryRef e{it_->first, it_->second.target, &it_->second.weight};
    ++it_;
    return e;
  }
  if (packed_ == nullptr) return std::nullopt;
  const auto& labels = packed_->label_seq();
  if (position_ >= labels.size()) return std::nullopt;
  const auto& targets = packed_->target_seq();
  const auto& ids = packed_->weight_id_seq();
  ZORVANE_ASSERT(position_ < targets.size() && position_ < ids.size(),
                 "packed DWA row sequences shorter than its {} labels", labels.size());
  DwaEntryRef e{labels[position_], targets[position_], &packed_->pool_weight(ids[position_])};
  ++position_;
  return e;
}

std::string DwaTransitionMap::debug() const {
  static constexpr const char* kNames[] = {"Owned", "Shared", "Packed"};
  std::string out = fmt::format("{}({{", kNames[repr_.index()]);
  bool first = true;
  auto it = entries();
  while (auto e = it.next()) {
    fmt::format_to(std::back_inserter(out), "{}{}: ({}, {})", first ? "" : ", ", e->label,
                   e->target, e->weight->debug());
    first = false;
  }
  out += "})";
  return out;
}

std::string debug_optional_weight(const std::optional<Weight>& w) {
  return w ? fmt::format("Some({})", w->debug()) : std::string("None");
}

std::string DWAState::debug() const {
  return fmt::format("DWAState {{ transitions: {}, final_weight: {} }}", transitions.debug(),
                     debug_optional_weight(final_weight));
}

bool operator==(const DWAState& a, const DWAState& b) {
  return a.transitions == b.transitions && optional_weights_equal(a.final_weight, b.final_weight);
}

}  // namespace zorvane::weighted_automata
