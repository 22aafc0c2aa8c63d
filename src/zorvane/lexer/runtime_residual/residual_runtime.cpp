#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

#include <chrono>

#include "fmt/format.h"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime_store.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Lock = std::lock_guard<std::mutex>;
using Clock = std::chrono::steady_clock;

bool persist_transitions() {
  static const bool on =
      util::switches::experiment_persist_virtual_residual_transitions();
  return on;
}

// Unset or not valid text: wanted. Otherwise trimmed, and only the exact
// words "0", "no", "off", "false" turn the oracle off (empty keeps it on).
bool liveness_oracle_wanted() {
  auto value = util::switches::dynamic_residual_liveness_oracle();
  if (!value) return true;
  std::string_view v = util::trim_ascii(*value);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

Coordinate start_coordinate() { return Coordinate::start(); }

}  // namespace

// ---- Construction ----

VirtualResidualRuntime::VirtualResidualRuntime() = default;
VirtualResidualRuntime::~VirtualResidualRuntime() = default;

void ResidualRuntimeAccess::init_fixed(VirtualResidualRuntime& r,
                                       const VirtualResidualRuntimeParams& p) {
  r.runtime_index_ = p.runtime_index;
  r.terminal_ = p.terminal;
  r.physical_state_count_ = p.physical_state_count;
  r.root_state_ = p.root_state;
  r.preserve_oracle_coordinate_ = p.preserve_oracle_coordinate;
  r.allocator_ = p.state_allocator;
  r.owners_ = p.state_owners;
  r.accepting_ = BitSet(p.terminal_count);
  r.accepting_.set(p.terminal);
  r.live_ = r.accepting_;
  r.dead_ = BitSet(p.terminal_count);
  r.accepting_list_ = {p.terminal};
}

std::optional<std::shared_ptr<VirtualResidualRuntime>> VirtualResidualRuntime::new_impl(
    const Expr& expr, VirtualResidualRuntimeParams params,
    std::unique_ptr<BoundedCodeIntersectionOracle> prepared_oracle) {
  if (!ResidualRuntimeAccess::params_valid(params)) return std::nullopt;
  const bool profile = util::switches::profile_dynamic_residual();
  auto t0 = Clock::now();
  auto built = ResidualArena::from_expr(expr);
  if (!built) return std::nullopt;
  const double arena_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const size_t arena_states = built->first.size();

  const bool wanted = !params.skip_liveness_oracle && liveness_oracle_wanted();
  auto t1 = Clock::now();
  std::optional<BoundedCodeIntersectionOracle> oracle;
  if (prepared_oracle) {
    oracle = std::move(*prepared_oracle);
  } else if (wanted || params.preserve_oracle_coordinate) {
    oracle = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
        expr, params.preserve_oracle_coordinate);
  }
  const double oracle_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][dynamic_residual_new] terminal={} preserve_coordinate={} "
               "arena_states={} arena_ms={:.3} oracle={} oracle_ms={:.3}\n",
               params.terminal, params.preserve_oracle_coordinate, arena_states, arena_ms,
               oracle.has_value(), oracle_ms);
  }
  if (params.preserve_oracle_coordinate && !oracle) return std::nullopt;

  auto runtime = ResidualRuntimeAccess::make();
  VirtualResidualRuntime& r = *runtime;
  ResidualRuntimeAccess::init_fixed(r, params);
  auto store = std::make_unique<ResidualRuntimeStore>(std::move(built->first));
  store->root = built->second;
  const uint32_t root = store->root;

  if (oracle && params.want_coordinate_runtime && !params.preserve_oracle_coordinate) {
    r.coordinate_runtime_ = true;
    ByteClasses classes =
        bounded_code_byte_classes(*oracle->pattern, *oracle->body, *oracle->prefix,
                                  *oracle->suffix);
    if (classes.size() <= 256) {
      if (auto tables =
              FiniteMaskClassTransitions::new_(*oracle->pattern, *oracle->body, classes)) {
        store->direct_coordinate_stepper = DirectCoordinateStepper{
            oracle->pattern, oracle->body,          byte_to_class_table(classes),
            std::move(*tables), oracle->body_productive, oracle->prefix,
            oracle->suffix,    oracle->min,          oracle->max};
        r.has_direct_stepper_ = true;
      }
    }
  }
  r.root_has_future_ = store->arena.conservative_has_future(root);

  store->state_by_residual.assign(size_t{root} + 1, kNoState);
  store->state_by_residual[root] = r.root_state_;
  store->oracle_coordinates.assign(store->arena.size(), BoundedCodeOracleSlot{});
  store->oracle_futures.assign(store->arena.size(), std::nullopt);
  if (oracle) store->oracle_coordinates[root].value = start_coordinate();
  if (r.preserve_oracle_coordinate_) {
    store->state_by_residual_coordinate.emplace(std::make_pair(root, start_coordinate()),
                                                r.root_state_);
    store->coordinate_by_state.emplace(r.root_state_, start_coordinate());
  } else if (r.coordinate_runtime_) {
    store->state_by_oracle_coordinate.emplace(start_coordinate(), r.root_state_);
    store->coordinate_by_state.emplace(r.root_state_, start_coordinate());
  }
  if (oracle) {
    store->oracle_byte_to_class = oracle->byte_to_class_map();
    store->oracle_language_finite = dfa_language_is_finite(*oracle->body);
  }
  store->liveness_oracle = std::move(oracle);
  r.store_ = std::move(store);
  return runtime;
}

std::optional<std::shared_ptr<VirtualResidualRuntime>> VirtualResidualRuntime::new_impl(
    const Expr& expr, VirtualResidualRuntimeParams params) {
  return new_impl(expr, std::move(params), nullptr);
}

// ---- State creation ----

namespace {

// Draws and registers a new id. Running out of ids below the dynamic-NFA tag
// is reachable by a long decode, so it comes back as an Error rather than
// aborting the caller; the store stays consistent because nothing was
// recorded yet.
Result<uint32_t> create_state(const VirtualResidualRuntime& r) {
  try {
    return allocate_virtual_state(*r.state_allocator(), *r.state_owners(), r.runtime_index(),
                                  kResidualStateIdsExhausted, kResidualStateOwnerRefused);
  } catch (invariant::InternalInvariantViolation& e) {
    if (e.message == kResidualStateIdsExhausted) {
      return std::unexpected(Error::state(std::move(e.message)));
    }
    return std::unexpected(Error::internal_invariant(std::move(e.message)));
  }
}

struct Locked {
  const VirtualResidualRuntime& r;
  ResidualRuntimeStore& s;

  std::optional<uint32_t> residual_of(uint32_t state) const {
    if (state == r.root_state()) return s.root;
    auto it = s.residual_by_state.find(state);
    if (it == s.residual_by_state.end()) return std::nullopt;
    return it->second;
  }

  Result<std::optional<uint32_t>> intern(uint32_t residual,
                                         std::optional<Coordinate> coordinate) {
    uint32_t id;
    if (r.preserve_oracle_coordinate()) {
      if (!coordinate) return std::optional<uint32_t>();
      auto key = std::make_pair(residual, *coordinate);
      if (auto it = s.state_by_residual_coordinate.find(key);
          it != s.state_by_residual_coordinate.end()) {
        return std::optional<uint32_t>(it->second);
      }
      auto created = create_state(r);
      if (!created) return std::unexpected(created.error());
      id = *created;
      s.state_by_residual_coordinate.emplace(key, id);
      s.coordinate_by_state.emplace(id, *coordinate);
    } else {
      if (s.state_by_residual.size() <= residual) {
        s.state_by_residual.resize(size_t{residual} + 1, kNoState);
      }
      if (s.state_by_residual[residual] != kNoState) {
        return std::optional<uint32_t>(s.state_by_residual[residual]);
      }
      auto created = create_state(r);
      if (!created) return std::unexpected(created.error());
      id = *created;
      s.state_by_residual[residual] = id;
    }
    s.residual_by_state.emplace(id, residual);
    return std::optional<uint32_t>(id);
  }

  Result<uint32_t> intern_coordinate(const Coordinate& c) {
    if (auto it = s.state_by_oracle_coordinate.find(c); it != s.state_by_oracle_coordinate.end()) {
      return it->second;
    }
    auto created = create_state(r);
    if (!created) return created;
    s.state_by_oracle_coordinate.emplace(c, *created);
    s.coordinate_by_state.emplace(*created, c);
    return *created;
  }

  Result<std::optional<uint32_t>> step_residual(uint32_t state, uint32_t residual, uint8_t byte) {
    const bool preserve = r.preserve_oracle_coordinate();
    std::optional<Coordinate> source;
    if (preserve) {
      if (auto it = s.coordinate_by_state.find(state); it != s.coordinate_by_state.end()) {
        source = it->second;
      }
    } else if (residual < s.oracle_coordinates.size()) {
      if (const auto* c = s.oracle_coordinates[residual].exact()) source = *c;
    }
    auto next = s.arena.step(residual, byte);
    if (!next || *next == ResidualArena::kEmpty) return std::optional<uint32_t>();
    s.oracle_coordinates.resize(s.arena.size(), BoundedCodeOracleSlot{});
    s.oracle_futures.resize(s.arena.size(), std::nullopt);
    if (!s.liveness_oracle) return intern(*next, std::nullopt);

    BoundedCodeOracleSlot candidate{BoundedCodeOracleSlot::Ambiguous{}};
    if (source) {
      auto c = s.liveness_oracle->step_coordinate(*source, byte);
      if (!c && preserve) {
        return std::unexpected(Error::internal_invariant(fmt::format(
            "coordinate-preserving bounded-code runtime lost its exact coordinate on byte {}",
            byte)));
      }
      if (c && preserve) return intern(*next, *c);
      if (c) candidate.value = *c;
    } else if (preserve) {
      return std::unexpected(Error::internal_invariant(
          "coordinate-preserving bounded-code runtime reached a state without an exact source "
          "coordinate"));
    }
    BoundedCodeOracleSlot& slot = s.oracle_coordinates[*next];
    BoundedCodeOracleSlot merged = slot;
    if (std::holds_alternative<BoundedCodeOracleSlot::Unknown>(slot.value)) {
      merged = candidate;
    } else if (slot.exact() != nullptr && !(candidate.exact() && *candidate.exact() == *slot.exact())) {
      merged.value = BoundedCodeOracleSlot::Ambiguous{};
    }
    if (!(merged == slot)) {
      slot = merged;
      s.oracle_futures[*next] = std::nullopt;
    }
    return intern(*next, std::nullopt);
  }

  // The oracle's certified answer for a coordinate (not memoised).
  std::optional<bool> oracle_future(const Coordinate& c) {
    if (!s.liveness_oracle) return std::nullopt;
    if (s.body_boundary_future_by_completed) {
      if (auto a = s.liveness_oracle->has_future_with_boundary_table(
              c, *s.body_boundary_future_by_completed)) {
        return a;
      }
    }
    return s.liveness_oracle->has_future(c);
  }

  std::optional<bool> coordinate_future(uint32_t state, const Coordinate& c) {
    if (auto it = s.oracle_future_by_state.find(state); it != s.oracle_future_by_state.end()) {
      return it->second;
    }
    auto answer = oracle_future(c);
    if (answer) s.oracle_future_by_state.emplace(state, *answer);
    return answer;
  }

  std::optional<bool> certified_future(uint32_t state, uint32_t node) {
    if (r.preserve_oracle_coordinate()) {
      if (auto it = s.oracle_future_by_state.find(state); it != s.oracle_future_by_state.end()) {
        return it->second;
      }
      auto it = s.coordinate_by_state.find(state);
      if (it == s.coordinate_by_state.end()) return std::nullopt;
      auto answer = oracle_future(it->second);
      if (answer) s.oracle_future_by_state.emplace(state, *answer);
      return answer;
    }
    if (node >= s.oracle_coordinates.size()) return std::nullopt;
    const Coordinate* c = s.oracle_coordinates[node].exact();
    if (c == nullptr) return std::nullopt;
    if (s.oracle_futures[node]) return s.oracle_futures[node];
    auto answer = oracle_future(*c);
    if (answer) s.oracle_futures[node] = answer;
    return answer;
  }

  std::optional<Coordinate> coordinate_of(uint32_t state) const {
    if (r.coordinate_runtime() || r.preserve_oracle_coordinate()) {
      auto it = s.coordinate_by_state.find(state);
      if (it == s.coordinate_by_state.end()) return std::nullopt;
      return it->second;
    }
    auto node = residual_of(state);
    if (!node || *node >= s.oracle_coordinates.size()) return std::nullopt;
    if (const auto* c = s.oracle_coordinates[*node].exact()) return *c;
    return std::nullopt;
  }
};

}  // namespace

// ---- Tokenizer operations ----

Result<std::optional<uint32_t>> VirtualResidualRuntime::step(uint32_t state, uint8_t byte) const {
  if (state == root_state_ && !root_has_future_) return std::optional<uint32_t>();
  Lock lock(store_->mutex);
  Locked l{*this, *store_};
  ResidualRuntimeStore& s = *store_;
  if (coordinate_runtime_) {
    auto it = s.coordinate_by_state.find(state);
    if (it == s.coordinate_by_state.end() || !s.liveness_oracle) return std::optional<uint32_t>();
    auto next = s.liveness_oracle->step_coordinate(it->second, byte);
    if (!next) return std::optional<uint32_t>();
    auto id = l.intern_coordinate(*next);
    if (!id) return std::unexpected(id.error());
    return std::optional<uint32_t>(*id);
  }
  const bool persist = persist_transitions();
  if (persist) {
    if (auto it = s.transition_rows_by_state.find(state); it != s.transition_rows_by_state.end()) {
      uint32_t v = (*it->second)[byte];
      if (v == kRowDead) return std::optional<uint32_t>();
      if (v != kRowNotComputed) return std::optional<uint32_t>(v);
    }
  }
  auto residual = l.residual_of(state);
  if (!residual) return std::optional<uint32_t>();
  auto answer = l.step_residual(state, *residual, byte);
  if (!answer) return answer;
  if (persist) {
    auto& row = s.transition_rows_by_state[state];
    if (!row) {
      row = std::make_unique<std::array<uint32_t, 256>>();
      row->fill(kRowNotComputed);
    }
    (*row)[byte] = answer->value_or(kRowDead);
  }
  return answer;
}

Result<std::optional<VirtualTransitionList>> VirtualResidualRuntime::transitions(
    uint32_t state) const {
  if (owners_->owner_index(state) != runtime_index_) return std::optional<VirtualTransitionList>();
  if (state == root_state_ && !root_has_future_) {
    return std::optional<VirtualTransitionList>(VirtualTransitionList{});
  }
  Lock lock(store_->mutex);
  Locked l{*this, *store_};
  ResidualRuntimeStore& s = *store_;
  VirtualTransitionList out;
  if (coordinate_runtime_) {
    auto it = s.coordinate_by_state.find(state);
    if (it == s.coordinate_by_state.end() || !s.liveness_oracle) {
      return std::optional<VirtualTransitionList>();
    }
    const Coordinate from = it->second;
    for (int b = 0; b < 256; ++b) {
      auto next = s.liveness_oracle->step_coordinate(from, static_cast<uint8_t>(b));
      if (!next) continue;
      auto id = l.intern_coordinate(*next);
      if (!id) return std::unexpected(id.error());
      out.emplace_back(static_cast<uint8_t>(b), *id);
    }
    return std::optional<VirtualTransitionList>(std::move(out));
  }
  auto residual = l.residual_of(state);
  if (!residual) return std::optional<VirtualTransitionList>();
  auto first = s.arena.first_bytes(*residual);
  if (!first) return std::optional<VirtualTransitionList>();
  for (uint8_t b : *first) {
    auto t = l.step_residual(state, *residual, b);
    if (!t) return std::unexpected(t.error());
    if (*t) out.emplace_back(b, **t);
  }
  return std::optional<VirtualTransitionList>(std::move(out));
}

uint8_t VirtualResidualRuntime::accepting_now(uint32_t state) const {
  Lock lock(store_->mutex);
  const ResidualRuntimeStore& s = *store_;
  if (coordinate_runtime_) {
    auto it = s.coordinate_by_state.find(state);
    if (it == s.coordinate_by_state.end()) return 2;
    if (state == root_state_) return 0;
    if (!s.liveness_oracle) return 2;
    return s.liveness_oracle->coordinate_accepting(it->second) ? 1 : 0;
  }
  if (state == root_state_) return 0;
  auto it = s.residual_by_state.find(state);
  if (it == s.residual_by_state.end()) return 2;
  return s.arena.nullable(it->second) ? 1 : 0;
}

const BitSet* VirtualResidualRuntime::finalizers(uint32_t state) const {
  switch (accepting_now(state)) {
    case 1: return &accepting_;
    case 0: return &dead_;
    default: return nullptr;
  }
}

const std::vector<uint32_t>* VirtualResidualRuntime::finalizer_list(uint32_t state) const {
  switch (accepting_now(state)) {
    case 1: return &accepting_list_;
    case 0: return &empty_list_;
    default: return nullptr;
  }
}

const BitSet* VirtualResidualRuntime::futures(uint32_t state) const {
  Lock lock(store_->mutex);
  Locked l{*this, *store_};
  ResidualRuntimeStore& s = *store_;
  if (coordinate_runtime_) {
    auto it = s.coordinate_by_state.find(state);
    if (it == s.coordinate_by_state.end()) return nullptr;
    if (state != root_state_ && !s.liveness_oracle) return nullptr;
    auto f = l.coordinate_future(state, it->second);
    if (!f) return nullptr;
    return *f ? &live_ : &dead_;
  }
  auto residual = l.residual_of(state);
  if (!residual) return nullptr;
  auto f = l.certified_future(state, *residual);
  if (!f) {
    if (state == root_state_) {
      f = root_has_future_;
    } else {
      f = s.arena.known_nonempty(*residual).value_or(s.arena.has_nonempty_fast(*residual) != 0);
    }
  }
  return *f ? &live_ : &dead_;
}

std::expected<uint8_t, std::string> VirtualResidualRuntime::exact_has_future(
    uint32_t state) const {
  Lock lock(store_->mutex);
  Locked l{*this, *store_};
  ResidualRuntimeStore& s = *store_;
  if (coordinate_runtime_) {
    auto it = s.coordinate_by_state.find(state);
    if (it == s.coordinate_by_state.end()) return 2;
    auto f = l.coordinate_future(state, it->second);
    if (!f) return 2;
    return *f ? 1 : 0;
  }
  auto residual = l.residual_of(state);
  if (!residual) return 2;
  if (auto f = l.certified_future(state, *residual)) return *f ? 1 : 0;
  ResidualLivenessBudget budget;
  auto answer = s.arena.has_future_with_work_budget(*residual, budget);
  if (!answer) return std::unexpected(answer.error());
  return *answer ? 1 : 0;
}

std::optional<uint32_t> VirtualResidualRuntime::owner_index(uint32_t state) const {
  return owners_->owner_index(state);
}

bool VirtualResidualRuntime::handles_state(uint32_t state) const {
  return owners_->owner_index(state) == runtime_index_;
}

size_t VirtualResidualRuntime::arena_size() const {
  Lock lock(store_->mutex);
  return store_->arena.size();
}

// ---- Oracle coordinates ----

bool VirtualResidualRuntime::has_bounded_code_liveness_oracle() const {
  Lock lock(store_->mutex);
  return store_->liveness_oracle.has_value();
}

std::optional<BoundedCodeOracleCoordinate> VirtualResidualRuntime::oracle_coordinate(
    uint32_t state) const {
  Lock lock(store_->mutex);
  return Locked{*this, *store_}.coordinate_of(state);
}

std::optional<BoundedCodeOracleCoordinate> ResidualRuntimeAccess::coordinate_locked(
    const VirtualResidualRuntime& r, uint32_t state) {
  return Locked{r, *r.store_}.coordinate_of(state);
}

std::optional<VirtualResidualDirectCoordinate> VirtualResidualRuntime::direct_coordinate_for_state(
    uint32_t state) const {
  if (!coordinate_runtime_ || !has_direct_stepper_) return std::nullopt;
  Lock lock(store_->mutex);
  auto it = store_->coordinate_by_state.find(state);
  if (it == store_->coordinate_by_state.end()) return std::nullopt;
  return VirtualResidualDirectCoordinate{it->second, runtime_index_};
}

Result<std::optional<uint32_t>> VirtualResidualRuntime::state_for_direct_coordinate(
    const VirtualResidualDirectCoordinate& direct) const {
  if (direct.runtime_index != runtime_index_ || !coordinate_runtime_) {
    return std::optional<uint32_t>();
  }
  Lock lock(store_->mutex);
  auto id = Locked{*this, *store_}.intern_coordinate(direct.coordinate);
  if (!id) return std::unexpected(id.error());
  return std::optional<uint32_t>(*id);
}

std::optional<bool> VirtualResidualRuntime::direct_coordinate_has_future(
    const VirtualResidualDirectCoordinate& direct) const {
  if (direct.runtime_index != runtime_index_) return std::nullopt;
  Lock lock(store_->mutex);
  return Locked{*this, *store_}.oracle_future(direct.coordinate);
}

std::optional<VirtualResidualDirectCoordinateStep> VirtualResidualRuntime::step_direct_coordinate(
    const VirtualResidualDirectCoordinate& direct, uint8_t byte) const {
  if (direct.runtime_index != runtime_index_ || !has_direct_stepper_) return std::nullopt;
  Lock lock(store_->mutex);
  const ResidualRuntimeStore& s = *store_;
  if (!s.liveness_oracle || !s.direct_coordinate_stepper) return std::nullopt;
  const BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  const DirectCoordinateStepper& st = *s.direct_coordinate_stepper;
  // Coordinates come from this runtime, but a foreign one must not index
  // past the tables (the class tables assert, the body table throws).
  const Coordinate& from = direct.coordinate;
  if (from.pattern_state >= o.pattern_state_count()) return std::nullopt;
  if (const auto* body = std::get_if<BoundedCodeEnvelopeState::Body>(&from.envelope.value);
      body != nullptr && body->body_state >= o.body_state_count()) {
    return std::nullopt;
  }
  auto next =
      o.step_coordinate_class(from, byte, st.byte_to_class[byte], st.max, st.class_transitions);
  if (!next) return std::nullopt;
  const bool completes = o.coordinate_accepting(*next);
  return VirtualResidualDirectCoordinateStep{{std::move(*next), runtime_index_}, completes};
}

}  // namespace zorvane::lexer
