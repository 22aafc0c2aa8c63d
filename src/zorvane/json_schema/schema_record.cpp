#include "zorvane/json_schema/schema_record.hpp"

#include "zorvane/util/record.hpp"

namespace zorvane::json_schema {

namespace {

// Counts what a RecordWriter would append; one encoder serves both.
class SizeSink {
 public:
  void u8(uint8_t) { n_ += 1; }
  void u64(uint64_t) { n_ += 8; }
  void i64(int64_t) { n_ += 8; }
  void f64(double) { n_ += 8; }
  void boolean(bool) { n_ += 1; }
  void len(uint64_t) { n_ += 8; }
  void tag(bool) { n_ += 1; }
  void variant(uint32_t) { n_ += 4; }
  void str(std::string_view s) { n_ += 8 + s.size(); }
  uint64_t size() const { return n_; }

 private:
  uint64_t n_ = 0;
};

template <class W>
void json(W& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: break;
    case JsonKind::Bool: w.boolean(v.bool_value()); break;
    case JsonKind::UInt: w.u64(v.uint_value()); break;
    case JsonKind::NegInt: w.i64(v.int_value()); break;
    case JsonKind::Float: w.f64(v.float_value()); break;
    case JsonKind::String: w.str(v.string_value()); break;
    case JsonKind::Array:
      w.len(v.items().size());
      for (const auto& item : v.items()) json(w, item);
      break;
    case JsonKind::Object:
      w.len(v.members().size());
      for (const auto& m : v.members()) {
        w.str(m.key);
        json(w, m.value);
      }
      break;
  }
}

template <class W, class T, class F>
void opt(W& w, const std::optional<T>& v, F&& f) {
  w.tag(v.has_value());
  if (v) f(*v);
}

template <class W>
void opt_u64(W& w, const std::optional<uint64_t>& v) {
  opt(w, v, [&](uint64_t x) { w.u64(x); });
}
template <class W>
void opt_f64(W& w, const std::optional<double>& v) {
  opt(w, v, [&](double x) { w.f64(x); });
}
template <class W>
void opt_str(W& w, const std::optional<std::string>& v) {
  opt(w, v, [&](const std::string& x) { w.str(x); });
}

template <class W>
void set(W& w, const std::set<std::string>& s) {
  w.len(s.size());
  for (const auto& x : s) w.str(x);
}

template <class W>
void schema(W& w, const Schema& s);

template <class W>
void schemas(W& w, const std::vector<Schema>& list) {
  w.len(list.size());
  for (const auto& s : list) schema(w, s);
}

template <class W>
void assertions(W& w, const SchemaAssertions& a) {
  opt(w, a.types, [&](const std::vector<SchemaType>& types) {
    w.len(types.size());
    for (SchemaType t : types) w.variant(static_cast<uint32_t>(t));
  });
  opt(w, a.const_value, [&](const JsonValue& v) { json(w, v); });
  opt(w, a.enum_values, [&](const std::vector<JsonValue>& values) {
    w.len(values.size());
    for (const auto& v : values) json(w, v);
  });
  opt(w, a.object, [&](const ObjectSchema& o) {
    w.len(o.properties.size());
    for (const auto& p : o.properties) {
      w.str(p.name);
      schema(w, p.schema);
    }
    set(w, o.required);
    w.len(o.required_order.size());
    for (const auto& r : o.required_order) w.str(r);
    w.len(o.dependent_required.size());
    for (const auto& [k, v] : o.dependent_required) {
      w.str(k);
      set(w, v);
    }
    w.u64(o.min_properties);
    opt_u64(w, o.max_properties);
    w.len(o.pattern_properties.size());
    for (const auto& p : o.pattern_properties) {
      w.str(p.pattern);
      schema(w, p.schema);
    }
    opt(w, o.property_names, [&](const Schema& s) { schema(w, s); });
    w.variant(static_cast<uint32_t>(o.additional_properties.index()));
    if (const auto* s = std::get_if<Box<Schema>>(&o.additional_properties)) schema(w, **s);
  });
  opt(w, a.array, [&](const ArraySchema& arr) {
    schema(w, *arr.items);
    schemas(w, arr.prefix_items);
    w.u64(arr.min_items);
    opt_u64(w, arr.max_items);
  });
  opt(w, a.string, [&](const StringSchema& s) {
    w.u64(s.min_length);
    opt_u64(w, s.max_length);
    opt_str(w, s.pattern);
    opt_str(w, s.format);
  });
  opt(w, a.number, [&](const NumberSchema& n) {
    w.boolean(n.integer);
    opt_f64(w, n.minimum);
    opt_f64(w, n.maximum);
    w.boolean(n.exclusive_minimum);
    w.boolean(n.exclusive_maximum);
    opt_f64(w, n.multiple_of);
    opt_str(w, n.format);
  });
  schemas(w, a.any_of);
  schemas(w, a.one_of);
  schemas(w, a.all_of);
  opt(w, a.not_, [&](const Schema& s) { schema(w, s); });
}

template <class W>
void schema(W& w, const Schema& s) {
  w.str(s.location);
  w.variant(static_cast<uint32_t>(s.kind.index()));
  if (const SchemaRef* r = s.as_ref()) w.str(r->reference);
  if (const SchemaAssertions* a = s.as_assertions()) assertions(w, *a);
}

}  // namespace

void encode_schema(const Schema& s, std::vector<uint8_t>& out) {
  util::RecordWriter w(out);
  schema(w, s);
}

uint64_t encoded_schema_size(const Schema& s) {
  SizeSink sink;
  schema(sink, s);
  return sink.size();
}

}  // namespace zorvane::json_schema
