// Registration of the three option enumerations. Members are created once, as
// class attributes, when the class is registered. `==`/`!=` compare with a
// member of the same class or with anything that converts by index (an int,
// a bool); any other comparison is NotImplemented. Members are unhashable.
#include "options.hpp"

#include <string>

#include <nanobind/stl/string.h>

#include <fmt/format.h>

#include "bindings.hpp"
#include "native.hpp"

namespace zorvane::python {
namespace {

template <class E>
nb::object compare(const EnumMember<E>& self, nb::handle other, bool equal) {
  std::optional<int64_t> rhs;
  if (nb::isinstance<EnumMember<E>>(other)) {
    rhs = static_cast<int64_t>(nb::cast<const EnumMember<E>&>(other).value);
  } else if (PyIndex_Check(other.ptr())) {
    nb::object index = nb::steal(PyNumber_Index(other.ptr()));
    if (!index.is_valid()) raise_pending();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_pending();
    // Beyond 64 bits: equal to no member.
    if (overflow != 0) return nb::bool_(!equal);
    rhs = v;
  }
  if (!rhs) return nb::borrow(Py_NotImplemented);
  const bool same = *rhs == static_cast<int64_t>(self.value);
  return nb::bool_(equal ? same : !same);
}

template <class E>
void register_enum(nb::handle scope, const char* class_name, const char* module, const char* doc,
                   std::initializer_list<E> members) {
  using M = EnumMember<E>;
  nb::class_<M> cls(scope, class_name, doc);
  forbid_construction(cls, class_name);
  cls.def("__repr__", [class_name](const M& m) {
    return fmt::format("{}.{}", class_name, public_api::member_name(m.value));
  });
  cls.def("__str__", [class_name](const M& m) {
    return fmt::format("{}.{}", class_name, public_api::member_name(m.value));
  });
  cls.def("__int__", [](const M& m) { return static_cast<int>(m.value); });
  cls.def("__eq__", [](const M& m, nb::handle other) { return compare(m, other, true); });
  cls.def("__ne__", [](const M& m, nb::handle other) { return compare(m, other, false); });
  cls.attr("__hash__") = nb::none();
  for (E value : members) {
    cls.attr(std::string(public_api::member_name(value)).c_str()) = nb::cast(M{value});
  }
  set_type_module(cls, module);
}

template <class E>
std::optional<E> member_arg(nb::handle obj, const char* name, const char* class_name) {
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  if (!nb::isinstance<EnumMember<E>>(obj)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name,
                                       python_type_name(obj), class_name));
  }
  return nb::cast<const EnumMember<E>&>(obj).value;
}

}  // namespace

std::optional<public_api::Optimization> optimization_arg(nb::handle obj, const char* name) {
  return member_arg<public_api::Optimization>(obj, name, "Optimization");
}

std::optional<public_api::BoundaryTriggerDetail> boundary_trigger_arg(nb::handle obj,
                                                                      const char* name) {
  return member_arg<public_api::BoundaryTriggerDetail>(obj, name, "BoundaryTriggerDetail");
}

std::optional<public_api::ParserBackend> parser_backend_arg(nb::handle obj, const char* name) {
  return member_arg<public_api::ParserBackend>(obj, name, "ParserBackend");
}

nb::object new_parser_backend_member(public_api::ParserBackend value) {
  return nb::cast(ParserBackendMember{value});
}

void register_optimization(nb::module_& m) {
  using public_api::Optimization;
  register_enum<Optimization>(
      m, "Optimization", "zorvane",
      "Preferred compilation/runtime trade-off; accepted-language semantics are unchanged.",
      {Optimization::Auto, Optimization::FastBuild, Optimization::Balanced,
       Optimization::FastRuntime});
}

void register_boundary_trigger_detail(nb::module_& m) {
  using public_api::BoundaryTriggerDetail;
  register_enum<BoundaryTriggerDetail>(
      m, "BoundaryTriggerDetail", "zorvane",
      "Optional boundary-query metadata, built before compile or link returns.",
      {BoundaryTriggerDetail::None, BoundaryTriggerDetail::Tokens, BoundaryTriggerDetail::Exact});
}

void register_parser_backend(nb::module_& internal) {
  using public_api::ParserBackend;
  register_enum<ParserBackend>(
      internal, "ParserBackend", "zorvane._internal",
      "Parser execution and storage backend, independent of mask optimization.",
      {ParserBackend::LrTable, ParserBackend::TemplateDfa});
}

}  // namespace zorvane::python
