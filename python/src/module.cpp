// The extension module _zorvane: start-up work and class registration, in the
// order the module promises. Every class lives in its own binding file and
// exposes one register_* function called from here.
//
// One module object per process: the first successful start-up keeps its
// module, and every later initialisation (an import after the module was
// deleted from sys.modules, say) hands out that same object without running
// the start-up again, so classes are registered once and the module's state
// (allocator settings, type objects) is never built twice. nanobind defines
// a multi-phase module; `PyInit__zorvane` below adds a create slot to its
// definition that returns the kept object.
//
// Thread-safety: runs under the interpreter lock of the importing thread.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <exception>
#include <string>

#include "allocator.hpp"
#include "bindings.hpp"
#include "native.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/public_api/ti_pool.hpp"

namespace nb = nanobind;

namespace {

// The module of the first successful start-up (a strong reference kept for
// the life of the process) and the interpreter that made it.
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

// Py_mod_create: a fresh module until start-up has succeeded once, then the
// kept one. CPython re-runs the exec slot on it; nanobind's part of that is
// idempotent and the start-up body below returns at once. (CPython drops the
// module's old per-module state pointer here, a few bytes, once per re-import.)
PyObject* create_module(PyObject* spec, PyModuleDef*) {
  if (g_module != nullptr) {
    if (PyInterpreterState_Get() != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "_zorvane cannot be initialised in more than one interpreter");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

// Unwinds that reach a nanobind-defined method (the
// CPython-level methods go through `call_native`) raise the module's abort
// exception with their text.
void translate_aborts(const std::exception_ptr& p, void*) {
  auto set = [](const std::string& message) {
    if (PyObject* type = zorvane::python::abort_exception()) PyErr_SetString(type, message.c_str());
  };
  try {
    std::rethrow_exception(p);
  } catch (zorvane::invariant::InternalInvariantViolation& v) {
    set(v.message);
  } catch (zorvane::invariant::CompilationResourceLimit& l) {
    set(l.message);
  }
}

}  // namespace

NB_MODULE(_zorvane_startup, m) {
  if (g_module != nullptr) return;  // already started: nothing runs twice
  m.attr("__doc__") = "";

  zorvane::python::configure_allocator();
  // Load NumPy's interface now, so mask calls never pay for it.
  nb::module_::import_("numpy");
  zorvane::public_api::warm_ti_pool();
  nb::register_exception_translator(&translate_aborts);
  // The module lives for the whole process (see above) and the option
  // members are class attributes that refer to their own classes, so
  // nanobind's shutdown leak report would only list these by design.
  nb::set_leak_warnings(false);

  // Classes of the library front, in the module's order. (UnlinkedConstraint
  // is not part of this build.)
  zorvane::python::register_grammar(m);
  zorvane::python::register_exact_token(m);
  zorvane::python::register_exact_tokens(m);
  zorvane::python::register_optimization(m);
  zorvane::python::register_boundary_trigger_detail(m);
  // Then the decoding classes.
  zorvane::python::register_vocab(m);
  zorvane::python::register_vocab_partition(m);
  zorvane::python::register_constraint(m);
  zorvane::python::register_constraint_state(m);
  zorvane::python::register_dynamic_constraint(m);
  zorvane::python::register_dynamic_constraint_state(m);
  m.attr("_internal") = zorvane::python::make_internal_module();

  // The public names, in the module's order (classes of this build only).
  nb::list all;
  for (const char* name : {"Grammar", "ExactToken", "ExactTokens", "Optimization",
                           "BoundaryTriggerDetail", "Vocab", "Constraint", "ConstraintState",
                           "_internal"}) {
    all.append(name);
  }
  m.attr("__all__") = all;

  g_module = Py_NewRef(m.ptr());
  g_interpreter = PyInterpreterState_Get();
}

extern "C" NB_EXPORT PyObject* PyInit__zorvane() {
  PyObject* def_object = PyInit__zorvane_startup();
  if (def_object == nullptr) return nullptr;
  // nanobind returns the same definition on every call; give it, once, a copy
  // of its slots with the create slot added.
  static PyModuleDef_Slot* slots = nullptr;
  if (slots == nullptr) {
    auto* def = reinterpret_cast<PyModuleDef*>(def_object);
    size_t count = 0;
    while (def->m_slots != nullptr && def->m_slots[count].slot != 0) ++count;
    slots = new PyModuleDef_Slot[count + 2];
    for (size_t i = 0; i < count; ++i) slots[i] = def->m_slots[i];
    slots[count] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    slots[count + 1] = {0, nullptr};
    def->m_slots = slots;
  }
  return def_object;
}
