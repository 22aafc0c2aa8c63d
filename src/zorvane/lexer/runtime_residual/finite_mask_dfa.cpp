#include "zorvane/lexer/runtime_residual/finite_mask_dfa.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::lexer {

namespace {

using Clock = std::chrono::steady_clock;
using Env = BoundedCodeEnvelopeState;
constexpr uint32_t kUnset = 0xFFFFFFFFu;

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

bool is_accepting_done(const BoundedCodeIntersectionOracle& o, const BoundedCodeOracleCoordinate& x) {
  return std::holds_alternative<Env::Done>(x.envelope.value) &&
         x.pattern_state < o.pattern_state_count() &&
         !o.pattern->states()[x.pattern_state].finalizers.is_empty();
}

}  // namespace

std::optional<uint32_t> FiniteMaskLayout::coordinate_local_state(
    const BoundedCodeOracleCoordinate& x) const {
  const uint64_t p = x.pattern_state;
  if (p >= pattern_states) return std::nullopt;
  uint64_t key = 0;
  if (const auto* pre = std::get_if<Env::Prefix>(&x.envelope.value)) {
    if (pre->next >= prefix_len) return std::nullopt;
    key = pre->next * pattern_states + p;
  } else if (const auto* body = std::get_if<Env::Body>(&x.envelope.value)) {
    if (body->completed > mask_max || body->body_state >= body_states) return std::nullopt;
    key = body_base + body->completed * completed_stride + uint64_t{body->body_state} * pattern_states + p;
  } else if (const auto* suf = std::get_if<Env::Suffix>(&x.envelope.value)) {
    if (suf->next == 0 || suf->next >= suffix_len) return std::nullopt;
    key = body_base + suffix_base + (suf->next - 1) * pattern_states + p;
  } else {
    key = body_base + suffix_base + done_base + p;
  }
  if (key > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(key);
}

std::optional<FiniteMaskLayout> finite_mask_layout(const BoundedCodeIntersectionOracle& o,
                                                   uint64_t mask_max) {
  if (mask_max < o.min || mask_max > o.max || mask_max == UINT64_MAX) return std::nullopt;
  FiniteMaskLayout l;
  l.pattern_states = o.pattern_state_count();
  l.body_states = o.body_state_count();
  l.prefix_len = o.prefix->size();
  l.suffix_len = o.suffix->size();
  l.mask_max = mask_max;
  if (!checked_mul(l.prefix_len, l.pattern_states, l.body_base) ||
      !checked_mul(l.pattern_states, l.body_states, l.completed_stride) ||
      !checked_mul(l.completed_stride, mask_max + 1, l.suffix_base) ||
      !checked_mul(l.suffix_len == 0 ? 0 : l.suffix_len - 1, l.pattern_states, l.done_base)) {
    return std::nullopt;
  }
  return l;
}

std::optional<uint64_t> finite_mask_dense_state_count(const BoundedCodeIntersectionOracle& o,
                                                      uint64_t mask_max) {
  auto l = finite_mask_layout(o, mask_max);
  if (!l) return std::nullopt;
  uint64_t n = 0;
  if (!checked_add(l->body_base, l->suffix_base, n) || !checked_add(n, l->done_base, n) ||
      !checked_add(n, l->pattern_states, n)) {
    return std::nullopt;
  }
  return n;
}

std::vector<FiniteMaskBodyTransition> finite_mask_body_row(
    const BoundedCodeIntersectionOracle& o, uint32_t p, uint32_t s, const ByteClasses& classes,
    const FiniteMaskClassTransitions& tables) {
  std::vector<FiniteMaskBodyTransition> row;
  const uint64_t c = classes.size();
  const DFA& body = *o.body;
  for (uint64_t n = 0; n < c; ++n) {
    ZORVANE_ASSERT(!classes[n].empty(), "byte class {} has no member", n);
    const uint8_t r = classes[n][0];
    const uint64_t index = uint64_t{p} * c + n;
    ZORVANE_ASSERT(index < tables.pattern.size(), "pattern class index {} beyond table", index);
    const uint32_t q = tables.pattern[index];
    if (q == kNoClassTransition) continue;
    ZORVANE_ASSERT(!o.suffix->empty(), "bounded-code suffix must not be empty");
    const bool enters_suffix = s == 0 && r == (*o.suffix)[0];
    std::optional<uint32_t> t;
    if (tables.body) {
      const uint64_t bi = uint64_t{s} * c + n;
      ZORVANE_ASSERT(bi < tables.body->size(), "body class index {} beyond table", bi);
      if ((*tables.body)[bi] != kNoClassTransition) t = (*tables.body)[bi];
    } else if (s < body.num_states()) {
      t = body.step(s, r);
    }
    const auto cls = static_cast<uint8_t>(n);
    if (t && !body.states()[*t].finalizers.is_empty()) {
      row.push_back({q, 0, cls, true, enters_suffix});
    } else if (t && (*o.body_productive)[*t]) {
      row.push_back({q, *t, cls, false, enters_suffix});
    } else if (enters_suffix) {
      row.push_back({q, kUnset, cls, false, true});
    }
  }
  return row;
}

std::optional<FiniteMaskDfa> finite_mask_dfa(const BoundedCodeIntersectionOracle& o,
                                             uint64_t mask_max, FiniteMaskExpansion expansion) {
  const bool profile = util::switches::profile_tokenizer_timing();
  const auto t_total = Clock::now();
  auto dense = finite_mask_dense_state_count(o, mask_max);
  if (!dense || *dense < 1 || *dense > kMaxFiniteMaskDenseStates) return std::nullopt;
  // A reduced oracle (no powers) cannot seed the folded counts.
  if (o.max == UINT64_MAX || o.exact_powers.size() < bounded_code_count_bits(o.max) ||
      o.prefix_sums.size() < bounded_code_count_bits(o.max)) {
    return std::nullopt;
  }
  const FiniteMaskLayout layout = *finite_mask_layout(o, mask_max);
  const uint64_t P = layout.pattern_states;
  const uint64_t B = layout.body_states;
  const ByteClasses classes = bounded_code_byte_classes(*o.pattern, *o.body, *o.prefix, *o.suffix);
  const uint64_t C = classes.size();
  const uint64_t W = mask_max > o.min ? mask_max - o.min - 1 : 0;

  std::optional<uint32_t> s0 = 0;
  for (uint8_t b : *o.prefix) {
    s0 = o.pattern->step(*s0, b);
    if (!s0) return std::nullopt;
  }
  BitSet start_set(P);
  start_set.set(*s0);

  const auto t_seeds = Clock::now();
  std::vector<std::pair<uint64_t, BitSet>> seeds;
  for (uint64_t k = 0; k < o.min; ++k) {
    BitSet e = o.apply_exact_count(start_set, k);
    if (!e.is_empty()) seeds.emplace_back(k, std::move(e));
  }
  if (!(W >= o.max || o.max - W - 1 < o.min)) {
    BitSet t = o.apply_exact_count(start_set, o.min);
    if (!t.is_empty()) {
      BitSet u = o.apply_up_to(std::move(t), o.max - W - 1 - o.min);
      if (!u.is_empty()) seeds.emplace_back(o.min, std::move(u));
    }
  }
  const uint64_t top_from = std::max(W >= o.max ? 0 : o.max - W, o.min);
  for (uint64_t c = top_from; c <= o.max; ++c) {
    if (mask_max < o.max - c) return std::nullopt;
    BitSet e = o.apply_exact_count(start_set, c);
    if (!e.is_empty()) seeds.emplace_back(mask_max - (o.max - c), std::move(e));
    if (c == UINT64_MAX) break;
  }

  std::vector<uint32_t> dense_map(*dense, kUnset);
  std::vector<BoundedCodeOracleCoordinate> coords;
  auto intern = [&](const BoundedCodeOracleCoordinate& x) -> std::optional<uint32_t> {
    auto key = layout.coordinate_local_state(x);
    if (!key) return std::nullopt;
    if (dense_map[*key] != kUnset) return dense_map[*key];
    if (coords.size() >= UINT32_MAX) return std::nullopt;
    dense_map[*key] = static_cast<uint32_t>(coords.size());
    coords.push_back(x);
    return dense_map[*key];
  };
  if (!intern(BoundedCodeOracleCoordinate::start())) return std::nullopt;
  for (const auto& [label, set] : seeds) {
    for (uint64_t p : set.iter_ones()) {
      if (p > UINT32_MAX) return std::nullopt;
      if (!intern({static_cast<uint32_t>(p), Env{Env::Body{label, 0}}})) return std::nullopt;
    }
  }
  const size_t seed_count = coords.size();
  const double seeds_ms = util::ms_since(t_seeds);

  const auto t_expand = Clock::now();
  auto tables = FiniteMaskClassTransitions::new_(*o.pattern, *o.body, classes);
  if (!tables) return std::nullopt;
  DFA dfa = DFA::new_(0);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, U8Set::full());
  BitSet accept_set(1);
  accept_set.set(0);
  auto ensure_state = [&](uint32_t i) {
    while (dfa.num_states() <= i) dfa.add_state();
  };
  auto set_metadata = [&](uint32_t i, bool accepting) {
    ensure_state(i);
    dfa.overwrite_state_metadata(i, accepting ? accept_set : BitSet(1), BitSet(1));
  };
  // Adds the transition i -> target on class n; false when out of ids.
  auto add = [&](uint32_t i, uint8_t n, const BoundedCodeOracleCoordinate& target) -> bool {
    if (target.pattern_state >= P || !layout.coordinate_local_state(target)) return true;
    auto id = intern(target);
    if (!id) return false;
    ensure_state(*id);
    dfa.add_transition(i, n, *id);
    return true;
  };

  bool parallel = false;
  if (expansion == FiniteMaskExpansion::Parallel) {
    parallel = true;
  } else if (expansion == FiniteMaskExpansion::Automatic && mask_max >= o.max) {
    parallel = true;
    if (!o.exact_powers.empty()) {
      for (uint64_t p = 0; p < P && parallel; ++p) {
        auto row = o.exact_powers[0].row_bitset(p);
        if (row && row->contains(p)) parallel = false;
      }
    }
  }

  std::vector<uint32_t> body_row_index;
  std::vector<std::vector<FiniteMaskBodyTransition>> body_rows;
  if (!parallel) {
    body_row_index.assign(P * B, kUnset);
    for (uint32_t i = 0; i < coords.size(); ++i) {
      const BoundedCodeOracleCoordinate x = coords[i];
      set_metadata(i, is_accepting_done(o, x));
      if (const auto* body = std::get_if<Env::Body>(&x.envelope.value)) {
        uint32_t& slot = body_row_index[x.pattern_state + uint64_t{body->body_state} * P];
        if (slot == kUnset) {
          if (body_rows.size() >= UINT32_MAX) return std::nullopt;
          slot = static_cast<uint32_t>(body_rows.size());
          body_rows.push_back(finite_mask_body_row(o, x.pattern_state, body->body_state, classes, *tables));
        }
        for (const auto& rec : body_rows[slot]) {
          BoundedCodeOracleCoordinate target{rec.pattern_target, Env{Env::Done{}}};
          if (body->completed >= o.min && rec.enters_suffix) {
            if (o.suffix->size() != 1) target.envelope.value = Env::Suffix{1};
          } else if (body->completed >= mask_max || rec.body_target == kUnset) {
            continue;
          } else {
            target.envelope.value =
                Env::Body{body->completed + (rec.completes_code ? 1 : 0), rec.body_target};
          }
          if (!add(i, rec.cls, target)) return std::nullopt;
        }
      } else {
        for (uint64_t n = 0; n < C; ++n) {
          ZORVANE_ASSERT(!classes[n].empty(), "byte class {} has no member", n);
          auto target = o.step_coordinate_class(x, classes[n][0], n, mask_max, *tables);
          if (target && !add(i, static_cast<uint8_t>(n), *target)) return std::nullopt;
        }
      }
    }
  } else {
    struct Slot {
      bool accepting = false;
      std::vector<std::optional<BoundedCodeOracleCoordinate>> targets;
    };
    size_t next = 0;
    while (next < coords.size()) {
      const size_t batch = std::min<size_t>(1024, coords.size() - next);
      std::vector<Slot> slots(batch);
      // Isolated: callers may hold a runtime's store lock around this call,
      // and a worker must not pick up an outside task that waits on it.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t{0}, batch, [&](size_t k) {
          const BoundedCodeOracleCoordinate& x = coords[next + k];
          Slot& slot = slots[k];
          slot.accepting = is_accepting_done(o, x);
          slot.targets.resize(std::max<uint64_t>(C, 1));
          for (uint64_t n = 0; n < C; ++n) {
            auto t = o.step_coordinate_class(x, classes[n][0], n, mask_max, *tables);
            if (t && t->pattern_state < P && layout.coordinate_local_state(*t)) slot.targets[n] = t;
          }
        });
      });
      for (size_t k = 0; k < batch; ++k) {
        const uint32_t i = static_cast<uint32_t>(next + k);
        set_metadata(i, slots[k].accepting);
        for (uint64_t n = 0; n < C; ++n) {
          if (slots[k].targets[n] && !add(i, static_cast<uint8_t>(n), *slots[k].targets[n])) {
            return std::nullopt;
          }
        }
      }
      next += batch;
    }
  }
  const size_t sparse_states = dfa.num_states();
  const double expand_ms = util::ms_since(t_expand);

  auto start_key = layout.coordinate_local_state(BoundedCodeOracleCoordinate::start());
  if (!start_key || dense_map[*start_key] == kUnset) return std::nullopt;
  const auto t_min = Clock::now();
  auto [minimal, mapping] = minimize_with_state_mapping_preserve_unreachable(std::move(dfa));
  const double minimize_ms = util::ms_since(t_min);
  const uint32_t start = mapping[dense_map[*start_key]];
  if (start == kUnset) return std::nullopt;

  std::array<uint8_t, 256> byte_to_class{};
  std::vector<SharedByteList> class_members;
  for (uint64_t i = 0; i < C; ++i) {
    if (i >= 256) return std::nullopt;
    class_members.push_back(std::make_shared<const std::vector<uint8_t>>(classes[i]));
    for (uint8_t b : classes[i]) byte_to_class[b] = static_cast<uint8_t>(i);
  }
  std::vector<uint8_t> entry_classes;
  std::vector<uint32_t> entry_targets;
  std::vector<uint32_t> row_offsets{0};
  uint64_t expanded = 0;
  for (const DFAState& st : minimal.states()) {
    for (const auto& [label, target] : st.transitions) {
      if (label >= C) return std::nullopt;
      entry_classes.push_back(label);
      entry_targets.push_back(target);
      if (!checked_add(expanded, classes[label].size(), expanded)) return std::nullopt;
    }
    if (entry_classes.size() > UINT32_MAX) return std::nullopt;
    row_offsets.push_back(static_cast<uint32_t>(entry_classes.size()));
  }
  // The segment holds the transitions; the automaton keeps states and sets.
  for (DFAState& st : minimal.states_mut()) st.transitions.clear();
  if (minimal.num_states() > UINT32_MAX) return std::nullopt;
  CompressedTransitionSegment segment = CompressedTransitionSegment::from_rows(
      0, byte_to_class, std::move(class_members), std::move(row_offsets),
      CompressedTransitionEntries::from_parts(std::move(entry_classes), std::move(entry_targets)));
  ZORVANE_ASSERT(segment.expanded_transition_count == expanded, "finite mask segment count drifted");

  const auto t_remap = Clock::now();
  for (uint32_t& entry : dense_map) {
    if (entry != kUnset) entry = mapping[entry];
  }
  const double remap_ms = util::ms_since(t_remap);
  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][residual_mask_symbolic_sources] dense_states={} seeds={} "
               "sparse_states={} minimized_states={} byte_classes={} full_max={} mask_max={} "
               "cached_body_pairs={} seeds_ms={:.3} expand_ms={:.3} minimize_ms={:.3} "
               "remap_ms={:.3} total_ms={:.3}\n",
               *dense, seed_count, sparse_states, minimal.num_states(), C, o.max, mask_max,
               body_rows.size(), seeds_ms, expand_ms, minimize_ms, remap_ms, util::ms_since(t_total));
  }
  return FiniteMaskDfa{std::move(minimal), std::move(segment), start, std::move(dense_map)};
}

std::optional<PreparedBoundedCodeMaskComponent> PreparedBoundedCodeMaskComponent::prepare(
    const Expr& expr) {
  const bool profile = util::switches::profile_tokenizer_timing();
  const auto t = Clock::now();
  auto oracle = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expr, true);
  if (!oracle) return std::nullopt;
  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][bounded_code_mask_prepare] oracle_ms={:.3} body_states={} "
               "pattern_states={} min={} max={}\n",
               util::ms_since(t), oracle->body_state_count(), oracle->pattern_state_count(), oracle->min,
               oracle->max);
  }
  return PreparedBoundedCodeMaskComponent(std::move(*oracle));
}

std::optional<std::pair<DFA, uint32_t>>
PreparedBoundedCodeMaskComponent::finish_for_vocab_conservative(uint64_t max_token_bytes) && {
  const auto started = Clock::now();
  auto shortest = oracle_.body->min_match_byte_len();
  const uint64_t w = shortest && *shortest > 1 ? *shortest : 1;
  uint64_t crossed = max_token_bytes / w + (max_token_bytes % w != 0 ? 1 : 0);
  crossed = crossed == UINT64_MAX ? UINT64_MAX : crossed + 1;
  return std::move(*this).finish_with_crossed_boundaries(crossed, started, 0.0);
}

std::optional<std::pair<DFA, uint32_t>>
PreparedBoundedCodeMaskComponent::finish_with_crossed_boundaries(uint64_t crossed,
                                                                 Clock::time_point started,
                                                                 double horizon_ms) && {
  const bool profile = util::switches::profile_tokenizer_timing();
  BoundedCodeIntersectionOracle oracle = std::move(oracle_);
  const uint64_t p = oracle.pattern_state_count();
  uint64_t window = 0, sum = 0;
  if (!checked_add(crossed, p, window) || !checked_add(window, 1, window) ||
      !checked_add(oracle.min, window, sum) || !checked_add(sum, 1, sum)) {
    return std::nullopt;
  }
  const uint64_t mask_max = std::min(sum, oracle.max);
  const auto t = Clock::now();
  auto built = finite_mask_dfa(oracle, mask_max);
  if (!built) return std::nullopt;
  // Byte transitions written from the class rows into the automaton, which
  // holds exactly the segment's states.
  built->segment.materialize_into_dfa(built->dfa);
  const double finite_ms = util::ms_since(t);
  if (profile) {
    fmt::print(stderr,
               "[zorvane/profile][bounded_code_mask_component] oracle_ms=0.000 horizon_ms={:.3} "
               "finite_ms={:.3} body_states={} pattern_states={} min={} max={} mask_max={} "
               "total_ms={:.3}\n",
               horizon_ms, finite_ms, oracle.body_state_count(), p, oracle.min, oracle.max, mask_max,
               util::ms_since(started));
  }
  return std::make_pair(std::move(built->dfa), built->start);
}

}  // namespace zorvane::lexer
