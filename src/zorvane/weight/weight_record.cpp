// Inline and pooled record forms of weights, and the per-thread contexts that
// choose between them.
#include "zorvane/weight/weight_record.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "zorvane/invariant/check.hpp"

namespace zorvane::weight {
namespace {

constexpr const char* kMissingFromPool = "Weight missing from active pooled serialization context";

// Fixed byte sizes of the inline form, used to bound reservations by the
// bytes actually left in the record.
constexpr size_t kEntryMinBytes = 16;  // two u32 and a u64 count
constexpr size_t kRangeBytes = 8;

struct EncodeContext {
  bool sequence = false;
  absl::flat_hash_map<uintptr_t, uint32_t> by_identity;
  std::vector<uint32_t> ids;
  size_t cursor = 0;
};

struct ThreadContexts {
  std::optional<EncodeContext> encode;
  std::optional<std::vector<Weight>> decode;
  std::optional<size_t> defer_count;
  std::vector<uint32_t> deferred_ids;
};

ThreadContexts& contexts() {
  thread_local ThreadContexts c;
  return c;
}

size_t capped_reserve(uint64_t count, const util::RecordReader& r, size_t elem_bytes) {
  return static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / elem_bytes));
}

std::vector<WeightSerdeEntry> read_inline_entries(util::RecordReader& r) {
  const uint64_t count = r.len();
  std::vector<WeightSerdeEntry> entries;
  entries.reserve(capped_reserve(count, r, kEntryMinBytes));
  for (uint64_t i = 0; i < count; ++i) {
    WeightSerdeEntry e;
    e.tsid.first = r.u32();
    e.tsid.second = r.u32();
    const uint64_t ranges = r.len();
    e.tokens.reserve(capped_reserve(ranges, r, kRangeBytes));
    for (uint64_t k = 0; k < ranges; ++k) {
      const uint32_t first = r.u32();
      const uint32_t last = r.u32();
      e.tokens.emplace_back(first, last);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// The builder below needs ascending, disjoint runs; a record that breaks this
// cannot come from a writer of this system, so it is refused as corrupt
// rather than turned into a weight whose lookups would miss.
void check_inline_runs(const std::vector<WeightSerdeEntry>& entries) {
  uint64_t next = 0;
  for (const auto& e : entries) {
    if (e.tsid.first > e.tsid.second || e.tsid.first < next)
      util::fail_decode("invalid Weight record: TSID runs must be ascending and disjoint");
    next = uint64_t{e.tsid.second} + 1;
  }
}

}  // namespace

WeightSerde Weight::to_serde() const {
  WeightSerde out;
  if (is_full()) {
    out.full = true;
    return out;
  }
  out.entries.reserve(run_count());
  for (const Run& run : runs()) {
    WeightSerdeEntry e;
    e.tsid = {run.first, run.last};
    e.tokens.reserve(run.tokens->range_count());
    for (const TokenRange& t : run.tokens->ranges()) e.tokens.emplace_back(t.first, t.last);
    out.entries.push_back(std::move(e));
  }
  return out;
}

Result<void> Weight::serialize(util::RecordWriter& w) const {
  if (pooled_weight_serde_encode_enabled()) {
    const std::optional<uint32_t> index = pooled_weight_serde_encode_index(*this);
    if (!index) return std::unexpected(Error::serialization(kMissingFromPool));
    w.u32(*index);
    return {};
  }
  if (is_full()) {
    w.boolean(true);
    w.len(0);
    return {};
  }
  w.boolean(false);
  w.len(run_count());
  for (const Run& run : runs()) {
    w.u32(run.first);
    w.u32(run.last);
    w.len(run.tokens->range_count());
    for (const TokenRange& t : run.tokens->ranges()) {
      w.u32(t.first);
      w.u32(t.last);
    }
  }
  return {};
}

Weight Weight::deserialize(util::RecordReader& r) {
  if (pooled_weight_serde_decode_enabled()) {
    const uint32_t index = r.u32();
    if (contexts().defer_count) {
      std::optional<Weight> w = pooled_weight_serde_deferred_decode_index(index);
      if (!w) util::fail_decode("invalid deferred pooled Weight index");
      return *std::move(w);
    }
    std::optional<Weight> w = pooled_weight_serde_decode_index(index);
    if (!w) util::fail_decode("invalid pooled Weight index");
    return *std::move(w);
  }
  const bool full = r.boolean();
  std::vector<WeightSerdeEntry> entries = read_inline_entries(r);
  if (full) return Weight::all();
  check_inline_runs(entries);
  return weight_from_serde_entries(std::move(entries));
}

Weight weight_from_serde_entries(std::vector<WeightSerdeEntry>&& entries) {
  CompactRangeBuilder builder;
  uint64_t next = 0;
  bool any = false;
  std::vector<TokenRange> ranges;
  for (WeightSerdeEntry& e : entries) {
    ZORVANE_ASSERT(e.tsid.first <= e.tsid.second && e.tsid.first >= next,
                   "inline Weight entries must be ascending and disjoint");
    next = uint64_t{e.tsid.second} + 1;
    ranges.clear();
    for (const auto& [first, last] : e.tokens) ranges.push_back({first, last});
    TokenSet set = TokenSet::from_ranges(ranges);
    if (set.is_empty()) continue;
    builder.push(e.tsid.first, e.tsid.second, shared_rangeset(std::move(set)));
    any = true;
  }
  if (!any) return Weight::empty();
  return std::move(builder).finish();
}

// ---- contexts ----

void begin_pooled_weight_serde_encode(const std::vector<Weight>& weights) {
  ThreadContexts& c = contexts();
  ZORVANE_ASSERT(!c.encode, "pooled Weight encode context must not nest");
  EncodeContext ctx;
  ctx.by_identity.reserve(weights.size());
  for (size_t i = 0; i < weights.size(); ++i)
    ctx.by_identity[weights[i].identity()] = static_cast<uint32_t>(i);
  c.encode = std::move(ctx);
}

void begin_pooled_weight_serde_encode_ids(std::vector<uint32_t>&& ids) {
  ThreadContexts& c = contexts();
  ZORVANE_ASSERT(!c.encode, "pooled Weight encode context must not nest");
  EncodeContext ctx;
  ctx.sequence = true;
  ctx.ids = std::move(ids);
  c.encode = std::move(ctx);
}

std::optional<uint32_t> pooled_weight_serde_encode_index(const Weight& weight) {
  ThreadContexts& c = contexts();
  if (!c.encode) return std::nullopt;
  EncodeContext& ctx = *c.encode;
  if (ctx.sequence) {
    if (ctx.cursor >= ctx.ids.size()) return std::nullopt;
    return ctx.ids[ctx.cursor++];
  }
  auto it = ctx.by_identity.find(weight.identity());
  if (it == ctx.by_identity.end()) return std::nullopt;
  return it->second;
}

void end_pooled_weight_serde_encode() {
  ThreadContexts& c = contexts();
  if (!c.encode) return;
  EncodeContext ctx = std::move(*c.encode);
  c.encode.reset();
  if (ctx.sequence) {
    ZORVANE_ASSERT(ctx.cursor == ctx.ids.size(),
                   "assertion `left == right` failed: packed Weight encode visitation count "
                   "mismatch\n  left: {}\n right: {}",
                   ctx.cursor, ctx.ids.size());
  }
}

bool pooled_weight_serde_encode_enabled() { return contexts().encode.has_value(); }

void begin_pooled_weight_serde_decode(std::vector<Weight>&& weights) {
  ThreadContexts& c = contexts();
  ZORVANE_ASSERT(!c.decode, "pooled Weight decode context must not nest");
  c.decode = std::move(weights);
}

void begin_pooled_weight_serde_deferred_decode(size_t count) {
  ThreadContexts& c = contexts();
  ZORVANE_ASSERT(!c.defer_count, "deferred pooled Weight decode context must not nest");
  c.defer_count = count;
  c.deferred_ids.clear();
}

std::optional<Weight> pooled_weight_serde_decode_index(uint32_t index) {
  ThreadContexts& c = contexts();
  if (!c.decode || index >= c.decode->size()) return std::nullopt;
  return (*c.decode)[index];
}

std::optional<Weight> pooled_weight_serde_deferred_decode_index(uint32_t index) {
  ThreadContexts& c = contexts();
  if (!c.defer_count || index >= *c.defer_count) return std::nullopt;
  c.deferred_ids.push_back(index);
  return Weight::empty();
}

std::vector<uint32_t> take_pooled_weight_serde_deferred_ids() {
  return std::exchange(contexts().deferred_ids, {});
}

void end_pooled_weight_serde_decode() {
  ThreadContexts& c = contexts();
  c.decode.reset();
  c.defer_count.reset();
}

bool pooled_weight_serde_decode_enabled() {
  const ThreadContexts& c = contexts();
  return c.decode.has_value() || c.defer_count.has_value();
}

// ---- containers ----

namespace {

template <class K>
Result<void> write_map(util::RecordWriter& w, const std::map<K, Weight>& map) {
  w.len(map.size());
  for (const auto& [key, weight] : map) {
    if constexpr (std::is_signed_v<K>) {
      w.i32(key);
    } else {
      w.u32(key);
    }
    if (auto ok = weight.serialize(w); !ok) return ok;
  }
  return {};
}

template <class K>
std::map<K, Weight> read_map(util::RecordReader& r) {
  const uint64_t count = r.len();
  std::map<K, Weight> out;
  for (uint64_t i = 0; i < count; ++i) {
    K key;
    if constexpr (std::is_signed_v<K>) {
      key = r.i32();
    } else {
      key = r.u32();
    }
    out.insert_or_assign(key, Weight::deserialize(r));
  }
  return out;
}

}  // namespace

Result<void> write_weight_map(util::RecordWriter& w, const std::map<int32_t, Weight>& map) {
  return write_map(w, map);
}
std::map<int32_t, Weight> read_weight_map_i32(util::RecordReader& r) {
  return read_map<int32_t>(r);
}
Result<void> write_weight_map(util::RecordWriter& w, const std::map<uint32_t, Weight>& map) {
  return write_map(w, map);
}
std::map<uint32_t, Weight> read_weight_map_u32(util::RecordReader& r) {
  return read_map<uint32_t>(r);
}

Result<void> write_weight_list_map(util::RecordWriter& w,
                                   const std::map<int32_t, std::vector<Weight>>& map) {
  w.len(map.size());
  for (const auto& [key, list] : map) {
    w.i32(key);
    w.len(list.size());
    for (const Weight& weight : list)
      if (auto ok = weight.serialize(w); !ok) return ok;
  }
  return {};
}

std::map<int32_t, std::vector<Weight>> read_weight_list_map(util::RecordReader& r) {
  const uint64_t count = r.len();
  std::map<int32_t, std::vector<Weight>> out;
  for (uint64_t i = 0; i < count; ++i) {
    const int32_t key = r.i32();
    const uint64_t n = r.len();
    std::vector<Weight> list;
    list.reserve(capped_reserve(n, r, 4));  // a pooled weight takes 4 bytes at least
    for (uint64_t k = 0; k < n; ++k) list.push_back(Weight::deserialize(r));
    out.insert_or_assign(key, std::move(list));
  }
  return out;
}

Result<void> write_optional_weight(util::RecordWriter& w, const std::optional<Weight>& weight) {
  w.tag(weight.has_value());
  if (weight) return weight->serialize(w);
  return {};
}

std::optional<Weight> read_optional_weight(util::RecordReader& r) {
  if (!r.tag()) return std::nullopt;
  return Weight::deserialize(r);
}

Result<void> write_u32_weight_pairs(util::RecordWriter& w,
                                    const std::vector<std::pair<uint32_t, Weight>>& pairs) {
  w.len(pairs.size());
  for (const auto& [key, weight] : pairs) {
    w.u32(key);
    if (auto ok = weight.serialize(w); !ok) return ok;
  }
  return {};
}

std::vector<std::pair<uint32_t, Weight>> read_u32_weight_pairs(util::RecordReader& r) {
  const uint64_t count = r.len();
  std::vector<std::pair<uint32_t, Weight>> out;
  out.reserve(capped_reserve(count, r, 8));
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t key = r.u32();
    out.emplace_back(key, Weight::deserialize(r));
  }
  return out;
}

}  // namespace zorvane::weight
