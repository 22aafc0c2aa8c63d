#include "zorvane/lexer/ast/expr_record.hpp"

#include <fmt/format.h>

#include "zorvane/lexer/ds/ds_json.hpp"
#include "zorvane/lexer/ds/records.hpp"

namespace zorvane::lexer {

namespace {

// Walks the tree in record order with an explicit stack and hands each step
// to `visit`: nodes as they open (`on_node`), and the Repeat tail (`on_tail`)
// after the child's record. Stops at the first failure `on_node` reports.
template <class OnNode, class OnTail>
Result<void> walk_record_order(const Expr& root, OnNode&& on_node, OnTail&& on_tail) {
  struct Item {
    const Expr* node;  // null: the Repeat tail of `repeat`
    const Expr::RepeatNode* repeat;
  };
  std::vector<Item> work;
  work.push_back(Item{&root, nullptr});
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (it.node == nullptr) {
      on_tail(*it.repeat);
      continue;
    }
    const Expr& e = *it.node;
    if (auto r = on_node(e); !r) return r;
    if (const auto* v = e.as<Expr::IntersectNode>()) {
      work.push_back(Item{v->intersect.get(), nullptr});
      work.push_back(Item{v->expr.get(), nullptr});
    } else if (const auto* v = e.as<Expr::ExcludeNode>()) {
      work.push_back(Item{v->exclude.get(), nullptr});
      work.push_back(Item{v->expr.get(), nullptr});
    } else if (const auto* v = e.as<Expr::SeqNode>()) {
      for (size_t i = v->items.size(); i-- > 0;) work.push_back(Item{&v->items[i], nullptr});
    } else if (const auto* v = e.as<Expr::ChoiceNode>()) {
      for (size_t i = v->items.size(); i-- > 0;) work.push_back(Item{&v->items[i], nullptr});
    } else if (const auto* v = e.as<Expr::RepeatNode>()) {
      work.push_back(Item{nullptr, v});
      work.push_back(Item{v->expr.get(), nullptr});
    } else if (const auto* v = e.as<Expr::SharedNode>()) {
      work.push_back(Item{v->expr.get(), nullptr});
    }
  }
  return {};
}

}  // namespace

Result<size_t> expr_record_size(const Expr& e) {
  size_t total = 0;
  auto r = walk_record_order(
      e,
      [&](const Expr& n) -> Result<void> {
        total += 4;
        switch (n.kind()) {
          case ExprKind::U8Seq: total += 8 + n.as<Expr::U8SeqNode>()->bytes.size(); break;
          case ExprKind::U8Class: total += 32; break;
          case ExprKind::Dfa: {
            auto size = dfa_record_size(*n.as<Expr::DfaNode>()->dfa);
            if (!size) return std::unexpected(std::move(size.error()));
            total += *size;
            break;
          }
          case ExprKind::Seq:
          case ExprKind::Choice: total += 8; break;
          default: break;
        }
        return {};
      },
      [&](const Expr::RepeatNode& rep) { total += rep.max ? 17 : 9; });
  if (!r) return std::unexpected(std::move(r.error()));
  return total;
}

Result<void> write_expr_record(util::RecordWriter& w, const Expr& e) {
  size_t start = w.buffer().size();
  auto r = walk_record_order(
      e,
      [&](const Expr& n) -> Result<void> {
        w.variant(static_cast<uint32_t>(n.kind()));
        if (const auto* v = n.as<Expr::U8SeqNode>()) {
          w.bytes(v->bytes);
        } else if (const auto* v = n.as<Expr::U8ClassNode>()) {
          write_record(w, v->set);
        } else if (const auto* v = n.as<Expr::DfaNode>()) {
          return write_dfa_record(w, *v->dfa);
        } else if (const auto* v = n.as<Expr::SeqNode>()) {
          w.len(v->items.size());
        } else if (const auto* v = n.as<Expr::ChoiceNode>()) {
          w.len(v->items.size());
        }
        return {};
      },
      [&](const Expr::RepeatNode& rep) {
        w.u64(rep.min);
        w.tag(rep.max.has_value());
        if (rep.max) w.u64(*rep.max);
      });
  if (!r) {
    // Leave the caller's buffer as it was.
    w.buffer().resize(start);
    return r;
  }
  return {};
}

Result<std::vector<uint8_t>> serialize_expr(const Expr& e) {
  auto size = expr_record_size(e);
  if (!size) return std::unexpected(std::move(size.error()));
  std::vector<uint8_t> out;
  out.reserve(*size);
  util::RecordWriter w(out);
  if (auto r = write_expr_record(w, e); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace {

Expr read_expr_at(util::RecordReader& r, size_t depth) {
  if (depth > kMaxExprRecordDepth) {
    util::fail_decode(
        fmt::format("expression record nested deeper than {} levels", kMaxExprRecordDepth));
  }
  uint32_t index = r.variant(kExprVariantCount);
  switch (static_cast<ExprKind>(index)) {
    case ExprKind::U8Seq:
      return Expr::u8seq(r.bytes());
    case ExprKind::U8Class:
      return Expr::u8class(read_u8_set(r));
    case ExprKind::Dfa:
      return Expr::dfa(read_shared_dfa_record(r));
    case ExprKind::Intersect: {
      Expr a = read_expr_at(r, depth + 1);
      Expr b = read_expr_at(r, depth + 1);
      return Expr::intersect(std::move(a), std::move(b));
    }
    case ExprKind::Seq:
    case ExprKind::Choice: {
      uint64_t n = r.len();
      std::vector<Expr> items;
      // Every child takes at least 4 bytes.
      items.reserve(util::RecordReader::reserve_hint(std::min<uint64_t>(n, r.remaining() / 4),
                                                     sizeof(Expr)));
      for (uint64_t i = 0; i < n; ++i) items.push_back(read_expr_at(r, depth + 1));
      return index == static_cast<uint32_t>(ExprKind::Seq) ? Expr::seq(std::move(items))
                                                           : Expr::choice(std::move(items));
    }
    case ExprKind::Exclude: {
      Expr a = read_expr_at(r, depth + 1);
      Expr b = read_expr_at(r, depth + 1);
      return Expr::exclude(std::move(a), std::move(b));
    }
    case ExprKind::Repeat: {
      Expr child = read_expr_at(r, depth + 1);
      uint64_t min = r.u64();
      std::optional<uint64_t> max;
      if (r.tag()) max = r.u64();
      return Expr::repeat(std::move(child), min, max);
    }
    case ExprKind::Shared:
      return Expr::shared(read_expr_at(r, depth + 1));
    case ExprKind::Epsilon:
      return Expr::epsilon();
  }
  return Expr::epsilon();  // unreachable: the index was checked
}

}  // namespace

Expr read_expr_record(util::RecordReader& r) { return read_expr_at(r, 0); }

Result<Expr> deserialize_expr(std::span<const uint8_t> bytes) {
  return util::read_record(bytes, [](util::RecordReader& r) { return read_expr_record(r); });
}

// ---- JSON ---------------------------------------------------------------------

namespace {

constexpr std::string_view kVariantNames[] = {"U8Seq", "U8Class", "Dfa",    "Intersect", "Seq",
                                              "Choice", "Exclude", "Repeat", "Shared",    "Epsilon"};

}  // namespace

Expr expr_from_json_value(const util::JsonValue& v) {
  util::JsonVariant var = util::json_enum(v, kVariantNames);
  switch (static_cast<ExprKind>(var.index)) {
    case ExprKind::U8Seq:
      return Expr::u8seq(util::json_vec(util::json_newtype_variant(var), util::json_u8));
    case ExprKind::U8Class:
      return Expr::u8class(u8_set_from_json(util::json_newtype_variant(var)));
    case ExprKind::Dfa:
      return Expr::dfa(read_shared_dfa_json(util::json_newtype_variant(var)));
    case ExprKind::Intersect: {
      static constexpr std::string_view kFields[] = {"expr", "intersect"};
      util::JsonStruct s(util::json_struct_variant(var), "struct variant Expr::Intersect", kFields);
      Expr a = expr_from_json_value(s.required(0));
      Expr b = expr_from_json_value(s.required(1));
      return Expr::intersect(std::move(a), std::move(b));
    }
    case ExprKind::Seq:
      return Expr::seq(util::json_vec(util::json_newtype_variant(var), expr_from_json_value));
    case ExprKind::Choice:
      return Expr::choice(util::json_vec(util::json_newtype_variant(var), expr_from_json_value));
    case ExprKind::Exclude: {
      static constexpr std::string_view kFields[] = {"expr", "exclude"};
      util::JsonStruct s(util::json_struct_variant(var), "struct variant Expr::Exclude", kFields);
      Expr a = expr_from_json_value(s.required(0));
      Expr b = expr_from_json_value(s.required(1));
      return Expr::exclude(std::move(a), std::move(b));
    }
    case ExprKind::Repeat: {
      static constexpr std::string_view kFields[] = {"expr", "min", "max"};
      util::JsonStruct s(util::json_struct_variant(var), "struct variant Expr::Repeat", kFields);
      Expr child = expr_from_json_value(s.required(0));
      uint64_t min = util::json_u64(s.required(1));
      std::optional<uint64_t> max;
      if (const util::JsonValue* m = s.option(2)) max = util::json_u64(*m);
      return Expr::repeat(std::move(child), min, max);
    }
    case ExprKind::Shared:
      return Expr::shared(expr_from_json_value(util::json_newtype_variant(var)));
    case ExprKind::Epsilon:
      util::json_unit_variant(var);
      return Expr::epsilon();
  }
  return Expr::epsilon();
}

std::expected<Expr, util::JsonError> expr_from_json(std::string_view text) {
  return util::read_json(text, [](const util::JsonValue& v) { return expr_from_json_value(v); });
}

}  // namespace zorvane::lexer
