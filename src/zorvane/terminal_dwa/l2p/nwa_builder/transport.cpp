#include "zorvane/terminal_dwa/l2p/nwa_builder/transport.hpp"

#include <algorithm>
#include <numeric>

#include "zorvane/invariant/check.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {

namespace {

uint32_t at(const TransportScannerStateMap::Array& array, uint32_t index) {
  ZORVANE_ASSERT(array && index < array->size(), "transport map index {} out of bounds (len {})", index,
                 array ? array->size() : 0);
  return (*array)[index];
}

uint32_t override_class(const TransportScannerStateMap::Overrides& overrides, uint32_t c) {
  auto it = std::lower_bound(overrides.begin(), overrides.end(), c,
                             [](const auto& pair, uint32_t key) { return pair.first < key; });
  return it != overrides.end() && it->first == c ? it->second : c;
}

// Evaluates one map that is not a composition.
uint32_t eval_atomic(const TransportScannerStateMap::Kind& kind, uint32_t s) {
  if (const auto* d = std::get_if<TransportScannerStateMap::Dense>(&kind)) return at(d->table, s);
  if (const auto* q = std::get_if<TransportScannerStateMap::Quotient>(&kind)) {
    return at(q->state_of_class, override_class(q->overrides, at(q->class_of_state, s)));
  }
  const auto& p = std::get<TransportScannerStateMap::PermutedQuotient>(kind);
  return at(p.state_of_class, override_class(p.overrides, at(p.class_permutation, at(p.class_of_state, s))));
}

}  // namespace

TransportScannerStateMap::~TransportScannerStateMap() {
  auto* composed = std::get_if<Composed>(&kind_);
  if (composed == nullptr) return;
  // A chain of compositions released by recursion would go as deep as the
  // chain is long. Components this map holds last are taken apart here
  // instead, one level at a time.
  std::vector<Shared> pending;
  pending.push_back(std::move(composed->outer));
  pending.push_back(std::move(composed->inner));
  while (!pending.empty()) {
    Shared map = std::move(pending.back());
    pending.pop_back();
    if (!map || map.use_count() != 1) continue;
    // Sole owner: nobody else can observe the map while it is emptied.
    auto& kind = const_cast<TransportScannerStateMap&>(*map).kind_;
    if (auto* c = std::get_if<Composed>(&kind)) {
      pending.push_back(std::move(c->outer));
      pending.push_back(std::move(c->inner));
    }
  }
}

TransportScannerStateMap TransportScannerStateMap::dense(std::vector<uint32_t> table) {
  return TransportScannerStateMap(Dense{std::make_shared<const std::vector<uint32_t>>(std::move(table))});
}

TransportScannerStateMap TransportScannerStateMap::identity(size_t num_states) {
  std::vector<uint32_t> table(num_states);
  std::iota(table.begin(), table.end(), 0u);
  return dense(std::move(table));
}

size_t TransportScannerStateMap::state_domain() const {
  const TransportScannerStateMap* map = this;
  while (const auto* c = std::get_if<Composed>(&map->kind_)) map = c->outer.get();
  if (const auto* d = std::get_if<Dense>(&map->kind_)) return d->table ? d->table->size() : 0;
  if (const auto* q = std::get_if<Quotient>(&map->kind_)) return q->num_states;
  return std::get<PermutedQuotient>(map->kind_).num_states;
}

uint32_t TransportScannerStateMap::scanner_state(uint32_t state) const {
  // In-order walk of the composition tree: inner maps first, then outer.
  // An explicit stack of pending outer maps keeps deep chains off the call
  // stack.
  std::vector<const TransportScannerStateMap*> pending_outer;
  const TransportScannerStateMap* map = this;
  uint32_t s = state;
  for (;;) {
    while (const auto* c = std::get_if<Composed>(&map->kind_)) {
      pending_outer.push_back(c->outer.get());
      map = c->inner.get();
    }
    s = eval_atomic(map->kind_, s);
    if (pending_outer.empty()) return s;
    map = pending_outer.back();
    pending_outer.pop_back();
  }
}

TransportScannerStateMap::Array TransportScannerStateMap::materialized() const {
  if (const auto* d = std::get_if<Dense>(&kind_)) return d->table;
  const size_t n = state_domain();
  auto image = std::make_shared<std::vector<uint32_t>>(n);
  for (size_t s = 0; s < n; ++s) (*image)[s] = scanner_state(static_cast<uint32_t>(s));
  return image;
}

TransportScannerStateMap::Shared TransportScannerStateMap::compose(const Shared& p, const Shared& q) {
  const size_t pn = p->state_domain();
  const size_t qn = q->state_domain();
  ZORVANE_ASSERT(pn == qn, "TI scanner-coordinate composition requires equal state domains ({} vs {})", pn, qn);
  return std::make_shared<const TransportScannerStateMap>(Composed{p, q});
}

void TransportScannerStateMap::append_atomic_transforms(const Shared& map, std::vector<Shared>& out) {
  // Same in-order walk as evaluation, collecting the atoms.
  std::vector<Shared> pending_outer;
  Shared current = map;
  for (;;) {
    while (const auto* c = std::get_if<Composed>(&current->kind_)) {
      pending_outer.push_back(c->outer);
      current = c->inner;
    }
    out.push_back(current);
    if (pending_outer.empty()) return;
    current = pending_outer.back();
    pending_outer.pop_back();
  }
}

TerminalNwaTransportMode TerminalNwaTransportMode::ordinary(size_t num_states) {
  return TerminalNwaTransportMode{TransportScannerStateMap::identity(num_states), std::nullopt};
}

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
