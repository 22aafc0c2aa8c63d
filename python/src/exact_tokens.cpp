// The Python value classes `ExactToken` and `ExactTokens`: token ids resolved
// against a vocabulary by `Vocab.token` / `Vocab.tokens`, kept with a copy of
// that vocabulary so a later binding can check it is used with the same one.
#include "bindings.hpp"
#include "native.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::python {

void register_exact_token(nb::module_& m) {
  nb::class_<vocab::ExactToken> cls(
      m, "ExactToken", "One exact model token, retaining its complete vocabulary identity.");
  forbid_construction(cls, "ExactToken");
  cls.def_prop_ro("id", [](const vocab::ExactToken& token) { return token.id(); });
  set_type_module(cls, "zorvane");
}

void register_exact_tokens(nb::module_& m) {
  nb::class_<vocab::ExactTokens> cls(
      m, "ExactTokens", "A nonempty set of exact model tokens, retaining its vocabulary identity.");
  forbid_construction(cls, "ExactTokens");
  cls.def_prop_ro("ids", [](const vocab::ExactTokens& tokens) {
    nb::list ids;
    for (uint32_t id : tokens.ids()) ids.append(id);
    return ids;
  });
  set_type_module(cls, "zorvane");
}

}  // namespace zorvane::python
