// The Python `VocabPartition`: a vocabulary partition compiled from grammar
// source text and a Vocab, with class and representative queries and the
// expansion of masks over classes into token masks. Immutable; every method
// runs with the interpreter lock held (compiles included).
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings.hpp"
#include "constraint.hpp"
#include "native.hpp"
#include "vocab.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/public_api/vocab_partition.hpp"

namespace zorvane::python {
namespace {

using public_api::GrammarLanguage;
using public_api::VocabPartition;
using public_api::VocabPartitionStrategy;

struct PyVocabPartition {
  VocabPartition partition;
};

const VocabPartition& self_partition(PyObject* self) {
  return nb::cast<const PyVocabPartition&>(nb::handle(self)).partition;
}

// Trimmed of Unicode white space, ASCII letters lower-cased.
VocabPartitionStrategy strategy_arg(PyObject* obj) {
  if (obj == Py_None) return VocabPartitionStrategy::Automatic;
  std::string text = str_arg(obj, "strategy");
  nb::object stripped = nb::steal(PyObject_CallMethod(obj, "strip", nullptr));
  if (!stripped.is_valid()) raise_pending();
  text = str_arg(stripped, "strategy");
  std::ranges::transform(text, text.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  if (text == "auto" || text == "automatic") return VocabPartitionStrategy::Automatic;
  if (text == "compact") return VocabPartitionStrategy::Compact;
  if (text == "dedicated") return VocabPartitionStrategy::Dedicated;
  raise(PyExc_ValueError,
        fmt::format("unknown vocab partition strategy {}; expected 'automatic', 'compact', or 'dedicated'",
                    error::debug_quote(text)));
}

const PyVocab& vocab_arg(nb::handle obj) {
  if (!nb::isinstance<PyVocab>(obj)) {
    raise(PyExc_TypeError, fmt::format("argument 'vocab': '{}' object cannot be converted to 'Vocab'",
                                       python_type_name(obj)));
  }
  return nb::cast<const PyVocab&>(obj);
}

nb::object compile(PyObject* args, PyObject* kwargs, const char* format, const char* source_name,
                   GrammarLanguage language) {
  const char* const keywords[] = {source_name, "vocab", "strategy", nullptr};
  PyObject* source = nullptr;
  PyObject* vocab_obj = nullptr;
  PyObject* strategy_obj = Py_None;
  parse_args(args, kwargs, format, keywords, &source, &vocab_obj, &strategy_obj);
  const VocabPartitionStrategy strategy = strategy_arg(strategy_obj);
  std::string text = str_arg(source, source_name);
  const PyVocab& v = vocab_arg(vocab_obj);
  auto built = VocabPartition::compile_with_strategy(public_api::Grammar(language, std::move(text)), v.vocab,
                                                     strategy);
  if (!built) raise_api_error(built.error());
  return nb::cast(PyVocabPartition{std::move(*built)});
}

nb::object from_json_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return compile(args, kwargs, "OO|O:from_json_schema", "schema", GrammarLanguage::JsonSchema);
}
nb::object from_ebnf(PyObject*, PyObject* args, PyObject* kwargs) {
  return compile(args, kwargs, "OO|O:from_ebnf", "source", GrammarLanguage::Ebnf);
}
nb::object from_lark(PyObject*, PyObject* args, PyObject* kwargs) {
  return compile(args, kwargs, "OO|O:from_lark", "source", GrammarLanguage::Lark);
}
nb::object from_zorv(PyObject*, PyObject* args, PyObject* kwargs) {
  return compile(args, kwargs, "OO|O:from_zorv", "source", GrammarLanguage::Zorv);
}

nb::object optional_int(std::optional<uint32_t> v) { return v ? nb::object(nb::int_(*v)) : nb::none(); }

nb::object class_of(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"token_id", nullptr};
  PyObject* id = nullptr;
  parse_args(args, kwargs, "O:class_of", keywords, &id);
  return optional_int(self_partition(self).class_of(u32_arg(id, "token_id")));
}

nb::object representative(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"class_id", nullptr};
  PyObject* id = nullptr;
  parse_args(args, kwargs, "O:representative", keywords, &id);
  return optional_int(self_partition(self).representative(u32_arg(id, "class_id")));
}

nb::object classes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":classes", keywords);
  nb::list out;
  for (const auto& members : self_partition(self).classes()) {
    nb::list row;
    for (uint32_t t : members) row.append(t);
    out.append(row);
  }
  return out;
}

nb::object original_to_class(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":original_to_class", keywords);
  nb::list out;
  for (uint32_t c : self_partition(self).original_to_class()) out.append(c);
  return out;
}

// A sequence of ints in 0..2^64-1 (a str is refused).
std::vector<uint64_t> internal_mask_arg(nb::handle obj) {
  const char* name = "internal_mask";
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise(PyExc_TypeError, PyUnicode_Check(obj.ptr())
                               ? fmt::format("argument '{}': Can't extract `str` to `Vec`", name)
                               : fmt::format("argument '{}': '{}' object cannot be converted to 'Sequence'", name,
                                             python_type_name(obj)));
  }
  nb::object seq = nb::borrow(obj);
  const Py_ssize_t n = PySequence_Size(seq.ptr());
  if (n < 0) raise_pending();
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(seq.ptr(), i));
    if (!item.is_valid()) raise_pending();
    if (!PyLong_Check(item.ptr())) {
      raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be interpreted as an integer", name,
                                         python_type_name(item)));
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(item.ptr());
    if (PyErr_Occurred()) raise_pending();
    out.push_back(v);
  }
  return out;
}

nb::object expand_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"internal_mask", nullptr};
  PyObject* mask = nullptr;
  parse_args(args, kwargs, "O:expand_mask", keywords, &mask);
  const std::vector<uint64_t> internal = internal_mask_arg(mask);
  nb::list out;
  for (uint32_t w : self_partition(self).expand_mask(internal)) out.append(w);
  return out;
}

nb::object fill_expanded_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"internal_mask", "bitmask", nullptr};
  PyObject* mask = nullptr;
  PyObject* array = nullptr;
  parse_args(args, kwargs, "OO:fill_expanded_mask", keywords, &mask, &array);
  const std::vector<uint64_t> internal = internal_mask_arg(mask);
  BitmaskView view(array, "bitmask");
  auto done = self_partition(self).fill_expanded_mask(internal, view.words());
  if (!done) raise(PyExc_ValueError, done.error());
  return nb::none();
}

PyMethodDef from_json_schema_def = {"from_json_schema", native_entry<from_json_schema>(), kFlags,
                                    "from_json_schema(schema, vocab, strategy=None)\n--\n\n"};
PyMethodDef from_ebnf_def = {"from_ebnf", native_entry<from_ebnf>(), kFlags,
                             "from_ebnf(source, vocab, strategy=None)\n--\n\n"};
PyMethodDef from_lark_def = {"from_lark", native_entry<from_lark>(), kFlags,
                             "from_lark(source, vocab, strategy=None)\n--\n\n"};
PyMethodDef from_zorv_def = {"from_zorv", native_entry<from_zorv>(), kFlags,
                             "from_zorv(source, vocab, strategy=None)\n--\n\n"};
PyMethodDef class_of_def = {"class_of", native_entry<class_of>(), kFlags, "class_of($self, token_id)\n--\n\n"};
PyMethodDef representative_def = {"representative", native_entry<representative>(), kFlags,
                                  "representative($self, class_id)\n--\n\n"};
PyMethodDef classes_def = {"classes", native_entry<classes>(), kFlags, "classes($self)\n--\n\n"};
PyMethodDef original_to_class_def = {"original_to_class", native_entry<original_to_class>(), kFlags,
                                     "original_to_class($self)\n--\n\n"};
PyMethodDef expand_mask_def = {"expand_mask", native_entry<expand_mask>(), kFlags,
                               "expand_mask($self, internal_mask)\n--\n\n"};
PyMethodDef fill_expanded_mask_def = {"fill_expanded_mask", native_entry<fill_expanded_mask>(), kFlags,
                                      "fill_expanded_mask($self, internal_mask, bitmask)\n--\n\n"};

}  // namespace

void register_vocab_partition(nb::module_& m) {
  nb::class_<PyVocabPartition> cls(m, "VocabPartition");
  forbid_construction(cls, "VocabPartition");
  add_static_method(cls, &from_json_schema_def);
  add_static_method(cls, &from_ebnf_def);
  add_static_method(cls, &from_lark_def);
  add_static_method(cls, &from_zorv_def);
  cls.def_prop_ro("num_classes", [](const PyVocabPartition& p) { return p.partition.num_classes(); });
  cls.def_prop_ro("internal_mask_len", [](const PyVocabPartition& p) { return p.partition.internal_mask_len(); });
  cls.def_prop_ro("original_mask_len", [](const PyVocabPartition& p) { return p.partition.original_mask_len(); });
  add_method(cls, &class_of_def);
  add_method(cls, &representative_def);
  add_method(cls, &classes_def);
  add_method(cls, &original_to_class_def);
  add_method(cls, &expand_mask_def);
  add_method(cls, &fill_expanded_mask_def);
  set_type_module(cls, "builtins");
}

}  // namespace zorvane::python
