// ConstraintState: the decoding state of one sequence. A caller starts one
// from a compiled Constraint (`start`), commits tokens or raw bytes to it,
// asks it for the mask of allowed next tokens and whether the text so far is
// accepted, rejected or forces a continuation.
//
// Contents: the live parse (`state_map`: per tokenizer state the parser
// stacks that go with it; an empty map means rejected), the commit scratch,
// the mask scratch (shared pointer to a mutex-guarded record), the last
// filled mask stamped with the generation it was computed for, the commit
// generation (stepped by every commit that reaches the engine, every end
// token and every resource-limit rejection) and the terminated flag (an end
// token committed while accepting).
//
// Ownership: the constraint is borrowed. `start(const Constraint&)` leaves
// keeping it alive to the caller; `start(std::shared_ptr<const Constraint>)`
// keeps a reference inside the state (and its clones). Parser stacks are
// persistent and shared with clones; scratch and cache never are.
//
// Errors: the public entries return Result with the Error kinds of the
// system: State for commit failures ("commit rejected: no valid parser
// states remain", "sequence has already terminated", "commit_token: token_id
// {} not in vocabulary or special-token terminals", "parser resource limit:
// {}"), InternalInvariant for a broken invariant (the LR guard message
// among them). The `_raw` forms return the bare message and let an invariant
// violation unwind (invariant/invariant.hpp); wrap them in `decode_guard`
// (decode_guard.hpp) at an entry point.
//
// Threads: commits take the state exclusively (non-const). Mask filling and
// the queries are const and may run concurrently with each other; they reach
// the cache and the mask scratch only under their mutexes, each held for one
// test, copy or exchange. Nothing here starts a thread.
//
// Cost: commits reuse the state's scratch; a mask request at an unchanged
// generation is one lock and one copy of the body words.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {

class Constraint;

// The last filled mask of a state: its body words (before the placeholder
// clearing, the empty-byte rule and the end-token bits, which every fill
// applies again), the internal dense words they were expanded from (empty
// when the mask is not a plain expansion of one internal set) and the
// generation it was computed for.
struct MaskCacheData {
  std::vector<uint32_t> mask_words;
  std::vector<uint64_t> internal_dense_words;
  uint64_t generation = 0;
};

// The state's mask cache: an optional record behind its own mutex.
struct MaskCacheSlot {
  std::mutex mutex;
  std::optional<MaskCacheData> data;
};

// The state's mask scratch behind its own mutex; shared by pointer so a
// strategy can hold it without holding the state.
struct MaskScratchCell {
  std::mutex mutex;
  MaskScratch scratch;
};

namespace detail {
struct StateInternals;
}

class ConstraintState {
 public:
  ConstraintState(ConstraintState&&) noexcept;
  ConstraintState& operator=(ConstraintState&&) noexcept;
  ConstraintState(const ConstraintState&) = delete;
  ConstraintState& operator=(const ConstraintState&) = delete;
  ~ConstraintState();

  // ---- lifecycle ----
  // An independent copy of the parse: same map (stacks shared), generation
  // and terminated flag; fresh scratch and an empty cache. Fails only with
  // the LR guard message (a dynamic-mask constraint without parse table).
  [[nodiscard]] Result<ConstraintState> clone() const;

  // ---- commits ----
  [[nodiscard]] Result<void> commit_token(uint32_t token);
  [[nodiscard]] Result<void> commit_bytes(std::string_view bytes);
  // The same without the decode guard: invariant violations unwind.
  [[nodiscard]] Result<void> commit_token_raw(uint32_t token);
  [[nodiscard]] Result<void> commit_bytes_raw(std::string_view bytes);
  // Without the resource-limit guard.
  [[nodiscard]] Result<void> commit_token_raw_inner(uint32_t token);
  [[nodiscard]] Result<void> commit_bytes_raw_inner(std::string_view bytes);
  // true: `token` is an end token and was handled; false: not an end token.
  [[nodiscard]] Result<bool> commit_end_token(uint32_t token);
  // Rejects the state after a resource-limit failure with `message`, renews
  // scratch and cache, steps the generation; returns "parser resource limit: {}".
  std::string reject_control_resource_limit(std::string_view message);
  // The token has bytes or is a special-token terminal (end tokens aside).
  bool knows_token_id(uint32_t token) const;

  // ---- acceptance ----
  bool is_rejected() const { return state_map_.empty(); }
  [[nodiscard]] Result<bool> is_accepting() const;
  // The tokens the constraint leaves as the only continuation (possibly
  // none). Never changes this state.
  [[nodiscard]] Result<std::vector<uint32_t>> forced() const;

  // ---- masks ----
  // Fills `words` (at least `Constraint::mask_len` words) with the allowed
  // next tokens.
  [[nodiscard]] Result<void> fill_mask(std::span<uint32_t> words) const;
  // A new buffer of `Constraint::mask_len` words filled by `fill_mask`.
  [[nodiscard]] Result<std::vector<uint32_t>> mask() const;
  // The dynamic engine on the body words (no cache, no fix-ups).
  [[nodiscard]] Result<void> fill_mask_dynamic(std::span<uint32_t> body) const;
  // Computes the first mask into the cache (no-op when one of this
  // generation is there).
  [[nodiscard]] Result<void> prefill_mask_cache() const;

  // ---- reading ----
  const Constraint& constraint() const { return *constraint_; }
  const ParserStateMap& state_map() const { return state_map_; }
  uint64_t generation() const { return generation_; }
  bool terminated() const { return terminated_; }
  // A copy of the cached mask record, if any (tests and diagnostics).
  std::optional<MaskCacheData> cached_mask_for_testing() const;

 private:
  friend struct detail::StateInternals;
  ConstraintState(const Constraint* constraint, std::shared_ptr<const Constraint> owner);

  ParserStateMap state_map_;
  CommitBuffers commit_buffers_;
  const Constraint* constraint_ = nullptr;
  std::shared_ptr<const Constraint> owner_;  // may be null: borrowed constraint
  std::shared_ptr<MaskScratchCell> mask_scratch_;
  uint64_t generation_ = 0;
  std::unique_ptr<MaskCacheSlot> mask_cache_;
  bool terminated_ = false;
};

// Starts a state. A dynamic-mask constraint is handed to `start_dynamic`;
// otherwise the first mask is computed and cached. Errors: InternalInvariant
// (the LR guard message when the dynamic start needs the missing table).
[[nodiscard]] Result<ConstraintState> start(const Constraint& constraint);
[[nodiscard]] Result<ConstraintState> start(std::shared_ptr<const Constraint> constraint);
// The start of a dynamic-mask constraint: no prefilled mask (the engine keeps
// caches of its own), a smaller commit reservation where the parser is
// deterministic and the lexer has no epsilon edges.
[[nodiscard]] Result<ConstraintState> start_dynamic(const Constraint& constraint);
[[nodiscard]] Result<ConstraintState> start_dynamic(std::shared_ptr<const Constraint> constraint);

// Reads, once per process, every switch the commit and mask hot paths
// consult, so that no commit or fill pays for the first read.
void initialize_hot_path_config();

}  // namespace zorvane::runtime
