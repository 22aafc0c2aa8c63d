// Shared plumbing of the binding files: argument conversion with the module's
// error conventions, methods that carry CPython text signatures, and the
// mapping of library errors to Python exceptions.
//
// Methods whose text signature the module promises are plain CPython builtins
// (a PyMethodDef whose doc starts "name(args)\n--\n\n"), so introspection
// reports exactly that signature; nanobind still owns the classes, their
// instances and attribute properties.
//
// Conventions (all raise through `nb::python_error`):
//   - a conversion TypeError names the parameter: "argument '{}': {}";
//   - other conversion errors (OverflowError) pass through unchanged;
//   - a library Error becomes ValueError with its display text;
//   - an aborted operation raises the module's abort exception (native.hpp
//     `abort_exception`) carrying its text.
//
// Every function here needs the interpreter lock.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"

namespace zorvane::python {

namespace nb = nanobind;

// Sets `type` with `message` and unwinds to the method boundary.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Re-raises the pending Python error.
[[noreturn]] void raise_pending();
// A library Error as ValueError carrying its display text.
[[noreturn]] void raise_api_error(const Error& error);

// The Python type name of `obj` (its __name__).
std::string python_type_name(nb::handle obj);

// An int (or an object with __index__) in 0..2^32-1. A non-int raises the
// interpreter's own TypeError; out of range raises OverflowError.
uint32_t to_u32(nb::handle obj);
// A signed 64-bit int; out of range raises OverflowError.
int64_t to_i64(nb::handle obj);

// As `to_u32` for a named parameter: a TypeError gets the parameter prefix.
uint32_t u32_arg(nb::handle obj, const char* name);
// A sequence of u32 for a named parameter; a str is refused with
// "Can't extract `str` to `Vec`".
std::vector<uint32_t> u32_list_arg(nb::handle obj, const char* name);

// A Python bool or a NumPy bool scalar; anything else raises TypeError
// "argument '{name}': ...".
bool bool_arg(nb::handle obj, const char* name);
// A str argument; anything else raises TypeError "argument '{name}': ...".
std::string str_arg(nb::handle obj, const char* name);
// A bytes argument, viewed in place (valid while `obj` lives); anything else
// raises TypeError "argument '{name}': ... cannot be converted to 'PyBytes'".
std::string_view bytes_arg(nb::handle obj, const char* name);

// Rewrites a pending TypeError as "argument '{name}': {message}" (chained to
// the original); other pending errors are left as they are.
[[noreturn]] void raise_argument_error(const char* name);

// Body of a native method: self (null for static methods), positional tuple,
// keyword dict (possibly null). Returns the new result.
using NativeBody = nb::object (*)(PyObject* self, PyObject* args, PyObject* kwargs);

// The module's exception for aborted operations (a BaseException subclass,
// "zorvane.PanicException"); one class serves the whole module.
PyObject* abort_exception();
// Raises the abort exception with `message` (for a refusal that Python
// reports as a broken expectation, not as ValueError).
[[noreturn]] void raise_abort(const std::string& message);

// Runs a body and turns every C++ exception into a Python one: Python errors
// pass through; any unwind no guard caught (broken invariant, resource
// limit, decode failure) raises the abort exception with
// the failure's text; allocation failure raises MemoryError.
PyObject* call_native(NativeBody body, PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

template <NativeBody Body>
PyObject* native(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return call_native(Body, self, args, kwargs);
}

// Flags of every native method: positional and keyword arguments.
inline constexpr int kFlags = METH_VARARGS | METH_KEYWORDS;

// The entry point of a native body in the form a PyMethodDef holds.
template <NativeBody Body>
PyCFunction native_entry() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&native<Body>));
}

// Parses the arguments of a native method into borrowed handles with the
// interpreter's rules (missing, surplus or unknown keyword: TypeError).
// `format` and `keywords` are as for PyArg_ParseTupleAndKeywords.
void parse_args(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                ...);

// Adds a method (instance: `self` is the receiver) or a static method to a
// class. `def` must live for the whole process.
void add_method(nb::handle cls, PyMethodDef* def);
void add_static_method(nb::handle cls, PyMethodDef* def);

// Makes calling the class raise TypeError "No constructor defined for {}".
// The instance is never constructed, so nanobind discards it.
template <class T, class... Extra>
void forbid_construction(nb::class_<T, Extra...>& cls, const char* class_name) {
  cls.def("__init__", [class_name](T*, nb::args, nb::kwargs) {
    raise(PyExc_TypeError, std::string("No constructor defined for ") + class_name);
  });
}

// Sets the module the class reports (its __module__).
void set_type_module(nb::handle cls, const char* module);

}  // namespace zorvane::python
