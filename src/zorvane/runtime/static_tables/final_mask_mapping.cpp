#include "zorvane/runtime/static_tables/final_mask_mapping.hpp"
namespace zorvane::runtime {
}  // namespace zorvane::runtime
