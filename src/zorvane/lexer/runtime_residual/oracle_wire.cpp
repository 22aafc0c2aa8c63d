#include "zorvane/lexer/runtime_residual/oracle_wire.hpp"

#include <cstring>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/records.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime_store.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {

namespace {

// Stored oracles come from saved constraints, so no more is accepted than
// the construction itself would build (the same state and relation limits)
// and the whole record stays below this many bytes.
constexpr size_t kMaxOracleRecordBytes = size_t{1} << 30;

void write_bools(util::RecordWriter& w, const std::vector<bool>& flags) {
  w.len(flags.size());
  for (bool f : flags) w.boolean(f);
}

std::vector<bool> read_bools(util::RecordReader& r) {
  uint64_t n = r.len();
  std::vector<bool> out;
  out.reserve(util::RecordReader::reserve_hint(n, 1));
  for (uint64_t i = 0; i < n; ++i) out.push_back(r.boolean());
  return out;
}

void read_head(util::RecordReader& r, SparseBoundedCodeOracleWire& w) {
  w.pattern = read_shared_dfa_record(r);
  w.body = read_shared_dfa_record(r);
  w.body_productive = read_bools(r);
  w.prefix = r.bytes();
  w.suffix = r.bytes();
  w.min = r.u64();
  w.max = r.u64();
  w.suffix_accepting = read_bit_set(r);
}

// Everything that later queries index, checked once: the automata and their
// targets (the DFA reader refuses targets beyond the states), flag and bit
// lengths, the relation shapes and the power counts, under the construction's
// size limits. The crossing bounds (min > max) that merging envelopes builds
// are accepted.
bool oracle_is_sound(const BoundedCodeIntersectionOracle& o) {
  const uint64_t p = o.pattern->num_states();
  const uint64_t b = o.body->num_states();
  if (p < 1 || p > kMaxOraclePatternStates || b < 1) return false;
  if (o.body_productive->size() != b || o.completion_relations.size() != b) return false;
  if (o.prefix->empty() || o.suffix->empty()) return false;
  if (o.max == UINT64_MAX) return false;
  uint64_t product = 0, relation_bytes = 0, total = 0;
  const uint64_t bits = bounded_code_count_bits(o.max);
  if (__builtin_mul_overflow(p, b, &product) || product > kMaxOracleProductStates) return false;
  if (__builtin_mul_overflow(p, ((p + 63) / 64) * 8, &relation_bytes) ||
      __builtin_mul_overflow(relation_bytes, b + 2 * bits, &total) ||
      total > kMaxOracleRelationBytes) {
    return false;
  }
  if (o.pattern->has_epsilon_transitions() || o.body->has_epsilon_transitions()) return false;
  if (*o.body_productive != exact_productive_states(*o.body)) return false;
  if (o.suffix_accepting.len() != p) return false;
  if (o.exact_powers.size() != bits || o.prefix_sums.size() != bits) return false;
  for (const auto& rel : o.completion_relations) {
    if (rel && !rel->valid_for(p)) return false;
  }
  for (const auto& rel : o.exact_powers) {
    if (!rel.valid_for(p)) return false;
  }
  for (const auto& rel : o.prefix_sums) {
    if (!rel.valid_for(p)) return false;
  }
  return true;
}

std::optional<BoundedCodeIntersectionOracle> decode_dense(std::span<const uint8_t> bytes) {
  auto decoded = util::read_record(bytes, [](util::RecordReader& r) {
    SparseBoundedCodeOracleWire head;
    read_head(r, head);
    BoundedCodeIntersectionOracle o;
    o.pattern = std::move(head.pattern);
    o.body = std::move(head.body);
    o.body_productive = std::make_shared<const std::vector<bool>>(std::move(head.body_productive));
    o.prefix = std::make_shared<const std::vector<uint8_t>>(std::move(head.prefix));
    o.suffix = std::make_shared<const std::vector<uint8_t>>(std::move(head.suffix));
    o.min = head.min;
    o.max = head.max;
    o.suffix_accepting = std::move(head.suffix_accepting);
    uint64_t n = r.len();
    for (uint64_t i = 0; i < n; ++i) {
      if (r.tag()) {
        o.completion_relations.emplace_back(read_dense_relation(r));
      } else {
        o.completion_relations.emplace_back();
      }
    }
    n = r.len();
    for (uint64_t i = 0; i < n; ++i) o.exact_powers.push_back(read_dense_relation(r));
    n = r.len();
    for (uint64_t i = 0; i < n; ++i) o.prefix_sums.push_back(read_dense_relation(r));
    return o;
  });
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::optional<SparseBoundedCodeOracleWire> SparseBoundedCodeOracleWire::from_oracle(
    const BoundedCodeIntersectionOracle& o) {
  SparseBoundedCodeOracleWire w;
  w.pattern = o.pattern;
  w.body = o.body;
  w.body_productive = *o.body_productive;
  w.prefix = *o.prefix;
  w.suffix = *o.suffix;
  w.min = o.min;
  w.max = o.max;
  w.suffix_accepting = o.suffix_accepting;
  for (const auto& rel : o.completion_relations) {
    if (!rel) {
      w.completion_relations.emplace_back();
      continue;
    }
    auto wire = SparseBoolRelationWire::from_relation(*rel);
    if (!wire) return std::nullopt;
    w.completion_relations.emplace_back(std::move(*wire));
  }
  for (const auto& rel : o.exact_powers) {
    auto wire = SparseBoolRelationWire::from_relation(rel);
    if (!wire) return std::nullopt;
    w.exact_powers.push_back(std::move(*wire));
  }
  for (const auto& rel : o.prefix_sums) {
    auto wire = SparseBoolRelationWire::from_relation(rel);
    if (!wire) return std::nullopt;
    w.prefix_sums.push_back(std::move(*wire));
  }
  return w;
}

std::optional<BoundedCodeIntersectionOracle> SparseBoundedCodeOracleWire::into_oracle(
    SparseBoundedCodeOracleWire w) {
  if (!w.pattern || !w.body) return std::nullopt;
  const uint64_t n = w.pattern->num_states();
  BoundedCodeIntersectionOracle o;
  for (auto& rel : w.completion_relations) {
    if (!rel) {
      o.completion_relations.emplace_back();
      continue;
    }
    auto r = SparseBoolRelationWire::into_relation(std::move(*rel), n);
    if (!r) return std::nullopt;
    o.completion_relations.emplace_back(std::move(*r));
  }
  for (auto& rel : w.exact_powers) {
    auto r = SparseBoolRelationWire::into_relation(std::move(rel), n);
    if (!r) return std::nullopt;
    o.exact_powers.push_back(std::move(*r));
  }
  for (auto& rel : w.prefix_sums) {
    auto r = SparseBoolRelationWire::into_relation(std::move(rel), n);
    if (!r) return std::nullopt;
    o.prefix_sums.push_back(std::move(*r));
  }
  o.pattern = std::move(w.pattern);
  o.body = std::move(w.body);
  o.body_productive = std::make_shared<const std::vector<bool>>(std::move(w.body_productive));
  o.prefix = std::make_shared<const std::vector<uint8_t>>(std::move(w.prefix));
  o.suffix = std::make_shared<const std::vector<uint8_t>>(std::move(w.suffix));
  o.min = w.min;
  o.max = w.max;
  o.suffix_accepting = std::move(w.suffix_accepting);
  return o;
}

Result<std::vector<uint8_t>> serialize_bounded_code_oracle(
    const BoundedCodeIntersectionOracle& oracle) {
  auto wire = SparseBoundedCodeOracleWire::from_oracle(oracle);
  if (!wire) {
    return std::unexpected(Error::internal_invariant("bounded-code oracle is within sparse wire limits"));
  }
  std::vector<uint8_t> out(std::begin(kBoundedCodeOracleMagic), std::end(kBoundedCodeOracleMagic));
  util::RecordWriter w(out);
  if (!write_dfa_record(w, *wire->pattern) || !write_dfa_record(w, *wire->body)) {
    return std::unexpected(
        Error::internal_invariant("bounded-code sparse oracle serialization should succeed"));
  }
  write_bools(w, wire->body_productive);
  w.bytes(wire->prefix);
  w.bytes(wire->suffix);
  w.u64(wire->min);
  w.u64(wire->max);
  write_record(w, wire->suffix_accepting);
  w.len(wire->completion_relations.size());
  for (const auto& rel : wire->completion_relations) {
    w.tag(rel.has_value());
    if (rel) rel->write(w);
  }
  w.len(wire->exact_powers.size());
  for (const auto& rel : wire->exact_powers) rel.write(w);
  w.len(wire->prefix_sums.size());
  for (const auto& rel : wire->prefix_sums) rel.write(w);
  return out;
}

std::optional<BoundedCodeIntersectionOracle> decode_bounded_code_oracle(
    std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxOracleRecordBytes) return std::nullopt;
  std::optional<BoundedCodeIntersectionOracle> oracle;
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), kBoundedCodeOracleMagic, 4) == 0) {
    auto wire = util::read_record(bytes.subspan(4), [](util::RecordReader& r) {
      SparseBoundedCodeOracleWire w;
      read_head(r, w);
      uint64_t n = r.len();
      for (uint64_t i = 0; i < n; ++i) {
        if (r.tag()) {
          w.completion_relations.emplace_back(SparseBoolRelationWire::read(r));
        } else {
          w.completion_relations.emplace_back();
        }
      }
      n = r.len();
      for (uint64_t i = 0; i < n; ++i) w.exact_powers.push_back(SparseBoolRelationWire::read(r));
      n = r.len();
      for (uint64_t i = 0; i < n; ++i) w.prefix_sums.push_back(SparseBoolRelationWire::read(r));
      return w;
    });
    if (!wire) return std::nullopt;
    oracle = SparseBoundedCodeOracleWire::into_oracle(std::move(*wire));
  } else {
    oracle = decode_dense(bytes);
  }
  if (!oracle || !oracle_is_sound(*oracle)) return std::nullopt;
  return oracle;
}

// ---- Runtime side ----

Result<std::vector<uint8_t>> VirtualResidualRuntime::serialized_bounded_code_oracle() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  if (!store_->liveness_oracle) {
    return std::unexpected(
        Error::internal_invariant("Static residual projection requires bounded-code oracle"));
  }
  return serialize_bounded_code_oracle(*store_->liveness_oracle);
}

std::optional<BoundedCodeIntersectionOracle> VirtualResidualRuntime::oracle_snapshot() const {
  std::lock_guard<std::mutex> lock(store_->mutex);
  if (!store_->liveness_oracle) return std::nullopt;
  BoundedCodeIntersectionOracle copy;
  const auto& o = *store_->liveness_oracle;
  copy.pattern = o.pattern;
  copy.body = o.body;
  copy.body_productive = o.body_productive;
  copy.prefix = o.prefix;
  copy.suffix = o.suffix;
  copy.min = o.min;
  copy.max = o.max;
  copy.suffix_accepting = o.suffix_accepting;
  copy.completion_relations = o.completion_relations;
  copy.exact_powers = o.exact_powers;
  copy.prefix_sums = o.prefix_sums;
  return copy;
}

std::optional<std::shared_ptr<VirtualResidualRuntime>>
VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(
    const Expr& expr, std::span<const uint8_t> bytes, VirtualResidualRuntimeParams params) {
  if (!ResidualRuntimeAccess::params_valid(params)) return std::nullopt;
  auto built = ResidualArena::from_expr(expr);
  if (!built) return std::nullopt;
  auto oracle = decode_bounded_code_oracle(bytes);
  if (!oracle) return std::nullopt;

  params.preserve_oracle_coordinate = true;
  auto runtime = ResidualRuntimeAccess::make();
  ResidualRuntimeAccess::init_fixed(*runtime, params);
  auto store = std::make_unique<ResidualRuntimeStore>(std::move(built->first));
  store->root = built->second;
  const uint32_t root = store->root;
  ResidualRuntimeAccess::set_root_has_future(*runtime, store->arena.conservative_has_future(root));
  store->state_by_residual.assign(size_t{root} + 1, kNoState);
  store->state_by_residual[root] = params.root_state;
  store->oracle_coordinates.assign(store->arena.size(), BoundedCodeOracleSlot{});
  store->oracle_futures.assign(store->arena.size(), std::nullopt);
  store->oracle_coordinates[root].value = BoundedCodeOracleCoordinate::start();
  store->state_by_residual_coordinate.emplace(
      std::make_pair(root, BoundedCodeOracleCoordinate::start()), params.root_state);
  store->coordinate_by_state.emplace(params.root_state, BoundedCodeOracleCoordinate::start());
  store->oracle_byte_to_class = oracle->byte_to_class_map();
  store->oracle_language_finite = dfa_language_is_finite(*oracle->body);
  store->liveness_oracle = std::move(oracle);
  ResidualRuntimeAccess::set_store(*runtime, std::move(store));
  return runtime;
}

std::optional<std::shared_ptr<VirtualResidualRuntime>> VirtualResidualRuntime::new_from_oracle_bytes(
    const Expr& expr, std::span<const uint8_t> bytes, VirtualResidualRuntimeParams params) {
  auto runtime = new_preserving_oracle_coordinate_from_oracle_bytes(expr, bytes, params);
  if (!runtime) return std::nullopt;
  ResidualRuntimeAccess::set_preserve(**runtime, false);
  ResidualRuntimeStore& store = ResidualRuntimeAccess::store(**runtime);
  store.state_by_residual_coordinate.clear();
  store.coordinate_by_state.clear();
  store.oracle_future_by_state.clear();
  return runtime;
}

}  // namespace zorvane::lexer
