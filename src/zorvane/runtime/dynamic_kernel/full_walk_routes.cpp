// Route selection of the full-walk router (pure: the shape of a request in,
// a route out), kept apart from the walking code so it carries no kernel.
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"

#include "zorvane/util/switches.hpp"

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

FullWalkRoute serving_route(FullWalkRoute route) {
  // The scalar dispatch is served by the dense kernel (the router falls back
  // to the configuration kernel when it declines). The flat-table kernels
  // are not built: every flat layout is walked by the configuration kernel,
  // which gives the same mask.
  if (route == FullWalkRoute::kNoRoots || route == FullWalkRoute::kScalarDispatch) return route;
  return FullWalkRoute::kConfiguration;
}

FullWalkKernelChoice full_walk_kernel_choice_from(std::optional<std::string_view> value) {
  if (!value) return FullWalkKernelChoice::kByRoute;
  if (*value == "configuration") return FullWalkKernelChoice::kConfiguration;
  if (*value == "dense") return FullWalkKernelChoice::kDense;
  return FullWalkKernelChoice::kByRoute;
}

FullWalkKernelChoice full_walk_kernel_choice() {
  const auto raw = util::switches::force_full_walk_kernel();
  if (!raw) return FullWalkKernelChoice::kByRoute;
  return full_walk_kernel_choice_from(std::string_view(*raw));
}

}  // namespace zorvane::runtime::dynamic_kernel
