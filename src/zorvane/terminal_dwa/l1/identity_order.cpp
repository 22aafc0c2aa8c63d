#include "zorvane/terminal_dwa/l1/identity_order.hpp"

#include <algorithm>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::terminal_dwa::l1 {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kNone = 0xFFFFFFFFu;

bool profiling() { return util::switches::profile_compile() || util::switches::profile_compile_summary(); }

std::span<const uint8_t> entry_bytes(const std::vector<uint8_t>& store, const L1IdentityVocabOrder::Entry& e) {
  return {store.data() + e.offset, e.length};
}

bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void set_bit(ByteWords& w, uint8_t b) { w[b / 64] |= uint64_t{1} << (b % 64); }

// Fills the id map and the sorted ids of an order whose entries are set.
void fill_positions(L1IdentityVocabOrder& order, uint32_t max_token_id) {
  auto positions = std::make_shared<std::vector<uint32_t>>(size_t{max_token_id} + 1, kNone);
  auto ids = std::make_shared<std::vector<uint32_t>>();
  ids->reserve(order.entries->size());
  for (size_t p = 0; p < order.entries->size(); ++p) {
    const uint32_t id = (*order.entries)[p].id;
    (*positions)[id] = static_cast<uint32_t>(p);
    ids->push_back(id);
  }
  order.position_of_token = std::move(positions);
  order.sorted_token_ids = std::move(ids);
}

}  // namespace

L1SortedTokenBuckets build_l1_sorted_token_buckets(const L1IdentityVocabOrder& order) {
  L1SortedTokenBuckets b;
  const size_t n = order.size();
  for (size_t p = 0; p < n; ++p) {
    const auto bytes = order.bytes_at(p);
    if (bytes.empty()) {
      b.empty_token_positions.push_back(p);
    } else {
      b.first_byte_positions[bytes[0]].push_back(p);
    }
  }
  for (size_t j = 0; j < 256; ++j) {
    std::span<const uint8_t> previous;
    for (uint64_t p : b.first_byte_positions[j]) {
      ZORVANE_ASSERT(p < n, "bucket position {} outside {} tokens", p, n);
      const auto s = order.bytes_at(p).subspan(1);
      const size_t limit = std::min(s.size(), previous.size());
      size_t lcp = 0;
      while (lcp < limit && s[lcp] == previous[lcp]) ++lcp;
      b.suffix_lcps[j].push_back(lcp);
      if (s.empty()) {
        b.has_single_byte_token[j] = true;
      } else {
        set_bit(b.second_byte_sets[j], s[0]);
        for (uint8_t c : s) set_bit(b.suffix_byte_sets[j], c);
      }
      previous = s;
    }
  }
  return b;
}

std::tuple<std::shared_ptr<const std::vector<uint32_t>>, std::shared_ptr<const L1IdentityVocabOrder>, double>
build_l1_identity_vocab_order(const vocab::Vocab& vocab) {
  const auto start = Clock::now();
  const bool profile = profiling();
  // Collect: one copy of every token's bytes into one shared store.
  auto store = std::make_shared<std::vector<uint8_t>>();
  std::vector<L1IdentityVocabOrder::Entry> entries;
  entries.reserve(vocab.entries().size());
  for (const auto e : vocab.entries()) {
    entries.push_back({e.id, static_cast<uint32_t>(e.bytes.size()), store->size()});
    store->insert(store->end(), e.bytes.begin(), e.bytes.end());
  }
  const double collect_ms = util::ms_since(start);
  auto t = Clock::now();
  // Sort: bytes, then id (which makes the order unique).
  auto less = [&](const L1IdentityVocabOrder::Entry& a, const L1IdentityVocabOrder::Entry& b) {
    const auto x = entry_bytes(*store, a), y = entry_bytes(*store, b);
    if (bytes_less(x, y)) return true;
    if (bytes_less(y, x)) return false;
    return a.id < b.id;
  };
  std::sort(entries.begin(), entries.end(), less);
  const double sort_ms = util::ms_since(t);
  t = Clock::now();
  auto order = std::make_shared<L1IdentityVocabOrder>();
  order->bytes = store;
  order->entries = std::make_shared<const std::vector<L1IdentityVocabOrder::Entry>>(std::move(entries));
  fill_positions(*order, vocab.max_token_id());
  const double map_ms = util::ms_since(t);
  t = Clock::now();
  order->buckets = std::make_shared<const L1SortedTokenBuckets>(build_l1_sorted_token_buckets(*order));
  const double buckets_ms = util::ms_since(t);
  std::shared_ptr<const L1IdentityVocabOrder> shared = order;
  vocab.vocab_derived_cache_set_internal(std::const_pointer_cast<L1IdentityVocabOrder>(shared));
  const double total_ms = util::ms_since(start);
  if (profile) {
    util::ProfileLine("l1_identity_order")
        .kv("tokens", vocab.entries().size())
        .ms("collect_ms", collect_ms)
        .ms("sort_ms", sort_ms)
        .ms("map_ms", map_ms)
        .ms("buckets_ms", buckets_ms)
        .ms("total_ms", total_ms)
        .emit();
  }
  return {shared->sorted_token_ids, shared, total_ms};
}

std::shared_ptr<const L1IdentityVocabOrder> l1_identity_vocab_order(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<L1IdentityVocabOrder>()) return cached;
  return std::get<1>(build_l1_identity_vocab_order(vocab));
}

void prepare_l1_identity_vocab_order(const vocab::Vocab& vocab) { (void)l1_identity_vocab_order(vocab); }

std::shared_ptr<const L1IdentityVocabOrder> derive_l1_identity_vocab_order_from_parent(
    const L1IdentityVocabOrder& parent, const vocab::Vocab& sub) {
  const auto start = Clock::now();
  const bool profile = profiling();
  const auto& parent_positions = *parent.position_of_token;
  std::vector<bool> member(parent_positions.size(), false);
  for (const auto e : sub.entries()) {
    ZORVANE_ASSERT(e.id < member.size(), "subset token missing from parent order");
    member[e.id] = true;
  }
  const double membership_ms = util::ms_since(start);
  auto t = Clock::now();
  std::vector<L1IdentityVocabOrder::Entry> kept;
  kept.reserve(sub.entries().size());
  for (const auto& e : *parent.entries) {
    if (member[e.id]) kept.push_back(e);
  }
  ZORVANE_ASSERT(kept.size() == sub.entries().size(),
                 "assertion `left == right` failed\n  left: {}\n right: {}", kept.size(), sub.entries().size());
  const double filter_ms = util::ms_since(t);
  t = Clock::now();
  auto order = std::make_shared<L1IdentityVocabOrder>();
  order->bytes = parent.bytes;
  order->entries = std::make_shared<const std::vector<L1IdentityVocabOrder::Entry>>(std::move(kept));
  fill_positions(*order, sub.max_token_id());
  const double map_ms = util::ms_since(t);
  t = Clock::now();
  order->buckets = std::make_shared<const L1SortedTokenBuckets>(build_l1_sorted_token_buckets(*order));
  const double buckets_ms = util::ms_since(t);
  if (profile) {
    util::ProfileLine("l1_subset_order")
        .kv("tokens", sub.entries().size())
        .ms("membership_ms", membership_ms)
        .ms("filter_ms", filter_ms)
        .ms("map_ms", map_ms)
        .ms("buckets_ms", buckets_ms)
        .ms("total_ms", util::ms_since(start))
        .emit();
  }
  return order;
}

void inherit_l2p_lexical_entry_order(const vocab::Vocab& parent, const vocab::Vocab& child,
                                     std::span<const uint32_t> child_ids) {
  const auto order = parent.vocab_derived_cache_get_internal<L1IdentityVocabOrder>();
  if (!order) return;
  const auto& positions = *order->position_of_token;
  for (uint32_t id : child_ids) {
    ZORVANE_ASSERT(id < positions.size(), "index out of bounds: the len is {} but the index is {}", positions.size(),
                   id);
  }
  auto out = std::make_shared<VocabLexicalEntryOrder>();
  out->order.resize(child_ids.size());
  for (uint32_t i = 0; i < child_ids.size(); ++i) out->order[i] = i;
  std::sort(out->order.begin(), out->order.end(),
            [&](uint32_t a, uint32_t b) { return positions[child_ids[a]] < positions[child_ids[b]]; });
  child.vocab_derived_cache_set_internal(std::move(out));
}

std::optional<std::vector<std::vector<uint32_t>>> cached_l1_exact_token_groups(
    const vocab::Vocab& vocab, std::span<const std::vector<uint8_t>> strings) {
  const auto order = vocab.vocab_derived_cache_get_internal<L1IdentityVocabOrder>();
  if (!order) return std::nullopt;
  std::vector<std::vector<uint32_t>> out;
  out.reserve(strings.size());
  const size_t n = order->size();
  for (const auto& s : strings) {
    const std::span<const uint8_t> key(s);
    // First position whose bytes are not less than the string, then the
    // first whose bytes are greater.
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (bytes_less(order->bytes_at(mid), key)) lo = mid + 1; else hi = mid;
    }
    size_t end = lo;
    hi = n;
    while (end < hi) {
      const size_t mid = (end + hi) / 2;
      if (!bytes_less(key, order->bytes_at(mid))) end = mid + 1; else hi = mid;
    }
    std::vector<uint32_t> group;
    for (size_t p = lo; p < end; ++p) group.push_back(order->id_at(p));
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1
