// The Python `DynamicConstraint` and `DynamicConstraintState`: constraints
// made of compiled alternatives, compiled from any grammar language (zorv
// with exact-token bindings), and a state that commits to every remaining
// alternative and fills the union of their masks. Every method, compiles
// included, runs with the interpreter lock held.
#include <nanobind/nanobind.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings.hpp"
#include "constraint.hpp"
#include "native.hpp"
#include "state_methods.hpp"
#include "vocab.hpp"
#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"
#include "zorvane/public_api/constraint_bindings.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::python {
namespace {

using dynamic_constraint::DynamicConstraint;
using dynamic_constraint::DynamicConstraintState;
using public_api::GrammarLanguage;

struct PyDynamicConstraint {
  std::shared_ptr<const DynamicConstraint> constraint;
  uint32_t max_token_id = 0;
};

// The library state keeps the alternatives it was started from alive.
struct PyDynamicConstraintState {
  std::unique_ptr<DynamicConstraintState> state;
  uint32_t max_token_id = 0;
};

PyDynamicConstraint& self_constraint(PyObject* self) {
  return nb::cast<PyDynamicConstraint&>(nb::handle(self));
}
PyDynamicConstraintState& self_state(PyObject* self) {
  return nb::cast<PyDynamicConstraintState&>(nb::handle(self));
}

nb::object from_constraint_result(Result<DynamicConstraint> r) {
  if (!r) raise_api_error(r.error());
  const uint32_t max_id = public_api::max_original_token_id(*r).value_or(0);
  return nb::cast(PyDynamicConstraint{std::make_shared<const DynamicConstraint>(std::move(*r)), max_id});
}

const PyVocab& vocab_arg(nb::handle obj) {
  if (!nb::isinstance<PyVocab>(obj)) {
    raise(PyExc_TypeError, fmt::format("argument 'vocab': '{}' object cannot be converted to 'Vocab'",
                                       python_type_name(obj)));
  }
  return nb::cast<const PyVocab&>(obj);
}


nb::object from_source(PyObject* args, PyObject* kwargs, const char* format, const char* source_name,
                       GrammarLanguage language) {
  const char* const keywords[] = {source_name, "vocab", "vocab_partition", nullptr};
  PyObject* source = nullptr;
  PyObject* vocab_obj = nullptr;
  PyObject* partition = Py_False;
  parse_args(args, kwargs, format, keywords, &source, &vocab_obj, &partition);
  std::string text = str_arg(source, source_name);
  const PyVocab& v = vocab_arg(vocab_obj);
  const bool with_partition = bool_arg(partition, "vocab_partition");
  public_api::Grammar grammar(language, std::move(text));
  return from_constraint_result(with_partition
                                    ? public_api::compile_dynamic_constraint_with_vocab_partition(grammar, v.vocab)
                                    : public_api::compile_dynamic_constraint(grammar, v.vocab));
}

nb::object from_ebnf(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_source(args, kwargs, "OO|O:from_ebnf", "ebnf_source", GrammarLanguage::Ebnf);
}
nb::object from_lark(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_source(args, kwargs, "OO|O:from_lark", "lark_source", GrammarLanguage::Lark);
}
nb::object from_json_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_source(args, kwargs, "OO|O:from_json_schema", "schema", GrammarLanguage::JsonSchema);
}

// One binding value: an id, or a list or tuple of ids (in their order).
std::optional<std::vector<uint32_t>> binding_ids(nb::handle value) {
  auto one = [](nb::handle item) -> std::optional<uint32_t> {
    if (!PyLong_Check(item.ptr())) return std::nullopt;
    const unsigned long long v = PyLong_AsUnsignedLongLong(item.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
  };
  if (auto id = one(value)) return std::vector<uint32_t>{*id};
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return std::nullopt;
  std::vector<uint32_t> ids;
  nb::object seq = nb::borrow(value);
  const Py_ssize_t n = PySequence_Size(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) raise_pending();
    auto id = one(item);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

nb::object from_zorv_grammar(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"zorv_source", "vocab", "subgrammars", "bindings",
                                         "vocab_partition", nullptr};
  PyObject* source = nullptr;
  PyObject* vocab_obj = nullptr;
  PyObject* subgrammars = Py_None;
  PyObject* bindings = Py_None;
  PyObject* partition = Py_False;
  parse_args(args, kwargs, "OO|OOO:from_zorv_grammar", keywords, &source, &vocab_obj, &subgrammars,
             &bindings, &partition);
  std::string text = str_arg(source, "zorv_source");
  const PyVocab& v = vocab_arg(vocab_obj);
  // Subgrammars: str names to Constraint objects, ordered by name bytes.
  std::map<std::string, std::shared_ptr<const runtime::Constraint>> children;
  if (subgrammars != Py_None) {
    if (!PyDict_Check(subgrammars)) {
      raise(PyExc_TypeError,
            fmt::format("argument 'subgrammars': '{}' object cannot be converted to 'PyDict'",
                        python_type_name(subgrammars)));
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(subgrammars, &pos, &key, &value)) {
      std::string name = str_arg(key, "subgrammars");
      if (!nb::isinstance<PyConstraint>(value)) {
        raise(PyExc_TypeError,
              fmt::format("argument 'subgrammars': '{}' object cannot be converted to 'Constraint'",
                          python_type_name(value)));
      }
      children.emplace(std::move(name), nb::cast<const PyConstraint&>(nb::handle(value)).constraint);
    }
  }
  if (bindings != Py_None && !PyDict_Check(bindings)) {
    raise(PyExc_TypeError, fmt::format("argument 'bindings': '{}' object cannot be converted to 'PyDict'",
                                       python_type_name(bindings)));
  }
  if (bool_arg(partition, "vocab_partition")) {
    if (bindings != Py_None || !children.empty()) {
      raise(PyExc_ValueError,
            "vocab_partition=True is not yet supported together with ZORV subgrammars or token "
            "bindings");
    }
    return from_constraint_result(public_api::compile_dynamic_constraint_with_vocab_partition(
        public_api::Grammar(GrammarLanguage::Zorv, std::move(text)), v.vocab));
  }
  public_api::Grammar grammar(GrammarLanguage::Zorv, std::move(text));
  auto builder = public_api::ConstraintSpecBuilder::builder(grammar, v.vocab);
  if (!builder) raise_api_error(builder.error());
  if (bindings != Py_None) {
    // Every item is converted before the first one is applied.
    std::vector<std::pair<std::string, std::vector<uint32_t>>> items;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(bindings, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(PyExc_ValueError, "external terminal binding names must be strings");
      std::string name = str_arg(key, "bindings");
      auto ids = binding_ids(value);
      if (!ids) {
        raise(PyExc_ValueError,
              fmt::format("binding {} must be a non-negative token ID or an iterable of token IDs",
                          error::debug_quote(name)));
      }
      items.emplace_back(std::move(name), std::move(*ids));
    }
    for (auto& [name, ids] : items) {
      auto next = public_api::ConstraintSpecBuilder::bind_token(std::move(*builder), name, std::move(ids));
      if (!next) raise_api_error(next.error());
      builder.emplace(std::move(*next));
    }
  }
  for (auto& [name, child] : children) {
    auto next = public_api::ConstraintSpecBuilder::bind_grammar(std::move(*builder), name, child);
    if (!next) raise_api_error(next.error());
    builder.emplace(std::move(*next));
  }
  auto spec = public_api::ConstraintSpecBuilder::build(std::move(*builder));
  if (!spec) raise_api_error(spec.error());
  return from_constraint_result(public_api::compile_dynamic(*spec));
}

nb::object load(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"data", "vocab", nullptr};
  PyObject* data = nullptr;
  PyObject* vocab_obj = nullptr;
  parse_args(args, kwargs, "OO:load", keywords, &data, &vocab_obj);
  (void)bytes_arg(data, "data");
  (void)vocab_arg(vocab_obj);
  raise(PyExc_ValueError,
        "Serialization error: DynamicConstraint.load is not available yet: saved dynamic "
        "constraints are not part of this build");
}

nb::object save(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":save", keywords);
  raise(PyExc_ValueError,
        "Serialization error: DynamicConstraint.save is not available yet: saved dynamic "
        "constraints are not part of this build");
}

nb::object mask_len(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":mask_len", keywords);
  return nb::int_(self_constraint(self).constraint->mask_len());
}

nb::object start(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":start", keywords);
  PyDynamicConstraint& c = self_constraint(self);
  auto state = c.constraint->start();
  if (!state) raise_api_error(state.error());
  return nb::cast(PyDynamicConstraintState{std::make_unique<DynamicConstraintState>(std::move(*state)),
                                           c.max_token_id});
}

// ---- DynamicConstraintState ----

void fill(const DynamicConstraintState& state, std::span<uint32_t> words) {
  // A short buffer is an aborted operation, refused before anything is written.
  if (words.size() < state.mask_len()) {
    PyErr_SetString(abort_exception(), "mask buffer is smaller than constraint mask");
    throw nb::python_error();
  }
  auto done = state.fill_mask(words);
  if (!done) raise_api_error(done.error());
}

nb::object mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"size", nullptr};
  PyObject* size_obj = Py_None;
  parse_args(args, kwargs, "|O:mask", keywords, &size_obj);
  PyDynamicConstraintState& s = self_state(self);
  const size_t size = resolved_mask_size(s.max_token_id, size_arg(size_obj));
  std::vector<uint32_t> words(size / 32 + (size % 32 != 0 ? 1 : 0), 0);
  fill(*s.state, words);
  return words_to_bool_array(words, size);
}

nb::object fill_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"bitmask", nullptr};
  PyObject* array = nullptr;
  parse_args(args, kwargs, "O:fill_mask", keywords, &array);
  BitmaskView view(array, "bitmask");
  fill(*self_state(self).state, view.words());
  return nb::none();
}

nb::object fill_mask_timed_ns(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"bitmask", nullptr};
  PyObject* array = nullptr;
  parse_args(args, kwargs, "O:fill_mask_timed_ns", keywords, &array);
  BitmaskView view(array, "bitmask");
  const auto t0 = std::chrono::steady_clock::now();
  fill(*self_state(self).state, view.words());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  return nb::int_(static_cast<uint64_t>(ns.count()));
}


PyMethodDef from_ebnf_def = {"from_ebnf", native_entry<from_ebnf>(), kFlags,
                             "from_ebnf(ebnf_source, vocab, vocab_partition=False)\n--\n\n"};
PyMethodDef from_lark_def = {"from_lark", native_entry<from_lark>(), kFlags,
                             "from_lark(lark_source, vocab, vocab_partition=False)\n--\n\n"};
PyMethodDef from_json_schema_def = {"from_json_schema", native_entry<from_json_schema>(), kFlags,
                                    "from_json_schema(schema, vocab, vocab_partition=False)\n--\n\n"};
PyMethodDef from_zorv_grammar_def = {
    "from_zorv_grammar", native_entry<from_zorv_grammar>(), kFlags,
    "from_zorv_grammar(zorv_source, vocab, subgrammars=None, bindings=None, vocab_partition=False)\n--\n\n"};
PyMethodDef load_def = {"load", native_entry<load>(), kFlags, "load(data, vocab)\n--\n\n"};
PyMethodDef save_def = {"save", native_entry<save>(), kFlags, "save($self)\n--\n\n"};
PyMethodDef mask_len_def = {"mask_len", native_entry<mask_len>(), kFlags, "mask_len($self)\n--\n\n"};
PyMethodDef start_def = {"start", native_entry<start>(), kFlags, "start($self)\n--\n\n"};

PyMethodDef mask_def = {"mask", native_entry<mask>(), kFlags, "mask($self, size=None)\n--\n\n"};
PyMethodDef fill_mask_def = {"fill_mask", native_entry<fill_mask>(), kFlags,
                             "fill_mask($self, bitmask)\n--\n\n"};
PyMethodDef fill_mask_timed_ns_def = {"fill_mask_timed_ns", native_entry<fill_mask_timed_ns>(), kFlags,
                                      "fill_mask_timed_ns($self, bitmask)\n--\n\n"};

}  // namespace

void register_dynamic_constraint(nb::module_& m) {
  nb::class_<PyDynamicConstraint> cls(m, "DynamicConstraint");
  forbid_construction(cls, "DynamicConstraint");
  for (PyMethodDef* def : {&from_ebnf_def, &from_lark_def, &from_json_schema_def, &from_zorv_grammar_def,
                           &load_def}) {
    add_static_method(cls, def);
  }
  for (PyMethodDef* def : {&save_def, &mask_len_def, &start_def}) add_method(cls, def);
  set_type_module(cls, "builtins");
}

void register_dynamic_constraint_state(nb::module_& m) {
  nb::class_<PyDynamicConstraintState> cls(m, "DynamicConstraintState");
  forbid_construction(cls, "DynamicConstraintState");
  using Shared = SequenceStateMethods<PyDynamicConstraintState>;
  for (PyMethodDef* def : {&mask_def, &fill_mask_def, &fill_mask_timed_ns_def, &Shared::commit_bytes_def,
                           &Shared::commit_token_def, &Shared::forced_def, &Shared::is_accepting_def,
                           &Shared::is_rejected_def}) {
    add_method(cls, def);
  }
  set_type_module(cls, "builtins");
}

}  // namespace zorvane::python
