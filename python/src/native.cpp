#include "native.hpp"

#include <cstdarg>
#include <new>

#include <algorithm>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/json_reader.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::python {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise_pending() { throw nb::python_error(); }

void raise_api_error(const Error& error) { raise(PyExc_ValueError, error.display()); }

std::string python_type_name(nb::handle obj) {
  nb::object name = nb::steal(PyType_GetName(Py_TYPE(obj.ptr())));
  if (!name.is_valid()) {
    PyErr_Clear();
    return "object";
  }
  const char* text = PyUnicode_AsUTF8(name.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return text;
}

uint32_t to_u32(nb::handle obj) {
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) raise_pending();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
  if (value > UINT32_MAX) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<uint32_t>(value);
}

int64_t to_i64(nb::handle obj) {
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) raise_pending();
  const long long value = PyLong_AsLongLong(index.ptr());
  if (value == -1 && PyErr_Occurred()) raise_pending();
  return value;
}

void raise_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  nb::object cause = nb::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  std::string text = "argument '" + std::string(name) + "': ";
  nb::object str = nb::steal(PyObject_Str(cause.ptr()));
  if (str.is_valid()) {
    if (const char* s = PyUnicode_AsUTF8(str.ptr())) text += s;
  }
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, text.c_str());
  // Chain the original conversion error as the cause.
  PyObject *new_type, *new_value, *new_traceback;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  PyException_SetCause(new_value, cause.release().ptr());
  PyErr_Restore(new_type, new_value, new_traceback);
  throw nb::python_error();
}

uint32_t u32_arg(nb::handle obj, const char* name) {
  try {
    return to_u32(obj);
  } catch (nb::python_error& e) {
    e.restore();
    raise_argument_error(name);
  }
}

std::vector<uint32_t> u32_list_arg(nb::handle obj, const char* name) {
  if (PyUnicode_Check(obj.ptr())) {
    raise(PyExc_TypeError, "argument '" + std::string(name) + "': Can't extract `str` to `Vec`");
  }
  try {
    if (!PySequence_Check(obj.ptr())) {
      raise(PyExc_TypeError, "'" + python_type_name(obj) + "' object cannot be converted to 'Sequence'");
    }
    std::vector<uint32_t> out;
    const Py_ssize_t size = PySequence_Size(obj.ptr());
    if (size < 0) raise_pending();
    out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(size, 1 << 20)));
    nb::object iter = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!iter.is_valid()) raise_pending();
    while (true) {
      nb::object item = nb::steal(PyIter_Next(iter.ptr()));
      if (!item.is_valid()) {
        if (PyErr_Occurred()) raise_pending();
        break;
      }
      out.push_back(to_u32(item));
    }
    return out;
  } catch (nb::python_error& e) {
    e.restore();
    raise_argument_error(name);
  }
}

namespace {

// The module's exception for aborted operations: an unwind that no guard
// turned into an Error. It derives from BaseException (not Exception) so a
// plain `except Exception` does not swallow a broken expectation.
PyObject* abort_exception_type() {
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "zorvane.PanicException",
        "An operation of the native library stopped at a broken expectation.",
        PyExc_BaseException, nullptr);
    return t;  // kept for the life of the process
  }();
  return type;
}

void set_abort(const std::string& message) {
  PyObject* type = abort_exception_type();
  if (type == nullptr) return;  // creating the type failed: its error is set
  PyErr_SetString(type, message.c_str());
}

}  // namespace

PyObject* abort_exception() { return abort_exception_type(); }

void raise_abort(const std::string& message) {
  set_abort(message);
  throw nb::python_error();
}

bool bool_arg(nb::handle obj, const char* name) {
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  PyTypeObject* type = Py_TYPE(obj.ptr());
  nb::object module = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module.is_valid()) PyErr_Clear();
  const std::string type_name = python_type_name(obj);
  if (module.is_valid() && PyUnicode_Check(module.ptr()) &&
      std::string_view(PyUnicode_AsUTF8(module.ptr())) == "numpy" &&
      (type_name == "bool_" || type_name == "bool")) {
    const int truth = PyObject_IsTrue(obj.ptr());
    if (truth < 0) raise_pending();
    return truth != 0;
  }
  raise(PyExc_TypeError, "argument '" + std::string(name) + "': '" + type_name +
                             "' object cannot be converted to 'PyBool'");
}

std::string str_arg(nb::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr())) {
    raise(PyExc_TypeError, "argument '" + std::string(name) + "': '" + python_type_name(obj) +
                               "' object cannot be converted to 'PyString'");
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (text == nullptr) raise_pending();
  return std::string(text, static_cast<size_t>(size));
}

std::string_view bytes_arg(nb::handle obj, const char* name) {
  if (!PyBytes_Check(obj.ptr())) {
    raise(PyExc_TypeError, "argument '" + std::string(name) + "': '" + python_type_name(obj) +
                               "' object cannot be converted to 'PyBytes'");
  }
  return std::string_view(PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr())));
}

PyObject* call_native(NativeBody body, PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  try {
    return body(self, args, kwargs).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      default: break;
    }
    PyErr_SetString(type, e.what());
  } catch (const nb::cast_error&) {
    PyErr_SetString(PyExc_TypeError, "could not convert a native value");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (invariant::InternalInvariantViolation& v) {
    // Unwinds that no entry guard caught: the operation is aborted with the
    // failure's own text, never a generic message.
    set_abort(v.message);
  } catch (invariant::CompilationResourceLimit& l) {
    set_abort(l.message);
  } catch (util::DecodeError& d) {
    set_abort(d.message);
  } catch (util::JsonFail& j) {
    set_abort(j.message);
  } catch (const std::exception& e) {
    set_abort(e.what());
  } catch (...) {
    set_abort("native operation aborted by an unknown exception");
  }
  return nullptr;
}

void parse_args(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                ...) {
  va_list va;
  va_start(va, keywords);
  const int ok = PyArg_VaParseTupleAndKeywords(args, kwargs, format,
                                               const_cast<char**>(keywords), va);
  va_end(va);
  if (!ok) raise_pending();
}

void add_method(nb::handle cls, PyMethodDef* def) {
  nb::object descr =
      nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def));
  if (!descr.is_valid()) raise_pending();
  if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr.ptr()) != 0) raise_pending();
}

void add_static_method(nb::handle cls, PyMethodDef* def) {
  nb::object function = nb::steal(PyCFunction_NewEx(def, nullptr, nullptr));
  if (!function.is_valid()) raise_pending();
  nb::object method = nb::steal(PyStaticMethod_New(function.ptr()));
  if (!method.is_valid()) raise_pending();
  if (PyObject_SetAttrString(cls.ptr(), def->ml_name, method.ptr()) != 0) raise_pending();
}

void set_type_module(nb::handle cls, const char* module) {
  if (PyObject_SetAttrString(cls.ptr(), "__module__", nb::str(module).ptr()) != 0) raise_pending();
}

}  // namespace zorvane::python
