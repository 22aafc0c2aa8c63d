// The Python `Vocab` class: built from a bytes->id dict, an id->bytes dict or
// a llama-cpp-python model; resolves exact tokens. Everything runs with the
// interpreter lock held (the llama-cpp walk calls into Python per token).
#include "vocab.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "bindings.hpp"
#include "native.hpp"

namespace zorvane::python {
namespace {

// Walks a dict with strong references to each key and value, so that Python
// code run by a conversion (an __index__) cannot free them under us; a dict
// that changes size meanwhile aborts the walk.
template <class F>
void walk_dict(nb::handle dict, F&& visit) {
  const Py_ssize_t size = PyDict_Size(dict.ptr());
  Py_ssize_t pos = 0;
  PyObject *key_ptr, *value_ptr;
  while (PyDict_Next(dict.ptr(), &pos, &key_ptr, &value_ptr)) {
    nb::object key = nb::borrow(key_ptr);
    nb::object value = nb::borrow(value_ptr);
    visit(key, value);
    if (PyDict_Size(dict.ptr()) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  }
}

void require_dict(nb::handle obj, const char* name) {
  if (!PyDict_Check(obj.ptr())) {
    raise(PyExc_TypeError, fmt::format("argument '{}': '{}' object cannot be converted to 'dict'",
                                       name, python_type_name(obj)));
  }
}

std::vector<uint8_t> bytes_of(nb::handle obj) {
  const char* data = PyBytes_AS_STRING(obj.ptr());
  const Py_ssize_t size = PyBytes_GET_SIZE(obj.ptr());
  return std::vector<uint8_t>(data, data + size);
}

nb::object wrap(vocab::Vocab vocab, std::vector<uint32_t> end_ids = {}) {
  return nb::cast(PyVocab{std::move(vocab), std::move(end_ids)});
}

PyVocab& self_vocab(PyObject* self) { return nb::cast<PyVocab&>(nb::handle(self)); }

size_t reserve_count(uint64_t n) { return static_cast<size_t>(std::min<uint64_t>(n, 1u << 22)); }

// Every constructor takes outside input: ids past the token-id bound and
// overlong tokens are refused here, before any compile sizes buffers by them.
vocab::Vocab checked_vocab(std::vector<vocab::TokenBytes> pairs, std::span<const uint32_t> exact_ids = {}) {
  auto v = vocab::Vocab::checked_new(std::move(pairs), exact_ids);
  if (!v) raise_api_error(v.error());
  return std::move(*v);
}

nb::object from_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"token_to_id", nullptr};
  PyObject* arg = nullptr;
  parse_args(args, kwargs, "O:from_dict", keywords, &arg);
  require_dict(arg, "token_to_id");
  std::vector<vocab::TokenBytes> pairs;
  pairs.reserve(reserve_count(static_cast<uint64_t>(PyDict_Size(arg))));
  walk_dict(arg, [&](nb::handle key, nb::handle value) {
    if (!PyBytes_Check(key.ptr())) raise(PyExc_ValueError, "vocab keys must be Python bytes");
    std::vector<uint8_t> bytes = bytes_of(key);
    pairs.emplace_back(to_u32(value), std::move(bytes));
  });
  return wrap(checked_vocab(std::move(pairs)));
}

nb::object from_id_to_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"id_to_bytes", nullptr};
  PyObject* arg = nullptr;
  parse_args(args, kwargs, "O:from_id_to_bytes", keywords, &arg);
  require_dict(arg, "id_to_bytes");
  std::vector<vocab::TokenBytes> pairs;
  pairs.reserve(reserve_count(static_cast<uint64_t>(PyDict_Size(arg))));
  walk_dict(arg, [&](nb::handle key, nb::handle value) {
    const uint32_t id = to_u32(key);
    if (!PyBytes_Check(value.ptr())) raise(PyExc_ValueError, "vocab values must be Python bytes");
    pairs.emplace_back(id, bytes_of(value));
  });
  return wrap(checked_vocab(std::move(pairs)));
}

nb::object from_llama_cpp(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"llm", nullptr};
  PyObject* arg = nullptr;
  parse_args(args, kwargs, "O:from_llama_cpp", keywords, &arg);
  nb::handle llm(arg);

  nb::module_ llama_cpp = nb::module_::import_("llama_cpp");
  nb::module_ ctypes = nb::module_::import_("ctypes");
  // One statement per lookup: the order decides which error a caller sees
  // when several attributes are missing.
  nb::object get_vocab = llama_cpp.attr("llama_model_get_vocab");
  nb::object model = llm.attr("model");
  nb::object model_vocab = get_vocab(model);
  const uint32_t n = to_u32(llm.attr("n_vocab")());
  // Checked before the walk: a bogus count would otherwise run billions of
  // per-token calls before the vocabulary refuses the ids.
  if (n > vocab::kTokenIdLimit) {
    raise_api_error(Error::compilation(vocab::token_id_out_of_range_message(n - 1)));
  }
  const uint32_t control = to_u32(llama_cpp.attr("LLAMA_TOKEN_ATTR_CONTROL"));
  const uint32_t unused = to_u32(llama_cpp.attr("LLAMA_TOKEN_ATTR_UNUSED"));
  const uint32_t attr_mask = control | unused;
  nb::object is_eog = llama_cpp.attr("llama_vocab_is_eog");
  nb::object get_attr = llama_cpp.attr("llama_vocab_get_attr");
  nb::object token_to_piece = llama_cpp.attr("llama_token_to_piece");
  nb::object create_string_buffer = ctypes.attr("create_string_buffer");

  std::vector<vocab::TokenBytes> entries;
  entries.reserve(reserve_count(n));
  std::vector<uint32_t> end_ids;
  std::vector<uint32_t> exact_only;
  for (uint32_t t = 0; t < n; ++t) {
    // End of generation comes first, so an EOG control token is listed as EOG.
    const int eog = PyObject_IsTrue(is_eog(model_vocab, t).ptr());
    if (eog < 0) raise_pending();
    if (eog) {
      end_ids.push_back(t);
      exact_only.push_back(t);
      continue;
    }
    if ((to_u32(get_attr(model_vocab, t)) & attr_mask) != 0) {
      exact_only.push_back(t);
      continue;
    }
    const int64_t r = to_i64(token_to_piece(model_vocab, t, nb::none(), 0, 0, false));
    if (r == INT64_MIN) {
      raise(PyExc_ValueError,
            fmt::format("llama_token_to_piece returned an invalid size for token {}", t));
    }
    if (r == 0) {
      exact_only.push_back(t);
      continue;
    }
    // A negative answer is the required size; a positive one is taken as is.
    const uint64_t size = r < 0 ? static_cast<uint64_t>(-r) : static_cast<uint64_t>(r);
    nb::object buffer = create_string_buffer(size);
    const int64_t m = to_i64(token_to_piece(model_vocab, t, buffer, size, 0, false));
    if (m < 0 || static_cast<uint64_t>(m) > size) {
      raise(PyExc_ValueError,
            fmt::format("llama_token_to_piece returned invalid length {} for token {}", m, t));
    }
    if (m == 0) {
      exact_only.push_back(t);
      continue;
    }
    nb::object raw = buffer.attr("raw");
    if (!PyBytes_Check(raw.ptr())) {
      raise(PyExc_TypeError,
            fmt::format("'{}' object cannot be converted to 'bytes'", python_type_name(raw)));
    }
    const Py_ssize_t raw_len = PyBytes_GET_SIZE(raw.ptr());
    if (static_cast<uint64_t>(raw_len) < static_cast<uint64_t>(m)) {
      raise(PyExc_ValueError,
            fmt::format("llama.cpp wrote {} bytes for token {} into a {}-byte buffer", m, t, raw_len));
    }
    const char* data = PyBytes_AS_STRING(raw.ptr());
    entries.emplace_back(t, std::vector<uint8_t>(data, data + m));
  }
  return wrap(checked_vocab(std::move(entries), exact_only), std::move(end_ids));
}

nb::object token(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"id", nullptr};
  PyObject* arg = nullptr;
  parse_args(args, kwargs, "O:token", keywords, &arg);
  const uint32_t id = u32_arg(arg, "id");
  auto resolved = self_vocab(self).vocab.token(id);
  if (!resolved) raise(PyExc_ValueError, resolved.error().display());
  return nb::cast(std::move(*resolved));
}

nb::object tokens(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"ids", nullptr};
  PyObject* arg = nullptr;
  parse_args(args, kwargs, "O:tokens", keywords, &arg);
  std::vector<uint32_t> ids = u32_list_arg(arg, "ids");
  auto resolved = self_vocab(self).vocab.tokens(std::move(ids));
  if (!resolved) raise(PyExc_ValueError, resolved.error().display());
  return nb::cast(std::move(*resolved));
}


PyMethodDef from_dict_def = {"from_dict", native_entry<from_dict>(), kFlags,
                             "from_dict(token_to_id)\n--\n\n"};
PyMethodDef from_id_to_bytes_def = {"from_id_to_bytes", native_entry<from_id_to_bytes>(), kFlags,
                                    "from_id_to_bytes(id_to_bytes)\n--\n\n"};
PyMethodDef from_llama_cpp_def = {
    "from_llama_cpp", native_entry<from_llama_cpp>(), kFlags,
    "from_llama_cpp(llm)\n--\n\n"
    "Build the byte vocabulary used by a llama-cpp-python `Llama` model.\n\n"
    "EOG, control, unused, and empty-piece tokens are omitted from the byte\n"
    "vocabulary. EOG IDs remain available through `llama_cpp_end_token_ids`\n"
    "for the decoder's stopping policy."};
PyMethodDef token_def = {
    "token", native_entry<token>(), kFlags,
    "token($self, id)\n--\n\nResolve one exact token, preserving this complete vocabulary identity."};
PyMethodDef tokens_def = {"tokens", native_entry<tokens>(), kFlags,
                          "tokens($self, ids)\n--\n\nResolve a nonempty set of distinct exact token IDs."};

}  // namespace

void register_vocab(nb::module_& m) {
  nb::class_<PyVocab> cls(m, "Vocab");
  forbid_construction(cls, "Vocab");
  cls.def("__len__", [](const PyVocab& v) { return v.vocab.entries().size(); });
  cls.def_prop_ro("llama_cpp_end_token_ids", [](const PyVocab& v) {
    nb::list ids;
    for (uint32_t id : v.llama_cpp_end_token_ids) ids.append(id);
    return ids;
  });
  add_static_method(cls, &from_dict_def);
  add_static_method(cls, &from_id_to_bytes_def);
  add_static_method(cls, &from_llama_cpp_def);
  add_method(cls, &token_def);
  add_method(cls, &tokens_def);
  set_type_module(cls, "builtins");
}

}  // namespace zorvane::python
