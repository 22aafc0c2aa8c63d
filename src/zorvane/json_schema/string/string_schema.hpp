// Helpers of the string schema lowering (`Lowerer::lower_string` and its
// neighbours, declared in lowerer.hpp): the scope that sets the lowering's
// terminal partition class and restores it on every exit, and the test of a
// small length bound. Thread-safety: as the `Lowerer` (one thread).
#pragma once

#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

class PartitionClassScope {
 public:
  PartitionClassScope(Lowerer& lowerer, JsonTerminalPartitionClass cls);
  ~PartitionClassScope();
  PartitionClassScope(const PartitionClassScope&) = delete;
  PartitionClassScope& operator=(const PartitionClassScope&) = delete;

 private:
  Lowerer& lowerer_;
  JsonTerminalPartitionClass saved_;
};

// No maxLength, the runtime-dynamic import, maxLength <= max(terminalize
// bounded string max, 64), or maxLength <= the string repeat chunk as set.
[[nodiscard]] bool string_bound_is_small(const JsonSchemaConfig& config, const StringSchema& schema);

// Whether the anchored-prefix or the complex pattern road (recorded
// compatibility mode) takes the schema; an error of the pattern.
[[nodiscard]] SchemaResult<bool> takes_multi_terminal_road(const Lowerer& l, const StringSchema& schema);

}  // namespace zorvane::json_schema
