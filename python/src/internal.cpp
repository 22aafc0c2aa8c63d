// The `_internal` tooling submodule: the parser-backend enumeration and
// inspection, the backend-choosing compile, the weight-cache tools, terminal
// display names and the allocator tools. Unstable; none of these releases the interpreter lock
// except `compile_with_backend` around its compile.
#include <mimalloc.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "allocator.hpp"
#include "bindings.hpp"
#include "constraint.hpp"
#include "native.hpp"
#include "options.hpp"
#include "vocab.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::python {
namespace {

const PyConstraint& constraint_arg(nb::handle obj) {
  if (!nb::isinstance<PyConstraint>(obj)) {
    raise(PyExc_TypeError,
          fmt::format("argument 'constraint': '{}' object cannot be converted to 'Constraint'",
                      python_type_name(obj)));
  }
  return nb::cast<const PyConstraint&>(obj);
}

nb::object parser_backend(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"constraint", nullptr};
  PyObject* c = nullptr;
  parse_args(args, kwargs, "O:parser_backend", keywords, &c);
  const bool templated = constraint_arg(c).constraint->template_parser != nullptr;
  return new_parser_backend_member(templated ? public_api::ParserBackend::TemplateDfa
                                             : public_api::ParserBackend::LrTable);
}

nb::object clear_stale_weights(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":clear_stale_weights", keywords);
  weight::clear_stale_weights();
  return nb::none();
}

nb::object clear_weight_op_caches(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":clear_weight_op_caches", keywords);
  weight::clear_weight_op_caches();
  return nb::none();
}

nb::object clear_weight_caches(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":clear_weight_caches", keywords);
  weight::clear_weight_caches();
  return nb::none();
}

// Twelve counters, keys inserted in ascending byte order.
nb::object compiler_cache_stats(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"vocab", nullptr};
  PyObject* vocab_obj = nullptr;
  parse_args(args, kwargs, "O:compiler_cache_stats", keywords, &vocab_obj);
  uint64_t vocab_artifacts = 0;
  if (vocab_obj != Py_None) {
    if (!nb::isinstance<PyVocab>(vocab_obj)) {
      raise(PyExc_TypeError, fmt::format("argument 'vocab': '{}' object cannot be converted to 'Vocab'",
                                         python_type_name(vocab_obj)));
    }
    vocab_artifacts = nb::cast<const PyVocab&>(nb::handle(vocab_obj)).vocab.compiler_cache_entry_count();
  }
  const weight::WeightCacheStats w = weight::weight_cache_stats();
  const std::map<std::string, uint64_t> values = {
      {"token_set_entries", w.token_set_entries},
      {"live_token_set_entries", w.live_token_set_entries},
      {"weight_buckets", w.weight_buckets},
      {"weight_entries", w.weight_entries},
      {"live_weight_entries", w.live_weight_entries},
      {"current_thread_weight_ops", w.current_thread_weight_ops},
      {"current_thread_token_set_ops", w.current_thread_token_set_ops},
      {"current_thread_public_intersections", w.current_thread_public_intersections},
      {"current_thread_weight_hashes", w.current_thread_weight_hashes},
      {"weight_op_generation", w.weight_op_generation},
      {"weight_hash_generation", w.weight_hash_generation},
      {"vocab_artifacts", vocab_artifacts},
  };
  nb::dict out;
  for (const auto& [key, value] : values) out[key.c_str()] = value;
  return out;
}

nb::object terminal_display_names(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"constraint", nullptr};
  PyObject* c = nullptr;
  parse_args(args, kwargs, "O:terminal_display_names", keywords, &c);
  nb::list out;
  for (const std::string& name : constraint_arg(c).constraint->terminal_display_names) {
    out.append(nb::str(name.data(), name.size()));
  }
  return out;
}

nb::object terminal_display_name(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"constraint", "terminal_id", nullptr};
  PyObject* c = nullptr;
  PyObject* id_obj = nullptr;
  parse_args(args, kwargs, "OO:terminal_display_name", keywords, &c, &id_obj);
  const auto& names = constraint_arg(c).constraint->terminal_display_names;
  const uint32_t id = u32_arg(id_obj, "terminal_id");
  if (id >= names.size()) return nb::none();
  return nb::str(names[id].data(), names[id].size());
}

nb::object mimalloc_purge_delay(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":mimalloc_purge_delay", keywords);
  const Mimalloc& m = mimalloc();
  return nb::int_(m.option_get ? m.option_get(mi_option_decommit_delay) : 0L);
}

nb::object mimalloc_purge_decommits(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":mimalloc_purge_decommits", keywords);
  const Mimalloc& m = mimalloc();
  return nb::bool_(m.option_is_enabled ? m.option_is_enabled(mi_option_allow_decommit) : false);
}

nb::object collect_allocator(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"force", nullptr};
  PyObject* force_obj = Py_True;
  parse_args(args, kwargs, "|O:collect_allocator", keywords, &force_obj);
  const bool force = bool_arg(force_obj, "force");
  const Mimalloc& m = mimalloc();
  if (m.collect == nullptr) return nb::none();
  const long delay = m.option_get ? m.option_get(mi_option_decommit_delay) : 0;
  // With purging off, purge for this one collection and restore the setting.
  if (delay < 0 && m.option_set) m.option_set(mi_option_decommit_delay, 0);
  m.collect(force);
  if (delay < 0 && m.option_set) m.option_set(mi_option_decommit_delay, delay);
  return nb::none();
}


PyMethodDef parser_backend_def = {
    "parser_backend", native_entry<parser_backend>(), kFlags,
    "parser_backend(constraint)\n--\n\nTooling-only inspection of the stored parser representation."};
PyMethodDef clear_stale_weights_def = {"clear_stale_weights", native_entry<clear_stale_weights>(), kFlags,
                                       "clear_stale_weights()\n--\n\n"};
PyMethodDef clear_weight_op_caches_def = {"clear_weight_op_caches", native_entry<clear_weight_op_caches>(),
                                          kFlags, "clear_weight_op_caches()\n--\n\n"};
PyMethodDef clear_weight_caches_def = {"clear_weight_caches", native_entry<clear_weight_caches>(), kFlags,
                                       "clear_weight_caches()\n--\n\n"};
PyMethodDef compiler_cache_stats_def = {"compiler_cache_stats", native_entry<compiler_cache_stats>(), kFlags,
                                        "compiler_cache_stats(vocab)\n--\n\n"};
PyMethodDef terminal_display_names_def = {"terminal_display_names",
                                          native_entry<terminal_display_names>(), kFlags,
                                          "terminal_display_names(constraint)\n--\n\n"};
PyMethodDef terminal_display_name_def = {"terminal_display_name", native_entry<terminal_display_name>(),
                                         kFlags, "terminal_display_name(constraint, terminal_id)\n--\n\n"};
PyMethodDef mimalloc_purge_delay_def = {"mimalloc_purge_delay", native_entry<mimalloc_purge_delay>(),
                                        kFlags, "mimalloc_purge_delay()\n--\n\n"};
PyMethodDef mimalloc_purge_decommits_def = {"mimalloc_purge_decommits",
                                            native_entry<mimalloc_purge_decommits>(), kFlags,
                                            "mimalloc_purge_decommits()\n--\n\n"};
PyMethodDef collect_allocator_def = {"collect_allocator", native_entry<collect_allocator>(), kFlags,
                                     "collect_allocator(force=True)\n--\n\n"};

void add_to_all(nb::module_& module, const char* name) {
  if (!nb::hasattr(module, "__all__")) module.attr("__all__") = nb::list();
  nb::list(module.attr("__all__")).append(name);
}

void register_function(nb::module_& module, PyMethodDef* def) {
  nb::object name = nb::steal(PyUnicode_FromString("_internal"));
  nb::object fn = nb::steal(PyCFunction_NewEx(def, module.ptr(), name.ptr()));
  if (!fn.is_valid()) raise_pending();
  module.attr(def->ml_name) = fn;
  add_to_all(module, def->ml_name);
}

}  // namespace

nb::module_ make_internal_module() {
  nb::module_ internal = nb::steal<nb::module_>(PyModule_New("_internal"));
  if (!internal.is_valid()) raise_pending();
  register_parser_backend(internal);
  add_to_all(internal, "ParserBackend");
  register_function(internal, &parser_backend_def);
  register_function(internal, compile_with_backend_method());
  internal.attr("__doc__") =
      "Unstable internal API for Tarnwell and repository tooling. No compatibility guarantees.";
  for (PyMethodDef* def : {&clear_stale_weights_def, &clear_weight_op_caches_def, &clear_weight_caches_def,
                           &compiler_cache_stats_def, &terminal_display_names_def, &terminal_display_name_def,
                           &mimalloc_purge_delay_def, &mimalloc_purge_decommits_def,
                           &collect_allocator_def}) {
    register_function(internal, def);
  }
  return internal;
}

}  // namespace zorvane::python
