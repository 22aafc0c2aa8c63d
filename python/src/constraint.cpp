// The Python `Constraint` and `ConstraintState`, and the NumPy mask helpers.
// Every state method runs with the interpreter lock held (a state is never
// entered by two threads at once); `Constraint` is immutable.
#include "constraint.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings.hpp"
#include "native.hpp"
#include "state_methods.hpp"
#include "vocab.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane::python {
namespace {

// A started sequence. The library state keeps its own reference to the
// constraint, so the Python Constraint may go away while states live.
struct PyConstraintState {
  std::unique_ptr<runtime::ConstraintState> state;
  uint32_t max_token_id = 0;
};

PyConstraint& self_constraint(PyObject* self) { return nb::cast<PyConstraint&>(nb::handle(self)); }
PyConstraintState& self_state(PyObject* self) {
  return nb::cast<PyConstraintState&>(nb::handle(self));
}

template <class T>
T value_or_raise(Result<T> r) {
  if (!r) raise_api_error(r.error());
  return std::move(*r);
}

nb::object wrap_state(runtime::ConstraintState state, uint32_t max_token_id) {
  return nb::cast(
      PyConstraintState{std::make_unique<runtime::ConstraintState>(std::move(state)), max_token_id});
}

// ---- Constraint ----

nb::object load(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"data", "vocab", nullptr};
  PyObject* data = nullptr;
  PyObject* vocab = Py_None;
  parse_args(args, kwargs, "O|O:load", keywords, &data, &vocab);
  (void)bytes_arg(data, "data");
  if (vocab != Py_None && !nb::isinstance<PyVocab>(vocab)) {
    raise(PyExc_TypeError, fmt::format("argument 'vocab': '{}' object cannot be converted to 'Vocab'",
                                       python_type_name(vocab)));
  }
  raise(PyExc_ValueError,
        "Serialization error: Constraint.load is not available yet: saved constraints are not "
        "part of this build");
}

nb::object save(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"external_vocab", nullptr};
  PyObject* external = Py_False;
  parse_args(args, kwargs, "|$O:save", keywords, &external);
  (void)bool_arg(external, "external_vocab");
  raise(PyExc_ValueError,
        "Serialization error: Constraint.save is not available yet: saved constraints are not "
        "part of this build");
}

nb::object start(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":start", keywords);
  PyConstraint& c = self_constraint(self);
  return wrap_state(value_or_raise(runtime::start(c.constraint)), c.max_token_id);
}

nb::object mask_len(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":mask_len", keywords);
  return nb::int_(self_constraint(self).constraint->mask_len());
}

// ---- ConstraintState ----

nb::object clone(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {nullptr};
  parse_args(args, kwargs, ":clone", keywords);
  PyConstraintState& s = self_state(self);
  return wrap_state(value_or_raise(s.state->clone()), s.max_token_id);
}

nb::object mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"size", nullptr};
  PyObject* size_obj = Py_None;
  parse_args(args, kwargs, "|O:mask", keywords, &size_obj);
  PyConstraintState& s = self_state(self);
  const size_t size = resolved_mask_size(s.max_token_id, size_arg(size_obj));
  std::vector<uint32_t> words(size / 32 + (size % 32 != 0 ? 1 : 0), 0);
  auto filled = s.state->fill_mask(words);
  if (!filled) raise_api_error(filled.error());
  return words_to_bool_array(words, size);
}

nb::object fill_mask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"bitmask", nullptr};
  PyObject* array = nullptr;
  parse_args(args, kwargs, "O:fill_mask", keywords, &array);
  PyConstraintState& s = self_state(self);
  BitmaskView view(array, "bitmask");
  const size_t need = s.state->constraint().mask_len();
  if (view.words().size() < need) {
    raise(PyExc_ValueError, fmt::format("mask needs at least {} packed words", need));
  }
  auto filled = s.state->fill_mask(view.words());
  if (!filled) raise_api_error(filled.error());
  return nb::none();
}


PyMethodDef load_def = {"load", native_entry<load>(), kFlags, "load(data, vocab=None)\n--\n\n"};
PyMethodDef save_def = {
    "save", native_entry<save>(), kFlags,
    "save($self, *, external_vocab=False)\n--\n\n"
    "Serialize the compiled body and final termination policy as bytes.\n\n"
    "external_vocab=False embeds the vocabulary. With external_vocab=True,\n"
    "loading requires the exact same vocabulary mapping, not just its size."};
PyMethodDef start_def = {"start", native_entry<start>(), kFlags, "start($self)\n--\n\n"};
PyMethodDef mask_len_def = {"mask_len", native_entry<mask_len>(), kFlags, "mask_len($self)\n--\n\n"};

PyMethodDef clone_def = {
    "clone", native_entry<clone>(), kFlags,
    "clone($self)\n--\n\nCopy this sequence's exact parser state without sharing mutable state."};
PyMethodDef mask_def = {"mask", native_entry<mask>(), kFlags, "mask($self, size=None)\n--\n\n"};
PyMethodDef fill_mask_def = {"fill_mask", native_entry<fill_mask>(), kFlags,
                             "fill_mask($self, bitmask)\n--\n\n"};

PyTypeObject* ndarray_type() {
  static PyTypeObject* type = [] {
    nb::object numpy = nb::module_::import_("numpy");
    nb::object type = numpy.attr("ndarray");
    return reinterpret_cast<PyTypeObject*>(type.release().ptr());
  }();
  return type;
}

}  // namespace

nb::object wrap_constraint(runtime::Constraint constraint) {
  const uint32_t max_id = public_api::max_original_token_id(constraint).value_or(0);
  return nb::cast(PyConstraint{std::make_shared<const runtime::Constraint>(std::move(constraint)), max_id});
}

BitmaskView::BitmaskView(nb::handle array, const char* name) {
  auto type_error = [&] {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': '{}' object cannot be converted to a one-dimensional "
                      "numpy.int32 array",
                      name, python_type_name(array)));
  };
  if (!PyObject_TypeCheck(array.ptr(), ndarray_type())) type_error();
  if (PyObject_GetBuffer(array.ptr(), &buffer_, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    type_error();
  }
  const char* format = buffer_.format != nullptr ? buffer_.format : "B";
  if (format[0] == '<' || format[0] == '=' || format[0] == '@') ++format;
  const bool int32 = buffer_.itemsize == 4 && (std::strcmp(format, "i") == 0 ||
                                               (sizeof(long) == 4 && std::strcmp(format, "l") == 0));
  if (buffer_.ndim != 1 || !int32) {
    PyBuffer_Release(&buffer_);
    type_error();
  }
  if (buffer_.readonly) {
    PyBuffer_Release(&buffer_);
    raise(PyExc_ValueError, fmt::format("argument '{}': the array is read-only", name));
  }
  if (!PyBuffer_IsContiguous(&buffer_, 'A') || (buffer_.buf == nullptr && buffer_.len != 0)) {
    PyBuffer_Release(&buffer_);
    raise(PyExc_ValueError, "Array must be contiguous: NotContiguousError");
  }
  words_ = std::span<uint32_t>(static_cast<uint32_t*>(buffer_.buf), static_cast<size_t>(buffer_.len) / 4);
}

BitmaskView::~BitmaskView() { PyBuffer_Release(&buffer_); }

std::optional<uint64_t> size_arg(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  nb::object index = nb::steal(PyNumber_Index(obj.ptr()));
  if (!index.is_valid()) raise_argument_error("size");
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
  return v;
}

size_t resolved_mask_size(uint32_t max_token_id, std::optional<uint64_t> size) {
  const uint64_t range = uint64_t{max_token_id} + 1;
  if (!size) return range;
  if (*size < range) {
    raise(PyExc_ValueError,
          fmt::format("mask size {} is smaller than the constraint token range {}", *size, range));
  }
  // Token ids are bounded, so a larger mask only spends memory (a size near
  // 2^32 would allocate gigabytes); the range itself never exceeds the bound
  // by more than the internal placeholder ids.
  if (*size > std::max<uint64_t>(range, vocab::kTokenIdLimit)) {
    raise(PyExc_ValueError, fmt::format("mask size {} is out of range: masks cover at most {} tokens",
                                        *size, vocab::kTokenIdLimit));
  }
  return static_cast<size_t>(*size);
}

nb::object words_to_bool_array(std::span<const uint32_t> words, size_t size) {
  auto* bytes = new uint8_t[size == 0 ? 1 : size]();
  const size_t full = std::min(words.size(), size / 32);
  for (size_t i = 0; i < full; ++i) {
    const uint32_t w = words[i];
    for (size_t j = 0; j < 32; ++j) bytes[32 * i + j] = static_cast<uint8_t>((w >> j) & 1u);
  }
  if (size % 32 != 0 && size / 32 < words.size()) {
    const uint32_t w = words[size / 32];
    for (size_t j = 0; j < size % 32; ++j) bytes[32 * (size / 32) + j] = static_cast<uint8_t>((w >> j) & 1u);
  }
  nb::capsule owner(bytes, [](void* p) noexcept { delete[] static_cast<uint8_t*>(p); });
  const size_t shape[1] = {size};
  return nb::ndarray<nb::numpy, bool, nb::ndim<1>>(bytes, 1, shape, owner).cast();
}

void register_constraint(nb::module_& m) {
  nb::class_<PyConstraint> cls(m, "Constraint", "Compiled grammar constraint. Immutable, thread-safe.");
  forbid_construction(cls, "Constraint");
  add_static_method(cls, &load_def);
  add_method(cls, &save_def);
  add_method(cls, &start_def);
  add_method(cls, &mask_len_def);
  set_type_module(cls, "builtins");
}

void register_constraint_state(nb::module_& m) {
  nb::class_<PyConstraintState> cls(m, "ConstraintState", "Mutable per-sequence parse state.");
  forbid_construction(cls, "ConstraintState");
  using Shared = SequenceStateMethods<PyConstraintState>;
  for (PyMethodDef* def : {&clone_def, &mask_def, &fill_mask_def, &Shared::commit_token_def,
                           &Shared::commit_bytes_def, &Shared::is_rejected_def, &Shared::forced_def,
                           &Shared::is_accepting_def}) {
    add_method(cls, def);
  }
  set_type_module(cls, "builtins");
}

}  // namespace zorvane::python
