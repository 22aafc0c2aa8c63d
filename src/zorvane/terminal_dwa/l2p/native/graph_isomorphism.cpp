#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <deque>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/native/boundary_compile.hpp"
#include "zorvane/terminal_dwa/l2p/native/identity.hpp"

namespace zorvane::terminal_dwa::l2p {
namespace {

using weighted_automata::DWA;

std::expected<uint64_t, std::string> isomorphism(const DWA& first, const DWA& second) {
  const size_t n1 = first.num_states();
  const size_t n2 = second.num_states();
  if (n1 != n2) return std::unexpected(fmt::format("state counts {} != {}", n1, n2));
  absl::flat_hash_map<uint32_t, uint32_t> source;
  absl::flat_hash_map<uint32_t, uint32_t> target;
  std::deque<std::pair<uint32_t, uint32_t>> queue{{first.start_state(), second.start_state()}};
  while (!queue.empty()) {
    const auto [p, q] = queue.front();
    queue.pop_front();
    if (auto it = source.find(p); it != source.end()) {
      if (it->second == q) continue;
      return std::unexpected(std::string("nonbijective source map"));
    }
    if (!target.emplace(q, p).second) return std::unexpected(std::string("nonbijective target map"));
    source.emplace(p, q);
    ZORVANE_ASSERT(p < n1 && q < n2, "graph isomorphism: state {}/{} out of range", p, q);
    const auto& a = first.states()[p];
    const auto& b = second.states()[q];
    if (!weighted_automata::optional_weights_equal(a.final_weight, b.final_weight)) {
      return std::unexpected(fmt::format("final weights differ at {}/{}", p, q));
    }
    if (a.transitions.len() != b.transitions.len()) {
      return std::unexpected(fmt::format("label sets differ at {}/{}", p, q));
    }
    const auto& row_b = b.transitions.deref();
    for (const auto& [label, edge] : a.transitions.deref()) {
      const auto it = row_b.find(label);
      if (it == row_b.end()) return std::unexpected(fmt::format("missing label {}", label));
      if (!(it->second.weight == edge.weight)) {
        return std::unexpected(fmt::format("edge weight differs at {}/{}, label {}", p, q, label));
      }
      queue.emplace_back(edge.target, it->second.target);
    }
  }
  if (source.size() < n1) return std::unexpected(std::string("unmatched unreachable states"));
  return source.size();
}

template <class T>
void require_equal(const T& a, const T& b, const char* what) {
  if (!(a == b)) {
    invariant::fail_internal_invariant(
        fmt::format("native identity: {} differ: {} vs {}", what, fmt::join(a, ", "), fmt::join(b, ", ")));
  }
}

void require_equal_lists(const std::vector<std::vector<uint32_t>>& a,
                         const std::vector<std::vector<uint32_t>>& b, const char* what) {
  if (a == b) return;
  std::string sa;
  std::string sb;
  for (const auto& v : a) sa += fmt::format("[{}]", fmt::join(v, ", "));
  for (const auto& v : b) sb += fmt::format("[{}]", fmt::join(v, ", "));
  invariant::fail_internal_invariant(fmt::format("native identity: {} differ: {} vs {}", what, sa, sb));
}

// A Rust-style debug string: quoted, with backslash and quote escaped.
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

namespace native_boundary {
std::expected<uint64_t, std::string> graph_isomorphism(const DWA& first, const DWA& second) {
  return isomorphism(first, second);
}
}  // namespace native_boundary

namespace native_pipeline {
std::expected<uint64_t, std::string> graph_isomorphism(const DWA& first, const DWA& second) {
  return isomorphism(first, second);
}
}  // namespace native_pipeline

namespace native_identity {

void validate(const l1::LocalIdMapTerminalDwa& first, const l1::LocalIdMapTerminalDwa& second) {
  const auto& a = first.id_map;
  const auto& b = second.id_map;
  require_equal(a.tokenizer_states.original_to_internal, b.tokenizer_states.original_to_internal,
                "tokenizer-state original-to-internal maps");
  require_equal_lists(a.tokenizer_states.internal_to_originals, b.tokenizer_states.internal_to_originals,
                      "tokenizer-state class members");
  require_equal(a.tokenizer_states.representative_original_ids,
                b.tokenizer_states.representative_original_ids, "tokenizer-state representatives");
  require_equal(a.vocab_tokens.original_to_internal, b.vocab_tokens.original_to_internal,
                "vocabulary-token original-to-internal maps");
  require_equal_lists(a.vocab_tokens.internal_to_originals, b.vocab_tokens.internal_to_originals,
                      "vocabulary-token class members");
  require_equal(a.vocab_tokens.representative_original_ids, b.vocab_tokens.representative_original_ids,
                "vocabulary-token representatives");
  const auto& da = a.deferred_vocab_singleton_original_ids;
  const auto& db = b.deferred_vocab_singleton_original_ids;
  const bool same_deferred = (!da && !db) || (da && db && (da == db || *da == *db));
  if (!same_deferred) {
    const auto show = [](const auto& p) {
      return p ? fmt::format("Some([{}])", fmt::join(*p, ", ")) : std::string("None");
    };
    invariant::fail_internal_invariant(
        fmt::format("native identity: deferred singleton token ids differ: {} vs {}", show(da), show(db)));
  }
  auto iso = isomorphism(first.dwa, second.dwa);
  if (!iso) {
    invariant::fail_internal_invariant(
        fmt::format("direct identity changed the ordinary terminal graph: {}", debug_quoted(iso.error())));
  }
}

}  // namespace native_identity

}  // namespace zorvane::terminal_dwa::l2p
