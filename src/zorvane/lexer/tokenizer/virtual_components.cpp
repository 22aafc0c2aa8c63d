// Virtual components of a tokenizer: installing the unit-repeat runtime and
// the repeat-intersection family, wiring a residual family built above the
// tokenizer, the metadata list that a saved tokenizer keeps of its
// components, and the finite mask tokenizer that folds the unit repeat's
// count range.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

namespace {

BitSet singleton(uint32_t size, uint32_t member) {
  BitSet b(size);
  if (member < size) b.set(member);
  return b;
}

}  // namespace

bool Tokenizer::install_virtual_unit_repeat_component(U8Set body, uint64_t min, uint64_t max,
                                                      uint32_t terminal) {
  if (has_virtual_runtimes() || terminal >= num_terminals_ || body.is_empty() || max == 0 || min > max) {
    return false;
  }
  // The runtime is checked before the automaton is touched, so that a refusal
  // (a block of ids that would reach the dynamic-NFA tag bit) leaves the
  // tokenizer exactly as it was instead of keeping a dangling proxy root.
  const uint64_t root = dfa_.num_states();
  if (root >= 0x7FFFFFFFu) return false;
  const auto physical = static_cast<uint32_t>(root + 1);
  auto runtime = VirtualZeroMinUnitRepeatRuntime::new_(body, min, max, terminal, num_terminals_, physical,
                                                       static_cast<uint32_t>(root));
  if (!runtime) return false;

  invalidate_derived_caches();
  dfa_.ensure_group_capacity(num_terminals_);
  dfa_.set_group_u8set(terminal, body);
  const uint32_t r = dfa_.add_state();
  dfa_.overwrite_state_metadata(r, BitSet(num_terminals_), singleton(num_terminals_, terminal));
  dfa_.add_epsilon_transition(0, r);
  BitSet start_futures = dfa_.states()[0].possible_future_group_ids;
  if (terminal < start_futures.len()) start_futures.set(terminal);
  dfa_.overwrite_state_metadata(0, dfa_.states()[0].finalizers, std::move(start_futures));
  virtual_unit_repeat_ = std::make_shared<const VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::install_virtual_unit_repeat(U8Set body, uint64_t min, uint64_t max) {
  if (!virtual_repeat_intersections_.empty() || !virtual_residuals_.empty() || num_terminals_ != 1 ||
      num_states() != 1 || dfa_.has_epsilon_transitions() ||
      !dfa_.states()[0].transitions.entries().empty()) {
    return false;
  }
  auto runtime = VirtualZeroMinUnitRepeatRuntime::new_(body, min, max, 0, 1, 1, 0);
  if (!runtime) return false;
  dfa_.ensure_group_capacity(1);
  dfa_.set_group_u8set(0, body);
  dfa_.overwrite_state_metadata(0, BitSet(1), singleton(1, 0));
  virtual_unit_repeat_ = std::make_shared<const VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::family_request_acceptable(std::span<const uint32_t> terminals) const {
  if (has_virtual_runtimes() || terminals.empty()) return false;
  std::set<uint32_t> seen;
  for (uint32_t t : terminals) {
    if (t >= num_terminals_ || !seen.insert(t).second) return false;
  }
  return true;
}

void Tokenizer::wire_virtual_family(std::span<const FamilyRoot> roots) {
  invalidate_derived_caches();
  dfa_.ensure_group_capacity(num_terminals_);
  for (const FamilyRoot& r : roots) {
    dfa_.set_group_u8set(r.terminal, r.bytes);
    const uint32_t root = dfa_.add_state();
    dfa_.add_epsilon_transition(0, root);
  }
  // The roots' and the start state's future sets name each terminal that can
  // still be completed, so physical future queries stay truthful without
  // asking the runtimes.
  BitSet start_futures = dfa_.states()[0].possible_future_group_ids;
  const uint32_t first = static_cast<uint32_t>(dfa_.num_states() - roots.size());
  for (size_t i = 0; i < roots.size(); ++i) {
    BitSet futures(num_terminals_);
    if (roots[i].has_future) {
      futures.set(roots[i].terminal);
      if (roots[i].terminal < start_futures.len()) start_futures.set(roots[i].terminal);
    }
    dfa_.overwrite_state_metadata(first + static_cast<uint32_t>(i), BitSet(num_terminals_), std::move(futures));
  }
  dfa_.overwrite_state_metadata(0, dfa_.states()[0].finalizers, std::move(start_futures));
}

bool Tokenizer::install_virtual_binary_repeat_intersection_components(
    std::span<const std::pair<VirtualBinaryRepeatIntersectionDescriptor, uint32_t>> components) {
  std::vector<uint32_t> terminals;
  for (const auto& [d, t] : components) {
    if (d.byte_support.is_empty()) return false;
    terminals.push_back(t);
  }
  if (!family_request_acceptable(terminals)) return false;
  auto ids = new_virtual_family_ids(dfa_.num_states(), components.size());
  if (!ids) return false;
  // Every runtime is built before the automaton is touched: a refusal costs
  // no rollback and leaves the tokenizer as it was.
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  std::vector<FamilyRoot> roots;
  for (size_t i = 0; i < components.size(); ++i) {
    const auto& [d, t] = components[i];
    const auto index = static_cast<uint32_t>(i);
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::new_(d, index, t, num_terminals_,
                                                                ids->physical_state_count,
                                                                ids->first_root + index, ids->allocator,
                                                                ids->owners);
    if (!runtime) return false;
    roots.push_back({t, d.byte_support, (*runtime)->residual_has_future(ProductResidual{})});
    runtimes.push_back(std::move(*runtime));
  }
  wire_virtual_family(roots);
  virtual_repeat_intersections_ = std::move(runtimes);
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::install_virtual_binary_repeat_intersection_component(
    const VirtualBinaryRepeatIntersectionDescriptor& descriptor, uint32_t terminal) {
  const std::pair<VirtualBinaryRepeatIntersectionDescriptor, uint32_t> one[] = {{descriptor, terminal}};
  return install_virtual_binary_repeat_intersection_components(one);
}

bool Tokenizer::attach_virtual_residual_components(std::vector<VirtualResidualComponentParts> components) {
  std::vector<uint32_t> terminals;
  for (const auto& c : components) terminals.push_back(c.terminal);
  if (!family_request_acceptable(terminals)) return false;
  const uint64_t old_count = dfa_.num_states();
  const uint64_t physical = old_count + components.size();
  std::vector<FamilyRoot> roots;
  for (size_t i = 0; i < components.size(); ++i) {
    const auto* r = components[i].runtime.get();
    if (r == nullptr || r->runtime_index() != i || r->terminal() != components[i].terminal ||
        r->root_state() != old_count + i || r->physical_state_count() != physical ||
        r->owner_index(r->root_state()) != r->runtime_index()) {
      return false;
    }
    roots.push_back({components[i].terminal, components[i].bytes, r->root_has_future()});
  }
  wire_virtual_family(roots);
  virtual_residuals_.clear();
  for (auto& c : components) virtual_residuals_.push_back(std::move(c.runtime));
  invalidate_derived_caches();
  return true;
}

std::vector<VirtualTokenizerRuntimeMetadata> Tokenizer::virtual_runtime_metadata() const {
  std::vector<VirtualTokenizerRuntimeMetadata> out;
  if (virtual_unit_repeat_) {
    out.push_back({VirtualTokenizerRuntimeKind::UnitRepeat, virtual_unit_repeat_->terminal(),
                   virtual_unit_repeat_->root_state()});
  }
  for (const auto& x : virtual_repeat_intersections_) {
    out.push_back({VirtualTokenizerRuntimeKind::BinaryRepeatIntersection, x->terminal(), x->root_state()});
  }
  for (const auto& r : virtual_residuals_) {
    out.push_back({VirtualTokenizerRuntimeKind::Residual, r->terminal(), r->root_state()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.terminal, a.root_state) < std::pair(b.terminal, b.root_state);
  });
  return out;
}

std::string encode_virtual_runtime_metadata(std::span<const VirtualTokenizerRuntimeMetadata> list) {
  std::string out;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(list.size(), 8);
  for (const auto& m : list) {
    put(static_cast<uint32_t>(m.kind), 4);
    put(m.terminal, 4);
    put(m.root_state, 4);
  }
  return out;
}

std::expected<std::vector<VirtualTokenizerRuntimeMetadata>, std::string> decode_virtual_runtime_metadata(
    std::span<const uint8_t> bytes) {
  size_t pos = 0;
  auto get = [&](int n) -> std::optional<uint64_t> {
    if (bytes.size() - pos < static_cast<size_t>(n)) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{bytes[pos + i]} << (8 * i);
    pos += static_cast<size_t>(n);
    return v;
  };
  const auto count = get(8);
  if (!count) return std::unexpected("unexpected end of input");
  // Each entry takes 12 bytes: a count beyond what is left is damaged input,
  // refused before anything is reserved for it.
  if (*count > (bytes.size() - pos) / 12) return std::unexpected("unexpected end of input");
  std::vector<VirtualTokenizerRuntimeMetadata> out;
  out.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t kind = *get(4);
    if (kind >= 3) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", kind));
    }
    const auto terminal = static_cast<uint32_t>(*get(4));
    const auto root = static_cast<uint32_t>(*get(4));
    out.push_back({static_cast<VirtualTokenizerRuntimeKind>(kind), terminal, root});
  }
  if (pos != bytes.size()) return std::unexpected("trailing bytes after the metadata list");
  return out;
}

std::optional<std::pair<Tokenizer, VirtualZeroMinUnitRepeatMaskProjection>>
Tokenizer::virtual_unit_repeat_mask_tokenizer(uint64_t horizon) const {
  const auto* u = virtual_unit_repeat_.get();
  if (u == nullptr) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  const uint64_t m = u->min();
  const uint64_t n = u->max();
  const uint64_t h = horizon;
  const uint64_t p = u->physical_state_count();
  if (m > kMax || n > kMax || h > kMax || m > n || n == 0) return std::nullopt;
  const uint64_t e = std::max<uint64_t>(m, 1);
  if (n < e) return std::nullopt;
  // Counts below L are folded into one deep lower state; L..m-1 stay exact.
  uint64_t lower = m > h ? m - h : 0;
  const bool deep = lower > 1;
  if (!deep) lower = 1;
  const uint64_t lower_count = m > lower ? m - lower : 0;
  VirtualZeroMinUnitRepeatMaskProjection proj;
  proj.full_min = static_cast<uint32_t>(m);
  proj.full_max = static_cast<uint32_t>(n);
  proj.full_physical_state_count = static_cast<uint32_t>(p);
  proj.lower_start = static_cast<uint32_t>(lower);
  proj.deep_lower_state = kNone;
  proj.interior_state = kNone;
  uint64_t lower_offset = p;
  if (deep) {
    if (p == kMax) return std::nullopt;
    proj.deep_lower_state = static_cast<uint32_t>(p);
    lower_offset = p + 1;
  }
  // Counts from e up to U-1 are folded into one interior state; U..n stay
  // exact, so the last H counts before the bound are told apart.
  const uint64_t lower_end = lower_offset + lower_count;
  const uint64_t g = n > h ? n - h : 0;
  const uint64_t upper = std::max(g, e);
  uint64_t upper_offset = lower_end;
  if (e < g) {
    proj.interior_state = static_cast<uint32_t>(lower_end);
    upper_offset = lower_end + 1;
  }
  const uint64_t total = upper_offset + (n - upper) + 1;
  if (lower_end > kMax || upper_offset > kMax || total > kMax) return std::nullopt;
  proj.lower_offset = static_cast<uint32_t>(lower_offset);
  proj.upper_start = static_cast<uint32_t>(upper);
  proj.upper_offset = static_cast<uint32_t>(upper_offset);
  proj.mask_state_count = static_cast<uint32_t>(total);

  // The mask state of count k (1 <= k <= n); absent for a folded state that
  // does not exist.
  auto state_of = [&](uint64_t k) -> std::optional<uint32_t> {
    if (k < lower) {
      if (!deep) return std::nullopt;
      return proj.deep_lower_state;
    }
    if (k < m) return static_cast<uint32_t>(lower_offset + (k - lower));
    if (k < upper) {
      if (proj.interior_state == kNone) return std::nullopt;
      return proj.interior_state;
    }
    return static_cast<uint32_t>(upper_offset + (k - upper));
  };

  // The materialised automaton: transitions a compressed segment holds are
  // written into their states, so the new tokenizer needs no segments.
  DFA dfa = materialized_dfa();
  if (dfa.num_states() != p) return std::nullopt;
  while (dfa.num_states() < total) dfa.add_state();
  const uint32_t t = u->terminal();
  const auto first = state_of(1);
  if (!first) return std::nullopt;
  for (uint8_t b : u->body()) dfa.add_transition(u->root_state(), b, *first);
  for (uint64_t s = p; s < total; ++s) {
    const auto id = static_cast<uint32_t>(s);
    bool final = false;
    bool future = false;
    if (id == proj.deep_lower_state || id == proj.interior_state) {
      for (uint8_t b : u->body()) dfa.add_transition(id, b, id);
      final = id == proj.interior_state;
      future = true;
    } else {
      const uint64_t k = s < upper_offset ? s - lower_offset + lower : s - upper_offset + upper;
      if (k < n) {
        const auto next = state_of(k + 1);
        if (!next) return std::nullopt;
        for (uint8_t b : u->body()) dfa.add_transition(id, b, *next);
      }
      final = k >= m;
      future = k < n;
    }
    dfa.overwrite_state_metadata(id, final ? singleton(num_terminals_, t) : BitSet(num_terminals_),
                                 future ? singleton(num_terminals_, t) : BitSet(num_terminals_));
  }
  return std::make_pair(Tokenizer::from_parts(std::move(dfa), num_terminals_, nullptr), proj);
}

std::optional<std::pair<Tokenizer, std::vector<VirtualBinaryRepeatIntersectionMaskProjection>>>
Tokenizer::virtual_binary_repeat_intersections_mask_tokenizer(uint64_t horizon) const {
  if (virtual_repeat_intersections_.empty()) return std::nullopt;
  DFA dfa = materialized_dfa();
  std::vector<VirtualBinaryRepeatIntersectionMaskProjection> projections;
  for (const auto& runtime : virtual_repeat_intersections_) {
    auto built = VirtualBinaryRepeatIntersectionMaskProjection::build(runtime, horizon, std::move(dfa), num_terminals_);
    if (!built) return std::nullopt;
    dfa = std::move(built->first);
    projections.push_back(std::move(built->second));
  }
  return std::make_pair(Tokenizer::from_parts(std::move(dfa), num_terminals_, nullptr), std::move(projections));
}

}  // namespace zorvane::lexer
