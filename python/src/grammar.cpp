// The Python `Grammar`: an immutable description (language, source text,
// bindings) held as the library Grammar itself, so `bind` validates exactly
// as the library does. `compile` releases the interpreter lock around the
// library compile; everything else runs with it held.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bindings.hpp"
#include "constraint.hpp"
#include "native.hpp"
#include "options.hpp"
#include "vocab.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/public_api/grammar.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::python {
namespace {

using public_api::GrammarLanguage;

struct PyGrammar {
  std::shared_ptr<const public_api::Grammar> grammar;
};

const public_api::Grammar& self_grammar(PyObject* self) {
  return *nb::cast<PyGrammar&>(nb::handle(self)).grammar;
}

nb::object wrap(public_api::Grammar g) {
  return nb::cast(PyGrammar{std::make_shared<const public_api::Grammar>(std::move(g))});
}

nb::object from_source(PyObject* args, PyObject* kwargs, const char* format, GrammarLanguage lang) {
  static const char* const keywords[] = {"source", nullptr};
  PyObject* source = nullptr;
  parse_args(args, kwargs, format, keywords, &source);
  return wrap(public_api::Grammar(lang, str_arg(source, "source")));
}

nb::object from_ebnf(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_source(args, kwargs, "O:from_ebnf", GrammarLanguage::Ebnf);
}
nb::object from_lark(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_source(args, kwargs, "O:from_lark", GrammarLanguage::Lark);
}
nb::object from_zorv(PyObject*, PyObject* args, PyObject* kwargs) {
  return from_source(args, kwargs, "O:from_zorv", GrammarLanguage::Zorv);
}

nb::object from_json_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"schema", nullptr};
  PyObject* schema = nullptr;
  parse_args(args, kwargs, "O:from_json_schema", keywords, &schema);
  if (PyUnicode_Check(schema)) {
    return wrap(public_api::Grammar(GrammarLanguage::JsonSchema, str_arg(schema, "schema")));
  }
  // Any other object: the text `json.dumps` gives for it with default options.
  nb::object dumps = nb::module_::import_("json").attr("dumps");
  nb::object text = dumps(nb::handle(schema));
  if (!PyUnicode_Check(text.ptr())) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyString'",
                                       python_type_name(text)));
  }
  return wrap(public_api::Grammar(GrammarLanguage::JsonSchema, str_arg(text, "schema")));
}

nb::object bind(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"name", "value", nullptr};
  PyObject* name_obj = nullptr;
  PyObject* value = nullptr;
  parse_args(args, kwargs, "OO:bind", keywords, &name_obj, &value);
  const std::string name = str_arg(name_obj, "name");
  const public_api::Grammar& g = self_grammar(self);
  // The duplicate check comes before the value's type is looked at.
  if (g.bindings().contains(name)) {
    raise(PyExc_ValueError,
          fmt::format("external {} was bound more than once", error::debug_quote(name)));
  }
  public_api::GrammarValue bound;
  if (nb::isinstance<PyGrammar>(value)) {
    bound = nb::cast<PyGrammar&>(nb::handle(value)).grammar;
  } else if (nb::isinstance<vocab::ExactToken>(value)) {
    bound = nb::cast<const vocab::ExactToken&>(nb::handle(value));
  } else if (nb::isinstance<vocab::ExactTokens>(value)) {
    bound = nb::cast<const vocab::ExactTokens&>(nb::handle(value));
  } else {
    raise(PyExc_TypeError, "Grammar.bind accepts Grammar, ExactToken, or ExactTokens");
  }
  auto next = g.bind(name, std::move(bound));
  if (!next) raise_api_error(next.error());
  return wrap(std::move(*next));
}

const PyVocab& vocab_arg(nb::handle obj) {
  if (!nb::isinstance<PyVocab>(obj)) {
    raise(PyExc_TypeError, fmt::format("argument 'vocab': '{}' object cannot be converted to 'Vocab'",
                                       python_type_name(obj)));
  }
  return nb::cast<const PyVocab&>(obj);
}

nb::object compile(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"vocab", "end_tokens", "optimization", "boundary_trigger",
                                         nullptr};
  PyObject* vocab_obj = nullptr;
  PyObject* end_tokens = Py_None;
  PyObject* optimization = Py_None;
  PyObject* trigger = Py_None;
  parse_args(args, kwargs, "O|$OOO:compile", keywords, &vocab_obj, &end_tokens, &optimization,
             &trigger);
  const PyVocab& v = vocab_arg(vocab_obj);
  public_api::BuildOptions options;
  if (end_tokens != Py_None) options.end_tokens = u32_list_arg(end_tokens, "end_tokens");
  options.optimization = optimization_arg(optimization, "optimization").value_or(public_api::Optimization::Auto);
  options.boundary_trigger = boundary_trigger_arg(trigger, "boundary_trigger");
  std::shared_ptr<const public_api::Grammar> g = nb::cast<PyGrammar&>(nb::handle(self)).grammar;
  vocab::Vocab vocab = v.vocab;
  Result<runtime::Constraint> compiled = [&] {
    nb::gil_scoped_release release;
    return public_api::compile_with(*g, vocab, std::move(options));
  }();
  if (!compiled) raise_api_error(compiled.error());
  return wrap_constraint(std::move(*compiled));
}

nb::object compile_unlinked(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"vocab", "boundary_trigger", nullptr};
  PyObject* vocab_obj = nullptr;
  PyObject* trigger = Py_None;
  parse_args(args, kwargs, "O|$O:compile_unlinked", keywords, &vocab_obj, &trigger);
  (void)vocab_arg(vocab_obj);
  (void)boundary_trigger_arg(trigger, "boundary_trigger");
  raise(PyExc_ValueError,
        "Compilation error: compile_unlinked is not available yet: unlinked constraints are not "
        "part of this build; compile with optimization=Optimization.FAST_BUILD");
}

nb::object compile_with_backend(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"grammar", "vocab", "end_tokens", "optimization",
                                         "parser_backend", nullptr};
  PyObject* grammar_obj = nullptr;
  PyObject* vocab_obj = nullptr;
  PyObject* end_tokens = Py_None;
  PyObject* optimization = Py_None;
  PyObject* backend = Py_None;
  parse_args(args, kwargs, "OO|$OOO:compile_with_backend", keywords, &grammar_obj, &vocab_obj,
             &end_tokens, &optimization, &backend);
  if (!nb::isinstance<PyGrammar>(grammar_obj)) {
    raise(PyExc_TypeError, fmt::format("argument 'grammar': '{}' object cannot be converted to 'Grammar'",
                                       python_type_name(grammar_obj)));
  }
  const PyVocab& v = vocab_arg(vocab_obj);
  public_api::BuildOptions options;
  if (end_tokens != Py_None) options.end_tokens = u32_list_arg(end_tokens, "end_tokens");
  options.optimization = optimization_arg(optimization, "optimization").value_or(public_api::Optimization::Auto);
  const auto chosen = parser_backend_arg(backend, "parser_backend");
  // An LR-table request aborts here, before the grammar is looked at: it is a
  // broken expectation, raised as the abort exception rather than ValueError.
  auto with_backend =
      std::move(options).with_parser_backend(chosen.value_or(public_api::ParserBackend::TemplateDfa));
  if (!with_backend) raise_abort(with_backend.error().message());
  options = std::move(*with_backend);
  std::shared_ptr<const public_api::Grammar> g = nb::cast<PyGrammar&>(nb::handle(grammar_obj)).grammar;
  Result<runtime::Constraint> compiled = [&] {
    nb::gil_scoped_release release;
    return public_api::compile_with(*g, v.vocab, std::move(options));
  }();
  if (!compiled) raise_api_error(compiled.error());
  return wrap_constraint(std::move(*compiled));
}


PyMethodDef from_ebnf_def = {"from_ebnf", native_entry<from_ebnf>(), kFlags,
                             "from_ebnf(source)\n--\n\nCreate a grammar from EBNF source text."};
PyMethodDef from_lark_def = {"from_lark", native_entry<from_lark>(), kFlags,
                             "from_lark(source)\n--\n\nCreate a grammar from Lark source text."};
PyMethodDef from_zorv_def = {"from_zorv", native_entry<from_zorv>(), kFlags,
                             "from_zorv(source)\n--\n\nCreate a grammar from native ZORV source text."};
PyMethodDef from_json_schema_def = {
    "from_json_schema", native_entry<from_json_schema>(), kFlags,
    "from_json_schema(schema)\n--\n\n"
    "Create a grammar from JSON Schema text or a JSON-serializable object."};
PyMethodDef bind_def = {
    "bind", native_entry<bind>(), kFlags,
    "bind($self, name, value)\n--\n\n"
    "Return a new description with one declared slot bound. No compilation occurs."};
PyMethodDef compile_def = {
    "compile", native_entry<compile>(), kFlags,
    "compile($self, vocab, *, end_tokens=None, optimization=None, boundary_trigger=None)\n--\n\n"
    "Compile a closed, immediately runnable constraint for this vocabulary.\n\n"
    "end_tokens are reserved generation controls, allowed only at acceptance.\n"
    "Their policy is not inherited when the result is later embedded as a child."};
PyMethodDef compile_unlinked_def = {
    "compile_unlinked", native_entry<compile_unlinked>(), kFlags,
    "compile_unlinked($self, vocab, *, boundary_trigger=None)\n--\n\n"
    "Compile reusable machinery while preserving unresolved grammar/token slots."};

PyMethodDef compile_with_backend_def = {
    "compile_with_backend", native_entry<compile_with_backend>(), kFlags,
    "compile_with_backend(grammar, vocab, *, end_tokens=None, optimization=None, "
    "parser_backend=None)\n--\n\n"};

}  // namespace

PyMethodDef* compile_with_backend_method() { return &compile_with_backend_def; }

void register_grammar(nb::module_& m) {
  nb::class_<PyGrammar> cls(
      m, "Grammar",
      "Immutable grammar description with source-grammar or exact-token bindings.\n\n"
      "bind returns another description. compile produces a complete runnable\n"
      "Constraint; compile_unlinked intentionally preserves unresolved slots.");
  forbid_construction(cls, "Grammar");
  for (PyMethodDef* def : {&from_ebnf_def, &from_lark_def, &from_zorv_def, &from_json_schema_def}) {
    add_static_method(cls, def);
  }
  for (PyMethodDef* def : {&bind_def, &compile_def, &compile_unlinked_def}) add_method(cls, def);
  set_type_module(cls, "zorvane");
}

}  // namespace zorvane::python
