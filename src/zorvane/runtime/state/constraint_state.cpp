#include "zorvane/runtime/state/constraint_state.hpp"

#include <mutex>
#include <utility>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/commit_validation.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/mask_profile.hpp"
#include "zorvane/runtime/state/state_internals.hpp"

namespace zorvane::runtime {

namespace {

constexpr size_t kSmallFlatFrontierReservation = 32;
constexpr size_t kInitialSegmentRoom = 64;

std::shared_ptr<MaskScratchCell> new_mask_scratch(const Constraint& constraint) {
  return std::shared_ptr<MaskScratchCell>(
      new MaskScratchCell{{}, MaskScratch::for_constraint(constraint)});
}

void reserve_initial_segments(ParserStateMap& map) {
  for (auto& entry : map) entry.second.reserve_single_segment_capacity(kInitialSegmentRoom);
}

}  // namespace

// ---- record ----

ConstraintState::ConstraintState(const Constraint* constraint, std::shared_ptr<const Constraint> owner)
    : constraint_(constraint), owner_(std::move(owner)) {}

ConstraintState::ConstraintState(ConstraintState&&) noexcept = default;
ConstraintState& ConstraintState::operator=(ConstraintState&&) noexcept = default;
ConstraintState::~ConstraintState() = default;

std::optional<MaskCacheData> ConstraintState::cached_mask_for_testing() const {
  std::lock_guard lock(mask_cache_->mutex);
  return mask_cache_->data;
}

namespace detail {

void StateInternals::renew_cache_and_scratch(ConstraintState& s) {
  s.mask_cache_ = std::make_unique<MaskCacheSlot>();
  s.mask_scratch_ = new_mask_scratch(*s.constraint_);
}

void StateInternals::drop_cached_mask(ConstraintState& s) {
  std::lock_guard lock(s.mask_cache_->mutex);
  s.mask_cache_->data.reset();
}

ConstraintState StateInternals::make(const Constraint* constraint,
                                     std::shared_ptr<const Constraint> owner, ParserStateMap map,
                                     size_t flat_frontier_entries) {
  ConstraintState state(constraint, std::move(owner));
  state.state_map_ = std::move(map);
  state.commit_buffers_ = CommitBuffers::with_flat_frontier_preallocation(flat_frontier_entries);
  state.mask_cache_ = std::make_unique<MaskCacheSlot>();
  state.mask_scratch_ = new_mask_scratch(*constraint);
  state.generation_ = 0;
  state.terminated_ = false;
  return state;
}

size_t flat_frontier_reservation(const Constraint& constraint) {
  if (constraint.runtime_backend != ConstraintRuntimeBackend::Dynamic) return kFullFlatFrontierReservation;
  if (constraint.static_dynamic_overlay) return kFullFlatFrontierReservation;
  if (constraint.template_parser) return kFullFlatFrontierReservation;
  const glr::GLRTable* table = constraint.table.table.get();
  ZORVANE_ASSERT(table != nullptr, "{}", kLrGuardMessage);
  if (table->has_ambiguity()) return kFullFlatFrontierReservation;
  if (constraint.tokenizer_has_epsilon_transitions) return kFullFlatFrontierReservation;
  return kSmallFlatFrontierReservation;
}

size_t body_word_count(const Constraint& constraint) {
  std::optional<uint32_t> m = constraint.body_max_original_token_id();
  return m ? static_cast<size_t>(*m) / 32 + 1 : 0;
}

}  // namespace detail

// ---- hot-path settings ----

void initialize_hot_path_config() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)mask::dynamic_mask_equivalence_assert_enabled();
    (void)mask::indexed_dag_mask_enabled();
    profile::initialize_runtime_config();
    // The static queue walk and its queue mode are not part of this build.
    (void)commit::commit_assertion_flags();
  });
}

// ---- starts ----

namespace {

Result<ConstraintState> start_dynamic_impl(const Constraint& constraint,
                                           std::shared_ptr<const Constraint> owner) {
  return decode_guard([&]() -> ConstraintState {
    initialize_hot_path_config();
    ParserStateMap map = initial_state_map(constraint);
    size_t reservation = detail::flat_frontier_reservation(constraint);
    ConstraintState state =
        detail::StateInternals::make(&constraint, std::move(owner), std::move(map), reservation);
    reserve_initial_segments(detail::StateInternals::map(state));
    return state;
  });
}

Result<ConstraintState> start_impl(const Constraint& constraint,
                                   std::shared_ptr<const Constraint> owner) {
  if (constraint.runtime_backend == ConstraintRuntimeBackend::Dynamic) {
    return start_dynamic_impl(constraint, std::move(owner));
  }
  Result<ConstraintState> started = decode_guard([&]() -> ConstraintState {
    initialize_hot_path_config();
    // Warms the lexer's closure table so the first commit does not build it.
    // Every lexer of this build is a plain automaton lexer.
    if (constraint.tokenizer_has_epsilon_transitions && constraint.tokenizer) {
      (void)constraint.tokenizer->all_singleton_epsilon_closures();
    }
    ParserStateMap map = initial_state_map(constraint);
    return detail::StateInternals::make(&constraint, std::move(owner), std::move(map),
                                        kFullFlatFrontierReservation);
  });
  if (!started) return started;
  Result<void> prefilled = started->prefill_mask_cache();
  if (!prefilled) return std::unexpected(prefilled.error());
  reserve_initial_segments(detail::StateInternals::map(*started));
  return started;
}

}  // namespace

Result<ConstraintState> start(const Constraint& constraint) { return start_impl(constraint, nullptr); }

Result<ConstraintState> start(std::shared_ptr<const Constraint> constraint) {
  if (!constraint) return std::unexpected(Error::state("cannot start a state without a constraint"));
  const Constraint& c = *constraint;
  return start_impl(c, std::move(constraint));
}

Result<ConstraintState> start_dynamic(const Constraint& constraint) {
  return start_dynamic_impl(constraint, nullptr);
}

Result<ConstraintState> start_dynamic(std::shared_ptr<const Constraint> constraint) {
  if (!constraint) return std::unexpected(Error::state("cannot start a state without a constraint"));
  const Constraint& c = *constraint;
  return start_dynamic_impl(c, std::move(constraint));
}

// ---- clone ----

Result<ConstraintState> ConstraintState::clone() const {
  return decode_guard([&]() -> ConstraintState {
    size_t reservation = detail::flat_frontier_reservation(*constraint_);
    ConstraintState copy =
        detail::StateInternals::make(constraint_, owner_, ParserStateMap(state_map_), reservation);
    copy.generation_ = generation_;
    copy.terminated_ = terminated_;
    return copy;
  });
}

}  // namespace zorvane::runtime
