// Route selection of the full-walk router (pure: the shape of a request in,
// a route out), kept apart from the walking code so it carries no kernel.
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"

namespace zorvane::runtime::dynamic_kernel {

const char* full_walk_route_name(FullWalkRoute route) {
  switch (route) {
    case FullWalkRoute::kNoRoots: return "no_roots";
    case FullWalkRoute::kScalarDispatch: return "scalar_dispatch";
    case FullWalkRoute::kDenseFlat16: return "dense_flat16";
    case FullWalkRoute::kFlatConfig16: return "flat_config16";
    case FullWalkRoute::kDenseFlat32: return "dense_flat32";
    case FullWalkRoute::kFlatConfig32: return "flat_config32";
    case FullWalkRoute::kConfiguration: return "configuration";
  }
  return "unknown";
}

FullWalkRoute table_dispatch_route(const FullWalkRouteShape& shape) {
  if (shape.scalar && shape.layout == kLayoutFlat16) {
    return shape.max_walk_depth < 255 ? FullWalkRoute::kDenseFlat16 : FullWalkRoute::kFlatConfig16;
  }
  if (shape.scalar && shape.layout == kLayoutFlat32) {
    return shape.max_walk_depth < 255 ? FullWalkRoute::kDenseFlat32 : FullWalkRoute::kFlatConfig32;
  }
  return FullWalkRoute::kConfiguration;
}

FullWalkRoute select_full_walk_route(const FullWalkRouteShape& shape) {
  if (shape.roots == 0) return FullWalkRoute::kNoRoots;
  if (!shape.scalar_dispatch_disabled && !shape.scalar && shape.scalar_dispatch_available &&
      shape.max_walk_depth < 255) {
    return FullWalkRoute::kScalarDispatch;
  }
  return table_dispatch_route(shape);
}

FullWalkRoute serving_route(FullWalkRoute route, FlatConfigMode mode) {
  switch (route) {
    case FullWalkRoute::kNoRoots:
      return route;
    case FullWalkRoute::kFlatConfig16:
    case FullWalkRoute::kFlatConfig32:
      return mode == FlatConfigMode::kOff ? FullWalkRoute::kConfiguration : route;
    // The dense kernels are not built: the flat configuration instances
    // serve their layouts when forced, the configuration kernel otherwise.
    case FullWalkRoute::kDenseFlat16:
      return mode == FlatConfigMode::kForce ? FullWalkRoute::kFlatConfig16 : FullWalkRoute::kConfiguration;
    case FullWalkRoute::kDenseFlat32:
      return mode == FlatConfigMode::kForce ? FullWalkRoute::kFlatConfig32 : FullWalkRoute::kConfiguration;
    // The scalar dispatch declines (its table dispatch then leads here,
    // since it only serves epsilon lexers).
    case FullWalkRoute::kScalarDispatch:
    case FullWalkRoute::kConfiguration:
      return FullWalkRoute::kConfiguration;
  }
  return FullWalkRoute::kConfiguration;
}

}  // namespace zorvane::runtime::dynamic_kernel
