// The Python `Constraint` and `ConstraintState` and the mask-buffer helpers
// every mask method of the extension shares.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zorvane/runtime/constraint/constraint_fwd.hpp"

namespace zorvane::python {

// A compiled, immutable constraint and the largest token id its masks cover
// (0 when it covers none).
struct PyConstraint {
  std::shared_ptr<const runtime::Constraint> constraint;
  uint32_t max_token_id = 0;
};

// Wraps a freshly compiled constraint (moved into a shared handle).
nanobind::object wrap_constraint(runtime::Constraint constraint);

// The words of a one-dimensional int32 NumPy array, borrowed writable for the
// life of the view. Type or shape: TypeError naming `name`; read-only: an
// exception before anything is written; not contiguous: ValueError "Array
// must be contiguous: NotContiguousError".
class BitmaskView {
 public:
  BitmaskView(nanobind::handle array, const char* name);
  ~BitmaskView();
  BitmaskView(const BitmaskView&) = delete;
  BitmaskView& operator=(const BitmaskView&) = delete;
  std::span<uint32_t> words() const { return words_; }

 private:
  Py_buffer buffer_{};
  std::span<uint32_t> words_;
};

// Tokens a boolean mask covers: max_token_id + 1 without a size; a given
// size must exceed max_token_id, else ValueError.
size_t resolved_mask_size(uint32_t max_token_id, std::optional<uint64_t> size);
// A new NumPy bool array of `size` elements from packed words.
nanobind::object words_to_bool_array(std::span<const uint32_t> words, size_t size);
// `size` argument: None or an int >= 0 (negative: OverflowError).
std::optional<uint64_t> size_arg(nanobind::handle obj);

}  // namespace zorvane::python
