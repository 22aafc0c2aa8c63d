#include "zorvane/artifact/id_map.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvane/invariant/check.hpp"

namespace zorvane::artifact {
namespace {

// Lists every original whose class is below num_internal, ascending.
std::vector<std::vector<uint32_t>> collect_members(const std::vector<uint32_t>& o2i,
                                                   uint32_t num_internal) {
  std::vector<std::vector<uint32_t>> members(num_internal);
  for (size_t o = 0; o < o2i.size(); ++o) {
    const uint32_t c = o2i[o];
    if (c != kUnmapped && c < num_internal) members[c].push_back(static_cast<uint32_t>(o));
  }
  return members;
}

// Equality assertion that shows both sides, as the quotient's size checks do.
void assert_counts_equal(size_t left, size_t right, const char* what) {
  ZORVANE_ASSERT(left == right, "assertion `left == right` failed: {}\n  left: {}\n right: {}",
                 what, left, right);
}

}  // namespace

ManyToOneIdMap ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
    std::vector<uint32_t> original_to_internal, uint32_t num_internal) {
  ManyToOneIdMap map;
  map.internal_to_originals = collect_members(original_to_internal, num_internal);
  map.representative_original_ids.assign(num_internal, kUnmapped);
  for (uint32_t c = 0; c < num_internal; ++c) {
    const auto& members = map.internal_to_originals[c];
    if (!members.empty()) map.representative_original_ids[c] = members.front();
  }
  map.original_to_internal = std::move(original_to_internal);
  return map;
}

ManyToOneIdMap ManyToOneIdMap::from_original_to_internal_with_representatives(
    std::vector<uint32_t> original_to_internal, uint32_t num_internal,
    std::vector<uint32_t> representatives) {
  ManyToOneIdMap map;
  map.internal_to_originals = collect_members(original_to_internal, num_internal);
  map.original_to_internal = std::move(original_to_internal);
  map.representative_original_ids = std::move(representatives);
  return map;
}

ManyToOneIdMap ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
    std::vector<uint32_t> original_to_internal, std::vector<uint32_t> representatives) {
  ManyToOneIdMap map;
  map.internal_to_originals.reserve(representatives.size());
  for (uint32_t r : representatives) map.internal_to_originals.push_back({r});
  map.original_to_internal = std::move(original_to_internal);
  map.representative_original_ids = std::move(representatives);
  return map;
}

ManyToOneIdMap ManyToOneIdMap::compose(const ManyToOneIdMap& first, const ManyToOneIdMap& second) {
  const auto& mid = first.original_to_internal;
  const auto& fin = second.original_to_internal;
  std::vector<uint32_t> composed(mid.size(), kUnmapped);
  for (size_t o = 0; o < mid.size(); ++o) {
    const uint32_t m = mid[o];
    if (m != kUnmapped && m < fin.size()) composed[o] = fin[m];
  }
  return from_original_to_internal_allowing_unmapped(std::move(composed), second.num_internal());
}

ManyToOneIdMap ManyToOneIdMap::fill_unmapped_with_new_class(ManyToOneIdMap map) {
  auto& o2i = map.original_to_internal;
  if (std::find(o2i.begin(), o2i.end(), kUnmapped) == o2i.end()) return map;
  const uint32_t k = map.num_internal();
  std::vector<uint32_t> members;
  for (size_t o = 0; o < o2i.size(); ++o) {
    if (o2i[o] == kUnmapped) {
      o2i[o] = k;
      members.push_back(static_cast<uint32_t>(o));
    }
  }
  map.representative_original_ids.push_back(members.front());
  map.internal_to_originals.push_back(std::move(members));
  return map;
}

void ManyToOneIdMap::isolate_original(uint32_t original) {
  if (original >= original_to_internal.size()) return;
  const uint32_t c = original_to_internal[original];
  if (c == kUnmapped || c >= num_internal()) return;
  auto& members = internal_to_originals[c];
  if (members.size() <= 1) return;
  auto it = std::find(members.begin(), members.end(), original);
  if (it == members.end()) return;
  // Checked before anything moves, so a failed check leaves the map intact.
  ZORVANE_ASSERT(c < representative_original_ids.size(),
                 "id map class {} has no representative slot ({} slots)", c,
                 representative_original_ids.size());
  *it = members.back();
  members.pop_back();
  if (representative_original_ids[c] == original) representative_original_ids[c] = members.front();
  const uint32_t k = num_internal();
  original_to_internal[original] = k;
  internal_to_originals.push_back({original});
  representative_original_ids.push_back(original);
}

void ManyToOneIdMap::apply_class_order(const std::vector<uint32_t>& order) {
  const size_t n = representative_original_ids.size();
  ZORVANE_ASSERT(order.size() == n, "class order has {} entries for {} classes", order.size(), n);
  ZORVANE_ASSERT(internal_to_originals.size() >= n,
                 "id map has {} member lists for {} representative slots",
                 internal_to_originals.size(), n);
  std::vector<uint32_t> old_to_new(n, kUnmapped);
  for (size_t j = 0; j < n; ++j) {
    ZORVANE_ASSERT(order[j] < n && old_to_new[order[j]] == kUnmapped,
                   "class order is not a permutation at position {}", j);
    old_to_new[order[j]] = static_cast<uint32_t>(j);
  }
  for (uint32_t& c : original_to_internal) {
    if (c < n) c = old_to_new[c];
  }
  std::vector<std::vector<uint32_t>> lists;
  std::vector<uint32_t> reps;
  lists.reserve(internal_to_originals.size());
  reps.reserve(n);
  for (uint32_t old : order) {
    lists.push_back(std::move(internal_to_originals[old]));
    reps.push_back(representative_original_ids[old]);
  }
  // Member lists beyond the representative slots (a caller-built map) keep
  // their ids, matching the entries above that were left unchanged, so no
  // member list is lost.
  for (size_t c = n; c < internal_to_originals.size(); ++c) {
    lists.push_back(std::move(internal_to_originals[c]));
  }
  internal_to_originals = std::move(lists);
  representative_original_ids = std::move(reps);
}

std::string ManyToOneIdMap::debug() const {
  return fmt::format(
      "ManyToOneIdMap {{ original_to_internal: [{}], internal_to_originals: [{}], "
      "representative_original_ids: [{}] }}",
      fmt::join(original_to_internal, ", "), fmt::join(internal_to_originals, ", "),
      fmt::join(representative_original_ids, ", "));
}

size_t InternalIdMap::num_internal_tokens() const {
  if (deferred_vocab_singleton_original_ids) return deferred_vocab_singleton_original_ids->size();
  return vocab_tokens.internal_to_originals.size();
}

uint32_t InternalIdMap::max_internal_token_id() const {
  const uint32_t count = static_cast<uint32_t>(num_internal_tokens());
  return count == 0 ? 0 : count - 1;
}

void InternalIdMap::materialize_deferred_vocab_singletons() {
  std::shared_ptr<const std::vector<uint32_t>> list =
      std::move(deferred_vocab_singleton_original_ids);
  deferred_vocab_singleton_original_ids.reset();
  if (!list) return;
  ManyToOneIdMap vocab;
  if (!list->empty()) {
    const uint32_t max_id = *std::max_element(list->begin(), list->end());
    vocab.original_to_internal.assign(static_cast<size_t>(max_id) + 1, kUnmapped);
    vocab.internal_to_originals.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      const uint32_t id = (*list)[i];
      vocab.original_to_internal[id] = static_cast<uint32_t>(i);
      vocab.internal_to_originals.push_back({id});
    }
    vocab.representative_original_ids = *list;
  }
  vocab_tokens = std::move(vocab);
}

std::string InternalIdMap::debug() const {
  std::string deferred = "None";
  if (deferred_vocab_singleton_original_ids) {
    deferred = fmt::format("Some([{}])", fmt::join(*deferred_vocab_singleton_original_ids, ", "));
  }
  return fmt::format(
      "InternalIdMap {{ tokenizer_states: {}, vocab_tokens: {}, "
      "deferred_vocab_singleton_original_ids: {} }}",
      tokenizer_states.debug(), vocab_tokens.debug(), deferred);
}

bool InternalIdMap::operator==(const InternalIdMap& other) const {
  if (tokenizer_states != other.tokenizer_states || vocab_tokens != other.vocab_tokens) {
    return false;
  }
  const auto& a = deferred_vocab_singleton_original_ids;
  const auto& b = other.deferred_vocab_singleton_original_ids;
  if (!a || !b) return !a && !b;
  return a == b || *a == *b;
}

GlobalScannerStateQuotient GlobalScannerStateQuotient::from_total_raw_state_map(
    ManyToOneIdMap map, size_t n) {
  assert_counts_equal(map.original_to_internal.size(), n,
                      "global scanner-state quotient must cover every raw lexer state");
  const size_t classes = map.internal_to_originals.size();
  assert_counts_equal(classes, map.representative_original_ids.size(),
                      "global scanner-state quotient must have one representative slot per class");
  for (size_t s = 0; s < n; ++s) {
    const uint32_t c = map.original_to_internal[s];
    ZORVANE_ASSERT(c != kUnmapped && c < classes,
                   "global scanner-state quotient omitted raw lexer state {}", s);
  }
  for (size_t k = 0; k < classes; ++k) {
    const uint32_t r = map.representative_original_ids[k];
    ZORVANE_ASSERT(r < n && map.original_to_internal[r] == k,
                   "global scanner-state quotient representative must belong to its class");
  }
  return GlobalScannerStateQuotient(std::move(map));
}

}  // namespace zorvane::artifact
