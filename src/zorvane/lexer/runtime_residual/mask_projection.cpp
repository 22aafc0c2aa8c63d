#include "zorvane/lexer/runtime_residual/mask_projection.hpp"

#include <deque>

#include "fmt/format.h"
#include "zorvane/lexer/runtime_residual/residual_runtime_store.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/saturating.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Env = BoundedCodeEnvelopeState;
using Lock = std::lock_guard<std::mutex>;

bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// The fold of one projection or direct-coordinate key.
struct Stencil {
  uint64_t p, b, prefix_len, suffix_len, min, full_max, mask_max, crossed;
};

Stencil stencil_of(const BoundedCodeIntersectionOracle& o, uint64_t mask_max, uint64_t window) {
  return {o.pattern_state_count(), o.body_state_count(), o.prefix->size(), o.suffix->size(),
          o.min,                   o.max,                mask_max,         window};
}

std::optional<uint32_t> fold_key(const Stencil& s, const BoundedCodeOracleCoordinate& x) {
  const uint64_t p = x.pattern_state;
  if (p >= s.p || s.mask_max == UINT64_MAX) return std::nullopt;
  uint64_t body_base, stride, suffix_base, done_base;
  if (!mul_ok(s.prefix_len, s.p, body_base) || !mul_ok(s.b, s.p, stride) ||
      !mul_ok(s.mask_max + 1, stride, suffix_base) ||
      !mul_ok(s.suffix_len == 0 ? 0 : s.suffix_len - 1, s.p, done_base)) {
    return std::nullopt;
  }
  uint64_t key = 0, t = 0;
  if (const auto* pre = std::get_if<Env::Prefix>(&x.envelope.value)) {
    if (pre->next >= s.prefix_len || !mul_ok(pre->next, s.p, t) || !add_ok(t, p, key)) {
      return std::nullopt;
    }
  } else if (const auto* body = std::get_if<Env::Body>(&x.envelope.value)) {
    const uint64_t c = body->completed;
    if (body->body_state >= s.b || c > s.full_max) return std::nullopt;
    uint64_t label;
    if (c < s.min) {
      label = c;
    } else if (s.full_max - c > s.crossed) {
      label = s.min;
    } else {
      if (s.mask_max < s.full_max - c) return std::nullopt;
      label = c + s.mask_max - s.full_max;
    }
    if (label > s.mask_max) return std::nullopt;
    uint64_t a, bpart;
    if (!mul_ok(label, stride, a) || !mul_ok(body->body_state, s.p, bpart) ||
        !add_ok(body_base, a, key) || !add_ok(key, bpart, key) || !add_ok(key, p, key)) {
      return std::nullopt;
    }
  } else if (const auto* suf = std::get_if<Env::Suffix>(&x.envelope.value)) {
    if (suf->next == 0 || suf->next >= s.suffix_len || !mul_ok(suf->next - 1, s.p, t) ||
        !add_ok(body_base, suffix_base, key) || !add_ok(key, t, key) || !add_ok(key, p, key)) {
      return std::nullopt;
    }
  } else if (!add_ok(body_base, suffix_base, key) || !add_ok(key, done_base, key) ||
             !add_ok(key, p, key)) {
    return std::nullopt;
  }
  if (key > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(key);
}

// ceil(max_token_bytes / w) + 1 with w the body's shortest code (at least 1);
// none when the body accepts nothing.
std::optional<uint64_t> crossed_for(const BoundedCodeIntersectionOracle& o, uint64_t max_token_bytes) {
  auto shortest = o.body->min_match_byte_len();
  if (!shortest) return std::nullopt;
  const uint64_t w = *shortest >= 2 ? *shortest : 1;
  const uint64_t q = max_token_bytes / w + (max_token_bytes % w != 0 ? 1 : 0);
  return util::sat_add(q, 1);
}

// Read at every call: trimmed, exactly "1", "on", "yes" or "true" disables.
bool compact_window_disabled() {
  auto value = util::switches::disable_compact_finite_future_witness();
  if (!value) return false;
  std::string_view v = util::trim_ascii(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<uint64_t> mask_max_for(const BoundedCodeIntersectionOracle& o, uint64_t window) {
  uint64_t sum;
  if (!add_ok(o.min, window, sum) || sum == UINT64_MAX) return std::nullopt;
  return std::min(sum + 1, o.max);
}

VirtualResidualMaskProjection make_projection(std::shared_ptr<VirtualResidualRuntime> rt,
                                              const BoundedCodeIntersectionOracle& o,
                                              uint32_t state_offset, uint64_t mask_max,
                                              uint64_t window, std::vector<uint32_t> map) {
  VirtualResidualMaskProjection p;
  p.runtime = std::move(rt);
  p.state_offset = state_offset;
  p.pattern_states = o.pattern_state_count();
  p.body_states = o.body_state_count();
  p.prefix_len = o.prefix->size();
  p.suffix_len = o.suffix->size();
  p.min = o.min;
  p.full_max = o.max;
  p.mask_max = mask_max;
  p.crossed_boundaries = window;
  p.local_to_mask_state = std::make_shared<const std::vector<uint32_t>>(std::move(map));
  return p;
}

std::optional<std::pair<uint32_t, uint32_t>> key_with_stencil(
    const VirtualResidualRuntime& rt, const VirtualResidualDirectCoordinate& direct,
    const BoundedCodeIntersectionOracle& o, uint64_t window) {
  if (util::sat_add(window, 1) < o.min) return std::nullopt;
  auto mask_max = mask_max_for(o, window);
  if (!mask_max) return std::nullopt;
  auto key = fold_key(stencil_of(o, *mask_max, window), direct.coordinate);
  if (!key) return std::nullopt;
  return std::make_pair(rt.runtime_index(), *key);
}

}  // namespace

std::optional<uint32_t> VirtualResidualMaskProjection::local_state_for_coordinate(
    const BoundedCodeOracleCoordinate& x) const {
  return fold_key({pattern_states, body_states, prefix_len, suffix_len, min, full_max, mask_max,
                   crossed_boundaries},
                  x);
}

std::string VirtualResidualMaskProjection::observation_descriptor() const {
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  w.u32(runtime->terminal());
  w.u32(state_offset);
  for (uint64_t v : {pattern_states, body_states, prefix_len, suffix_len, min, full_max, mask_max,
                     crossed_boundaries}) {
    w.u64(v);
  }
  w.len(local_to_mask_state->size());
  for (uint32_t v : *local_to_mask_state) w.u32(v);
  return std::string(out.begin(), out.end());
}

bool operator==(const FiniteMaskProjectionLanguageKey& a, const FiniteMaskProjectionLanguageKey& b) {
  auto same_dfa = [](const auto& x, const auto& y) { return x == y || (x && y && *x == *y); };
  auto same_bytes = [](const auto& x, const auto& y) { return x == y || (x && y && *x == *y); };
  return same_dfa(a.pattern, b.pattern) && same_dfa(a.body, b.body) &&
         same_bytes(a.prefix, b.prefix) && same_bytes(a.suffix, b.suffix) && a.min == b.min &&
         a.max == b.max;
}

std::optional<VirtualResidualMaskProjection> VirtualResidualMaskProjection::clone_for_equivalent_runtime(
    std::shared_ptr<VirtualResidualRuntime> other) const {
  if (!other) return std::nullopt;
  auto mine = finite_mask_projection_language_key(*runtime);
  if (!mine) return std::nullopt;
  auto theirs = finite_mask_projection_language_key(*other);
  if (!theirs || !(*mine == *theirs)) return std::nullopt;
  VirtualResidualMaskProjection copy = *this;
  copy.runtime = std::move(other);
  return copy;
}

void VirtualResidualMaskProjectionArtifact::write(util::RecordWriter& w) const {
  w.u32(terminal);
  w.u32(state_offset);
  w.len(local_to_mask_state.size());
  for (uint32_t v : local_to_mask_state) w.u32(v);
  w.bytes(oracle_bytes);
}

VirtualResidualMaskProjectionArtifact VirtualResidualMaskProjectionArtifact::read(
    util::RecordReader& r) {
  VirtualResidualMaskProjectionArtifact a;
  a.terminal = r.u32();
  a.state_offset = r.u32();
  uint64_t n = r.len();
  a.local_to_mask_state.reserve(util::RecordReader::reserve_hint(n, 4));
  for (uint64_t i = 0; i < n; ++i) a.local_to_mask_state.push_back(r.u32());
  a.oracle_bytes = r.bytes();
  return a;
}

std::optional<FiniteMaskProjectionBuild> build_finite_mask_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t max_token_bytes,
    uint32_t state_offset) {
  std::optional<uint64_t> crossed;
  {
    ResidualRuntimeStore& s = ResidualRuntimeAccess::store(*runtime);
    Lock lock(s.mutex);
    if (!s.liveness_oracle) return std::nullopt;
    crossed = crossed_for(*s.liveness_oracle, max_token_bytes);
  }
  if (!crossed) return std::nullopt;
  return build_finite_mask_projection_for_crossed_boundaries(runtime, *crossed, state_offset);
}

std::optional<FiniteMaskProjectionBuild> build_finite_mask_projection_for_crossed_boundaries(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t crossed,
    uint32_t state_offset) {
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(*runtime);
  Lock lock(s.mutex);
  if (!s.liveness_oracle) return std::nullopt;
  BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  const bool disabled = compact_window_disabled();
  uint64_t e;
  if (!add_ok(crossed, o.pattern_state_count(), e) || !add_ok(e, 1, e)) return std::nullopt;
  if (!disabled) {
    auto h = o.compact_finite_mask_future_repeat_headroom();
    if (!h) return std::nullopt;
    uint64_t g;
    if (!add_ok(crossed, *h, g)) return std::nullopt;
    if (util::sat_add(g, 1) >= o.min) {
      auto with_g = mask_max_for(o, g);
      auto with_e = mask_max_for(o, e);
      if (!with_g || !with_e) return std::nullopt;
      if (*with_g != *with_e) e = g;
    }
  }
  if (util::sat_add(e, 1) < o.min) return std::nullopt;
  auto mask_max = mask_max_for(o, e);
  if (!mask_max) return std::nullopt;
  auto built = finite_mask_dfa(o, *mask_max);
  if (!built) return std::nullopt;
  auto projection = make_projection(runtime, o, state_offset, *mask_max, e, std::move(built->dense_map));
  return FiniteMaskProjectionBuild{std::move(built->dfa), std::move(built->segment), built->start,
                                   std::move(projection)};
}

std::optional<FiniteMaskProjectionLanguageKey> finite_mask_projection_language_key(
    const VirtualResidualRuntime& runtime) {
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  if (!s.liveness_oracle) return std::nullopt;
  const auto& o = *s.liveness_oracle;
  return FiniteMaskProjectionLanguageKey{o.pattern, o.body, o.prefix, o.suffix, o.min, o.max};
}

std::optional<uint64_t> finite_mask_projection_dense_state_count(const VirtualResidualRuntime& runtime,
                                                                 uint64_t max_token_bytes) {
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  if (!s.liveness_oracle) return std::nullopt;
  const auto& o = *s.liveness_oracle;
  auto crossed = crossed_for(o, max_token_bytes);
  uint64_t window;
  if (!crossed || !add_ok(o.pattern_state_count(), *crossed, window) || !add_ok(window, 1, window)) {
    return std::nullopt;
  }
  if (util::sat_add(window, 1) < o.min) return std::nullopt;
  uint64_t sum;
  if (!add_ok(o.min, window, sum) || !add_ok(sum, 1, sum)) return std::nullopt;
  const uint64_t mask_max = std::min(sum, o.max);
  const uint64_t p = o.pattern_state_count(), b = o.body_state_count();
  uint64_t a, pb, body, done, n;
  if (!mul_ok(o.prefix->size(), p, a) || !mul_ok(p, b, pb) || mask_max == UINT64_MAX ||
      !mul_ok(pb, mask_max + 1, body) ||
      !mul_ok(o.suffix->empty() ? 0 : o.suffix->size() - 1, p, done) || !add_ok(a, body, n) ||
      !add_ok(n, done, n) || !add_ok(n, p, n)) {
    return std::nullopt;
  }
  return n;
}

std::optional<std::pair<uint32_t, uint32_t>> direct_coordinate_finite_mask_dense_key(
    const VirtualResidualRuntime& runtime, const VirtualResidualDirectCoordinate& direct,
    uint64_t max_token_bytes) {
  if (max_token_bytes == 0 || direct.runtime_index != runtime.runtime_index()) return std::nullopt;
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  if (!s.liveness_oracle) return std::nullopt;
  const auto& o = *s.liveness_oracle;
  auto crossed = crossed_for(o, max_token_bytes);
  uint64_t window;
  if (!crossed || !add_ok(o.pattern_state_count() + 1, *crossed, window)) return std::nullopt;
  return key_with_stencil(runtime, direct, o, window);
}

std::optional<std::pair<uint32_t, uint32_t>> direct_coordinate_mask_result_dense_key(
    const VirtualResidualRuntime& runtime, const VirtualResidualDirectCoordinate& direct,
    uint64_t max_token_bytes) {
  if (max_token_bytes == 0 || direct.runtime_index != runtime.runtime_index()) return std::nullopt;
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(runtime);
  Lock lock(s.mutex);
  if (!s.liveness_oracle) return std::nullopt;
  BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  auto shortest = o.body->min_match_byte_len();
  if (!shortest) return std::nullopt;
  const uint64_t w = *shortest >= 2 ? *shortest : 1;
  const uint64_t q = max_token_bytes / w + (max_token_bytes % w != 0 ? 1 : 0);
  if (q == UINT64_MAX) return std::nullopt;
  const uint64_t crossed = q + 1;
  const uint64_t p_count = o.pattern_state_count();
  uint64_t fallback;
  const bool fallback_ok = add_ok(q, p_count, fallback) && add_ok(fallback, 2, fallback);
  const auto* body = std::get_if<Env::Body>(&direct.coordinate.envelope.value);
  if (body == nullptr) {
    if (!fallback_ok) return std::nullopt;
    return key_with_stencil(runtime, direct, o, fallback);
  }
  const uint32_t p = direct.coordinate.pattern_state;
  const uint32_t bs = body->body_state;
  uint64_t h;
  auto cached = o.mask_result_future_headroom.find({p, bs});
  if (cached != o.mask_result_future_headroom.end()) {
    h = cached->second;
  } else {
    if (p >= p_count || bs >= o.body_state_count()) return std::nullopt;
    if (o.pattern->has_epsilon_transitions() || o.body->has_epsilon_transitions()) {
      return std::nullopt;
    }
    std::vector<bool> seen(p_count, false);
    std::vector<std::vector<uint32_t>> preds(p_count);
    std::vector<uint32_t> stack{p};
    seen[p] = true;
    // Rows come back by value: keep each one named while its bits are walked
    // (a range-for over a temporary's iter_ones() would read freed words).
    const BitSet first_row = o.completion_row(bs, p);
    for (uint64_t r : first_row.iter_ones()) {
      if (!seen[r]) {
        seen[r] = true;
        stack.push_back(static_cast<uint32_t>(r));
      }
    }
    while (!stack.empty()) {
      const uint32_t u = stack.back();
      stack.pop_back();
      const BitSet row = o.completion_row(0, u);
      for (uint64_t r : row.iter_ones()) {
        preds[r].push_back(u);
        if (!seen[r]) {
          seen[r] = true;
          stack.push_back(static_cast<uint32_t>(r));
        }
      }
    }
    std::vector<uint64_t> dist(p_count, UINT64_MAX);
    std::deque<uint32_t> queue;
    for (uint32_t u = 0; u < p_count; ++u) {
      if (seen[u] && o.suffix_accepting.contains(u)) {
        dist[u] = 0;
        queue.push_back(u);
      }
    }
    uint64_t d_max = 0;
    while (!queue.empty()) {
      const uint32_t u = queue.front();
      queue.pop_front();
      for (uint32_t v : preds[u]) {
        if (dist[v] != UINT64_MAX) continue;
        dist[v] = dist[u] + 1;
        d_max = std::max(d_max, dist[v]);
        queue.push_back(v);
      }
    }
    if (d_max >= UINT64_MAX - 2) return std::nullopt;
    h = d_max + 2;
    o.mask_result_future_headroom.emplace(std::make_pair(p, bs), h);
  }
  uint64_t x;
  if (!add_ok(h, crossed, x) || x == UINT64_MAX) return std::nullopt;
  if (x + 1 >= o.min) return key_with_stencil(runtime, direct, o, x);
  if (!fallback_ok) return std::nullopt;
  return key_with_stencil(runtime, direct, o, fallback);
}

namespace {

std::expected<void, std::string> check_entries(const std::vector<uint32_t>& map, uint32_t width,
                                               std::string_view text) {
  for (uint32_t v : map) {
    if (v != 0xFFFFFFFFu && v >= width) {
      return std::unexpected(fmt::format(fmt::runtime(text), width));
    }
  }
  return {};
}

}  // namespace

std::expected<VirtualResidualMaskProjection, std::string> restore_finite_mask_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint64_t max_token_bytes,
    uint32_t component_width, VirtualResidualMaskProjectionArtifact artifact) {
  using E = std::unexpected<std::string>;
  if (artifact.terminal != runtime->terminal()) {
    return E(fmt::format("virtual residual projection terminal mismatch: artifact={} runtime={}",
                         artifact.terminal, runtime->terminal()));
  }
  if (!runtime->preserve_oracle_coordinate()) {
    return E("virtual residual projection requires coordinate-preserving residual runtime");
  }
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(*runtime);
  Lock lock(s.mutex);
  if (!s.liveness_oracle) return E("virtual residual projection has no bounded-code oracle");
  BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  auto crossed = crossed_for(o, max_token_bytes);
  if (!crossed) return E("virtual residual projection body has no minimum byte width");
  uint64_t window;
  if (!add_ok(o.pattern_state_count() + 1, *crossed, window)) {
    return E("virtual residual projection future stencil overflow");
  }
  if (util::sat_add(window, 1) < o.min) return E("virtual residual projection lower bound exceeds finite stencil");
  uint64_t sum;
  if (!add_ok(o.min, window, sum) || !add_ok(sum, 1, sum)) {
    return E("virtual residual projection stencil overflow");
  }
  uint64_t mask_max = std::min(sum, o.max);
  auto n = finite_mask_dense_state_count(o, mask_max);
  if (!n || *n > kMaxFiniteMaskDenseStates) {
    return E("virtual residual projection dense coordinate is invalid");
  }
  const uint64_t len = artifact.local_to_mask_state.size();
  if (len != *n) {
    auto h = o.compact_finite_mask_future_repeat_headroom();
    uint64_t compact;
    if (!h || !add_ok(*crossed, *h, compact)) {
      return E("virtual residual compact projection stencil overflow");
    }
    if (util::sat_add(compact, 1) < o.min) {
      return E("virtual residual projection lower bound exceeds finite stencil");
    }
    auto compact_max = mask_max_for(o, compact);
    if (!compact_max) return E("virtual residual compact projection stencil overflow");
    auto n2 = finite_mask_dense_state_count(o, *compact_max);
    if (!n2 || *n2 > kMaxFiniteMaskDenseStates) {
      return E("virtual residual compact projection dense coordinate is invalid");
    }
    if (len != *n2) {
      return E(fmt::format("virtual residual projection map has {} entries, expected {} or {}", len,
                           *n, *n2));
    }
    window = compact;
    mask_max = *compact_max;
  }
  if (auto r = check_entries(artifact.local_to_mask_state, component_width,
                             "virtual residual projection references state outside component width {}");
      !r) {
    return E(r.error());
  }
  return make_projection(runtime, o, artifact.state_offset, mask_max, window,
                         std::move(artifact.local_to_mask_state));
}

std::expected<VirtualResidualMaskProjection, std::string> restore_compiled_finite_mask_projection(
    const std::shared_ptr<VirtualResidualRuntime>& runtime, uint32_t component_width,
    VirtualResidualMaskProjectionArtifact artifact) {
  using E = std::unexpected<std::string>;
  if (artifact.terminal != runtime->terminal()) {
    return E(fmt::format("virtual residual projection terminal mismatch: artifact={} runtime={}",
                         artifact.terminal, runtime->terminal()));
  }
  if (!runtime->preserve_oracle_coordinate()) {
    return E("compiled virtual residual projection requires coordinate-preserving runtime");
  }
  ResidualRuntimeStore& s = ResidualRuntimeAccess::store(*runtime);
  Lock lock(s.mutex);
  if (!s.liveness_oracle) return E("compiled virtual residual projection has no bounded-code oracle");
  BoundedCodeIntersectionOracle& o = *s.liveness_oracle;
  const uint64_t window = artifact.compiled_crossed_boundaries;
  auto expected_max = mask_max_for(o, window);
  if (!expected_max) return E("compiled virtual residual projection stencil overflow");
  if (window <= o.pattern_state_count()) {
    auto h = o.compact_finite_mask_future_repeat_headroom();
    if (!h) return E("compiled residual compact witness is unavailable");
    if (*h > window) return E("compiled virtual residual projection stencil is inconsistent");
  }
  if (artifact.compiled_mask_max != *expected_max) {
    return E("compiled virtual residual projection stencil is inconsistent");
  }
  auto n = finite_mask_dense_state_count(o, artifact.compiled_mask_max);
  if (!n || *n > kMaxFiniteMaskDenseStates) {
    return E("compiled virtual residual projection dense coordinate is invalid");
  }
  if (artifact.local_to_mask_state.size() != *n) {
    return E(fmt::format("compiled virtual residual projection map has {} entries, expected {}",
                         artifact.local_to_mask_state.size(), *n));
  }
  if (artifact.validated_component_width != component_width) {
    if (auto r = check_entries(
            artifact.local_to_mask_state, component_width,
            "compiled virtual residual projection references state outside component width {}");
        !r) {
      return E(r.error());
    }
  }
  return make_projection(runtime, o, artifact.state_offset, artifact.compiled_mask_max, window,
                         std::move(artifact.local_to_mask_state));
}

}  // namespace zorvane::lexer
