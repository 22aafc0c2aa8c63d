// The sequence-state methods that `ConstraintState` and
// `DynamicConstraintState` share. Both Python classes hold a library state
// behind a `state` pointer whose commits, acceptance, rejection and forced
// tokens have the same signatures and the same Python behaviour, so one body
// serves both. Mask methods stay with each class: their buffer checks differ.
#pragma once

#include <Python.h>

#include "native.hpp"

namespace zorvane::python {

template <class PyState>
struct SequenceStateMethods {
  static auto& state(PyObject* self) { return *nb::cast<PyState&>(nb::handle(self)).state; }

  static nb::object commit_token(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"token_id", nullptr};
    PyObject* token = nullptr;
    parse_args(args, kwargs, "O:commit_token", keywords, &token);
    const uint32_t id = u32_arg(token, "token_id");
    auto done = state(self).commit_token(id);
    if (!done) raise_api_error(done.error());
    return nb::none();
  }

  static nb::object commit_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"data", nullptr};
    PyObject* data = nullptr;
    parse_args(args, kwargs, "O:commit_bytes", keywords, &data);
    auto done = state(self).commit_bytes(bytes_arg(data, "data"));
    if (!done) raise_api_error(done.error());
    return nb::none();
  }

  static nb::object is_rejected(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {nullptr};
    parse_args(args, kwargs, ":is_rejected", keywords);
    return nb::bool_(state(self).is_rejected());
  }

  static nb::object is_accepting(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {nullptr};
    parse_args(args, kwargs, ":is_accepting", keywords);
    auto accepting = state(self).is_accepting();
    if (!accepting) raise_api_error(accepting.error());
    return nb::bool_(*accepting);
  }

  static nb::object forced(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {nullptr};
    parse_args(args, kwargs, ":forced", keywords);
    auto ids = state(self).forced();
    if (!ids) raise_api_error(ids.error());
    nb::list out;
    for (uint32_t id : *ids) out.append(id);
    return out;
  }

  // Method records live for the whole process, as add_method requires.
  static inline PyMethodDef commit_token_def = {"commit_token", native_entry<&commit_token>(), kFlags,
                                                "commit_token($self, token_id)\n--\n\n"};
  static inline PyMethodDef commit_bytes_def = {"commit_bytes", native_entry<&commit_bytes>(), kFlags,
                                                "commit_bytes($self, data)\n--\n\n"};
  static inline PyMethodDef is_rejected_def = {"is_rejected", native_entry<&is_rejected>(), kFlags,
                                               "is_rejected($self)\n--\n\n"};
  static inline PyMethodDef is_accepting_def = {"is_accepting", native_entry<&is_accepting>(), kFlags,
                                                "is_accepting($self)\n--\n\n"};
  static inline PyMethodDef forced_def = {"forced", native_entry<&forced>(), kFlags, "forced($self)\n--\n\n"};
};

}  // namespace zorvane::python
