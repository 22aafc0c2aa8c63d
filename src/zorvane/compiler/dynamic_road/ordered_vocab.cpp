#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "zorvane/util/env.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::compiler {
namespace {

using Clock = std::chrono::steady_clock;

bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

struct Fingerprint {
  uint64_t token_count = 0;
  uint64_t total_bytes = 0;
  uint64_t content_hash = 0;
  uint32_t last_token_id = 0;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(const vocab::VocabEntries& tokens) {
  Fingerprint f;
  util::FxHasher h;
  for (const vocab::VocabEntry e : tokens) {
    ++f.token_count;
    f.total_bytes += e.bytes.size();
    f.last_token_id = e.id;
    h.add(e.id);
    h.add(e.bytes.size());
    h.add_bytes(e.bytes);
  }
  f.content_hash = f.token_count == 0 ? 0 : h.finish();
  return f;
}

struct CacheEntry {
  std::shared_ptr<const std::vector<uint32_t>> id_to_position;
  OrderedVocabTrieArtifacts artifacts;
  Fingerprint fingerprint;
};

struct Cache {
  std::mutex mutex;
  std::vector<CacheEntry> entries;  // least recently used first
};

Cache& cache() {
  static Cache* c = new Cache();  // lives until exit; never destroyed under a user
  return *c;
}

bool verify(const CacheEntry& entry, const vocab::VocabEntries& tokens, const Fingerprint& f) {
  const OrderedVocab& ov = *entry.artifacts.ordered_vocab;
  if (ov.token_bytes.size() != ov.original_token_ids->size()) return false;
  uint64_t ids = 0;
  for (const auto& list : *ov.original_token_ids) ids += list.size();
  if (ids != f.token_count) return false;
  const uint64_t bound = tokens.empty() ? 0 : uint64_t{tokens.ids().back()} + 1;
  if (bound != ov.original_id_bound || bound != entry.id_to_position->size()) return false;
  for (const vocab::VocabEntry e : tokens) {
    if (e.id >= entry.id_to_position->size()) return false;
    const uint32_t p = (*entry.id_to_position)[e.id];
    if (p >= ov.token_bytes.size()) return false;
    if (!std::ranges::equal(ov.token_bytes[p], e.bytes)) return false;
  }
  return true;
}

struct Built {
  std::shared_ptr<const OrderedVocab> ov;
  std::shared_ptr<const vocab::VocabPrefixTree> tree;
};

Built build_both(const vocab::VocabEntries& tokens, OrderedVocabCacheProfile& profile) {
  auto t0 = Clock::now();
  auto ov = std::make_shared<const OrderedVocab>(build_ordered_vocab(tokens));
  profile.ordered_vocab_ns = util::ns_since(t0);
  auto t1 = Clock::now();
  auto tree = std::make_shared<const vocab::VocabPrefixTree>(build_ordered_vocab_prefix_tree(ov->token_bytes));
  profile.vocab_prefix_tree_ns = util::ns_since(t1);
  return {std::move(ov), std::move(tree)};
}

}  // namespace

OrderedVocabTrieArtifacts OrderedVocabTrieArtifacts::new_(
    std::shared_ptr<const OrderedVocab> ordered_vocab, std::shared_ptr<const vocab::VocabPrefixTree> prefix_tree) {
  OrderedVocabTrieArtifacts a;
  a.ordered_vocab = std::move(ordered_vocab);
  a.prefix_tree = std::move(prefix_tree);
  a.prepared_runtime_dynamic_vocab = std::make_shared<util::OnceCell<std::shared_ptr<const runtime::DynamicMaskVocab>>>();
  a.prepared_runtime_dynamic_vocab_with_qlp =
      std::make_shared<util::OnceCell<std::shared_ptr<const runtime::DynamicMaskVocab>>>();
  a.qlp_safe_slice_token_bytes = std::make_shared<util::OnceCell<lexer::U8Set>>();
  a.qlp_master_max_safe_chars = std::make_shared<util::OnceCell<uint16_t>>();
  return a;
}

OrderedVocab build_ordered_vocab(const vocab::VocabEntries& tokens) {
  OrderedVocab ov;
  ov.original_id_bound = tokens.empty() ? 0 : uint64_t{tokens.ids().back()} + 1;
  std::vector<vocab::VocabEntry> sorted(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end(), [](const vocab::VocabEntry& a, const vocab::VocabEntry& b) {
    if (bytes_less(a.bytes, b.bytes)) return true;
    if (bytes_less(b.bytes, a.bytes)) return false;
    return a.id < b.id;
  });
  auto& ids = *ov.original_token_ids;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && std::ranges::equal(sorted[j].bytes, sorted[i].bytes)) ++j;
    ov.token_bytes.emplace_back(sorted[i].bytes.begin(), sorted[i].bytes.end());
    std::vector<uint32_t>& run = ids.emplace_back();
    for (size_t k = i; k < j; ++k) run.push_back(sorted[k].id);
    i = j;
  }
  return ov;
}

vocab::VocabPrefixTree build_ordered_vocab_prefix_tree(const std::vector<std::vector<uint8_t>>& token_bytes) {
  std::vector<vocab::PrefixTreeEntryView> views;
  views.reserve(token_bytes.size());
  for (size_t p = 0; p < token_bytes.size(); ++p) views.push_back({p, token_bytes[p]});
  return vocab::VocabPrefixTree::build_presorted(views);
}

bool ordered_vocab_cache_enabled_from(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string v(util::trim_ascii(*value));
  if (v == "0") return false;
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v != "false";
}

uint64_t ordered_vocab_cache_capacity_from(const std::optional<std::string>& value) {
  constexpr uint64_t kDefault = 4;
  if (!value) return kDefault;
  std::string_view v = *value;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return kDefault;
    out = out * 10 + d;
  }
  return out;
}

bool ordered_vocab_cache_enabled() {
  static const bool on = ordered_vocab_cache_enabled_from(util::switches::pm_ordered_vocab_cache());
  return on;
}

uint64_t ordered_vocab_cache_capacity() {
  static const uint64_t cap =
      ordered_vocab_cache_capacity_from(util::switches::pm_ordered_vocab_cache_capacity());
  return cap;
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts(
    const vocab::VocabEntries& tokens) {
  OrderedVocabCacheProfile profile;
  profile.capacity = ordered_vocab_cache_capacity();
  if (profile.capacity == 0 || !ordered_vocab_cache_enabled()) {
    Built b = build_both(tokens, profile);
    return {OrderedVocabTrieArtifacts::new_(b.ov, b.tree), profile};
  }
  const auto start = Clock::now();
  const Fingerprint f = fingerprint(tokens);
  Cache& c = cache();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      if (!(c.entries[i].fingerprint == f)) continue;
      const auto v0 = Clock::now();
      const bool ok = verify(c.entries[i], tokens, f);
      profile.verify_ns += util::ns_since(v0);
      if (!ok) continue;
      CacheEntry hit = std::move(c.entries[i]);
      c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(i));
      OrderedVocabTrieArtifacts out = hit.artifacts;
      c.entries.push_back(std::move(hit));
      profile.status = OrderedVocabCacheStatus::Hit;
      profile.cache_entries = c.entries.size();
      profile.probe_ns = util::ns_since(start);
      return {std::move(out), profile};
    }
  }
  Built b = build_both(tokens, profile);
  auto id_to_position = std::make_shared<std::vector<uint32_t>>(b.ov->original_id_bound, UINT32_MAX);
  for (size_t p = 0; p < b.ov->original_token_ids->size(); ++p) {
    for (uint32_t id : (*b.ov->original_token_ids)[p]) (*id_to_position)[id] = static_cast<uint32_t>(p);
  }
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.entries.size() >= profile.capacity) c.entries.erase(c.entries.begin());
    c.entries.push_back({std::move(id_to_position), OrderedVocabTrieArtifacts::new_(b.ov, b.tree), f});
    profile.cache_entries = c.entries.size();
  }
  profile.status = OrderedVocabCacheStatus::Miss;
  profile.probe_ns = util::ns_since(start);
  return {OrderedVocabTrieArtifacts::new_(b.ov, b.tree), profile};
}

std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> get_ordered_vocab_trie_artifacts_for_vocab(
    const vocab::Vocab& vocab) {
  OrderedVocabCacheProfile profile;
  profile.capacity = ordered_vocab_cache_capacity();
  if (profile.capacity == 0 || !ordered_vocab_cache_enabled()) {
    return get_ordered_vocab_trie_artifacts(vocab.entries());
  }
  const auto start = Clock::now();
  profile.cache_entries = 1;
  if (auto hit = vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifacts>()) {
    profile.status = OrderedVocabCacheStatus::Hit;
    profile.probe_ns = util::ns_since(start);
    return {*hit, profile};
  }
  Built b = build_both(vocab.entries(), profile);
  OrderedVocabTrieArtifacts a = OrderedVocabTrieArtifacts::new_(b.ov, b.tree);
  vocab.vocab_derived_cache_set_internal(std::make_shared<OrderedVocabTrieArtifacts>(a));
  // The vocabulary keeps the first stored value; hand out that one so every
  // holder shares its slots.
  if (auto stored = vocab.vocab_derived_cache_get_internal<OrderedVocabTrieArtifacts>()) a = *stored;
  profile.status = OrderedVocabCacheStatus::Miss;
  profile.probe_ns = util::ns_since(start);
  return {std::move(a), profile};
}

void emit_ordered_vocab_cache_profile(const OrderedVocabCacheProfile& p) {
  if (!util::switches::profile_compile() && !util::switches::profile_compile_summary()) return;
  auto ms = [](u128 ns) { return static_cast<double>(ns) / 1e6; };
  const char* status = p.status == OrderedVocabCacheStatus::Hit    ? "hit"
                       : p.status == OrderedVocabCacheStatus::Miss ? "miss"
                                                                   : "disabled";
  const std::string line = fmt::format(
      "[zorvane/profile][ordered_vocab_cache] status={} probe_ms={:.3} verify_ms={:.3} ordered_vocab_ms={:.3} "
      "vocab_prefix_tree_ms={:.3} cache_entries={} capacity={}\n",
      status, ms(p.probe_ns), ms(p.verify_ns), ms(p.ordered_vocab_ns), ms(p.vocab_prefix_tree_ns), p.cache_entries,
      p.capacity);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

size_t ordered_vocab_cache_entry_count() {
  std::lock_guard<std::mutex> lock(cache().mutex);
  return cache().entries.size();
}

void clear_ordered_vocab_cache() {
  std::lock_guard<std::mutex> lock(cache().mutex);
  cache().entries.clear();
}

std::shared_ptr<const std::vector<uint32_t>> ordered_vocab_cache_id_to_position(const vocab::VocabEntries& tokens) {
  const Fingerprint f = fingerprint(tokens);
  std::lock_guard<std::mutex> lock(cache().mutex);
  for (auto it = cache().entries.rbegin(); it != cache().entries.rend(); ++it) {
    if (it->fingerprint == f && verify(*it, tokens, f)) return it->id_to_position;
  }
  return nullptr;
}

namespace pm_profile {
bool profile_summary_enabled() { return util::switches::profile_compile_summary_on(); }
}  // namespace pm_profile

}  // namespace zorvane::compiler
