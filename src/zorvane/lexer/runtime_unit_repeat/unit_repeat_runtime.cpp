#include "zorvane/lexer/runtime_unit_repeat/unit_repeat_runtime.hpp"

namespace zorvane::lexer {

std::optional<VirtualZeroMinUnitRepeatRuntime> VirtualZeroMinUnitRepeatRuntime::new_(
    U8Set body, uint64_t min, uint64_t max, uint32_t terminal, uint32_t terminal_count,
    uint32_t physical_state_count, uint32_t root_state) {
  if (body.is_empty() || root_state >= physical_state_count) return std::nullopt;
  if (max < 1 || max > 0xFFFFFFFFu || min > max) return std::nullopt;
  if (physical_state_count < 1 || physical_state_count > 0x7FFFFFFFu) return std::nullopt;
  // 64-bit sum: both terms are below 2^32.
  if (uint64_t{physical_state_count} + max > 0x80000000u) return std::nullopt;
  if (terminal >= terminal_count) return std::nullopt;
  VirtualZeroMinUnitRepeatRuntime r;
  r.body_ = body;
  r.min_ = min;
  r.max_ = max;
  r.physical_state_count_ = physical_state_count;
  r.root_state_ = root_state;
  r.terminal_ = terminal;
  r.accepting_ = BitSet(terminal_count);
  r.accepting_.set(terminal);
  r.live_ = r.accepting_;
  r.dead_ = BitSet(terminal_count);
  r.accepting_list_ = {terminal};
  return r;
}

const BitSet* VirtualZeroMinUnitRepeatRuntime::finalizers(uint32_t state) const {
  if (state < physical_state_count_) return nullptr;
  const uint64_t k = state - physical_state_count_;
  return k >= max_ || k + 1 < min_ ? &dead_ : &accepting_;
}

std::optional<std::span<const uint32_t>> VirtualZeroMinUnitRepeatRuntime::finalizer_list(
    uint32_t state) const {
  const BitSet* f = finalizers(state);
  if (f == nullptr) return std::nullopt;
  if (f == &dead_) return std::span<const uint32_t>();
  return std::span<const uint32_t>(accepting_list_);
}

const BitSet* VirtualZeroMinUnitRepeatRuntime::futures(uint32_t state) const {
  if (state == root_state_) return &live_;  // max >= 1
  if (state < physical_state_count_) return nullptr;
  const uint64_t k = state - physical_state_count_;
  return k + 1 < max_ ? &live_ : &dead_;
}

std::optional<uint32_t> VirtualZeroMinUnitRepeatRuntime::next_repeat_state(uint32_t state) const {
  uint64_t index;
  if (state == root_state_) {
    index = 0;
  } else if (is_virtual_state(state)) {
    index = uint64_t{state - physical_state_count_} + 1;
  } else {
    return std::nullopt;
  }
  if (index >= max_) return std::nullopt;
  const uint64_t target = uint64_t{physical_state_count_} + index;
  if (target >= 0x80000000u) return std::nullopt;
  return static_cast<uint32_t>(target);
}

std::optional<uint32_t> VirtualZeroMinUnitRepeatMaskProjection::project(uint32_t state) const {
  if (state < full_physical_state_count) return state;
  const uint32_t d = state - full_physical_state_count;
  if (d >= full_max) return std::nullopt;
  const uint64_t k = uint64_t{d} + 1;
  const bool lower = k < full_min;
  const uint32_t fixed = lower ? deep_lower_state : interior_state;
  const uint32_t start = lower ? lower_start : upper_start;
  const uint32_t offset = lower ? lower_offset : upper_offset;
  if (k < start) {
    if (fixed == 0xFFFFFFFFu) return std::nullopt;
    return fixed;
  }
  const uint64_t result = uint64_t{offset} + (k - start);
  if (result > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(result);
}

std::string VirtualZeroMinUnitRepeatMaskProjection::observation_descriptor() const {
  const uint32_t fields[] = {full_min,       full_max,         full_physical_state_count,
                             mask_state_count, deep_lower_state, lower_start,
                             lower_offset,   interior_state,   upper_start,
                             upper_offset};
  std::string out;
  out.reserve(40);
  for (uint32_t v : fields) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

}  // namespace zorvane::lexer
