// Direct component compilation: declines in this version (see the header).
#include "zorvane/lexer/compiler/direct_component.hpp"

namespace zorvane::lexer {

std::optional<DirectComponentDfa> compile_product_component_dfa_direct_with_options_and_cache(
    const Expr& /*expr*/, bool /*allow_lazy*/, const RepeatBaseCache* /*repeat_base_cache*/) {
  return std::nullopt;
}

}  // namespace zorvane::lexer
